// Queue rows read by column name, and rows a CMPP_SUBMIT cannot carry refused
// with the field named.
#include <gtest/gtest.h>

#include "mt/QueueRow.h"
#include "mt/SubmitBody.h"
#include "tests/mt/Printers.h"

namespace {

// Builds a result set by hand, so the reader is tested without a database; each row must hold its
// values in the order of columns.
store::ResultSet queueOf(const QStringList &columns, const QList<QVariantList> &rows)
{
    store::ResultSet rs;
    rs.columns = columns;
    rs.rows = rows;
    return rs;
}

// The columns of a queue without the 3.0 extras. Tests copy the list and reorder, drop or add
// names, so a column the reader newly demands has to be added here too, or the reads that expect
// success will fail.
const QStringList kColumns = {"ID", "LID", "TP_udhi", "Pk_total", "Pk_number", "Registered_Delivery",
                              "Msg_level", "Fee_UserType", "TP_pId", "Msg_Fmt", "Service_Id",
                              "Fee_terminal_Id", "FeeType", "FeeCode", "ValId_Time", "At_Time", "Src_Id",
                              "Dest_terminal_Id", "Msg_Content"};

TEST(QueueRow, ReadsByNameWithNullsAsZeroOrEmpty)
{
    // Columns in another order and spelt in another case, as a server may return them.
    QStringList columns = kColumns;
    // After the reversal the content column is first, so columns[0] is the one respelt in lower
    // case.
    std::reverse(columns.begin(), columns.end());
    columns[0] = "msg_content";
    // A default QVariant is invalid and stands for NULL, so each column not set below is read as
    // NULL.
    QVariantList values(columns.size());
    // Finds the position by name, so the order above does not matter. indexOf is case-sensitive
    // and returns -1 for a name that is not there, so names must be spelt as in columns; that is
    // why the content is set as msg_content.
    auto set = [&](const char *name, const QVariant &v) {
        values[columns.indexOf(QString::fromLatin1(name), 0)] = v;
    };
    set("msg_content", QStringLiteral(u"中\U0001F600"));
    set("ID", qint64(17));
    set("LID", qint64(300));
    set("TP_udhi", qint64(1));
    set("Pk_total", qint64(3));
    set("Dest_terminal_Id", QStringLiteral("13800138000"));
    set("Service_Id", QStringLiteral(u"中"));
    const store::ResultSet rs = queueOf(columns, {values});

    SubmitRow row;
    QString missing;
    // Values are found through the columns of the result set, so the row passed to read must come
    // from that same set. ASSERT ends the test on failure, as the fields below would then mean
    // nothing.
    ASSERT_TRUE(mt::QueueRowReader(rs).read(rs.rows.at(0), &row, &missing)) << missing.toStdString();
    EXPECT_EQ(row.ID, "17");
    EXPECT_EQ(row.LID, 300);
    EXPECT_EQ(row.TP_udhi, 1);
    EXPECT_EQ(row.Pk_total, 3);
    EXPECT_EQ(row.Pk_number, 0);    // NULL
    EXPECT_EQ(row.Msg_Fmt, 0);      // NULL
    EXPECT_EQ(row.FeeCode, "");     // NULL
    EXPECT_EQ(row.Service_Id.toHex(), "d6d0");
    EXPECT_EQ(row.Dest_terminal_Id, "13800138000");
    // The text is kept twice: Msg_Text holds the characters as read, emoji included, while
    // Msg_Content is the GBK form. UCS-2 segments are built from the first, so characters outside
    // GBK survive in them.
    EXPECT_EQ(row.Msg_Text, QStringLiteral(u"中\U0001F600"));
    EXPECT_EQ(row.Msg_Content.toHex(), "d6d03f"); // GBK lacks the emoji
}

TEST(QueueRow, MissingColumnIsNamed)
{
    QStringList columns = kColumns;
    columns.removeAll("Msg_level");
    columns.removeAll("LID");
    // The values are all NULL, so TP_udhi is 0 and the row counts as a single message. Both
    // columns are gone, yet only Msg_level is reported.
    const store::ResultSet rs = queueOf(columns, {QVariantList(columns.size())});
    SubmitRow row;
    QString missing;
    EXPECT_FALSE(mt::QueueRowReader(rs).read(rs.rows.at(0), &row, &missing));
    EXPECT_EQ(missing, "Msg_level"); // LID is not read for a single message
}

// A row that passes the check as it stands. Each case starts from a fresh copy, so a refusal can
// only come from what that case changed; fields not set here keep their empty or zero defaults,
// which the check accepts.
SubmitRow goodRow()
{
    SubmitRow row;
    row.Dest_terminal_Id = "13800138000";
    row.Pk_total = 1;
    row.Pk_number = 1;
    row.Msg_Fmt = 15;
    return row;
}

// Each field has its own code, from -101 to -109 here, and the text names the field and, for a
// number, the value and what is allowed. Lengths are reported as the limit and then the actual
// size: 超过21位:22 says 22 digits where 21 fit.
TEST(QueueRow, RowsTheProtocolCannotCarryAreRefused)
{
    // The whole number must be checked before it is cut to a byte: TP_udhi 257 is 1 in its low
    // eight bits and Msg_Fmt 264 is 8, and both of those would pass. For a segment, with TP_udhi
    // 1, the ranges tighten: Pk_total starts at 1, and Pk_number runs from 1 to Pk_total, so with
    // 3 segments both 0 and 4 are refused.
    const struct {
        const char *name;
        std::function<void(SubmitRow &)> change;
        int code;
        QString info;
    } cases[] = {
        {"every column NULL", [](SubmitRow &r) { r = SubmitRow(); }, -101, u"Dest_terminal_Id为空"_qs},
        {"blank destination", [](SubmitRow &r) { r.Dest_terminal_Id = " \t "; }, -101, u"Dest_terminal_Id为空"_qs},
        {"100-digit destination", [](SubmitRow &r) { r.Dest_terminal_Id = QByteArray(100, '1'); }, -101,
         u"Dest_terminal_Id超过21位:100"_qs},
        {"22-digit destination", [](SubmitRow &r) { r.Dest_terminal_Id = QByteArray(22, '1'); }, -101,
         u"Dest_terminal_Id超过21位:22"_qs},
        {"TP_udhi 257", [](SubmitRow &r) { r.TP_udhi = 257; }, -108, u"TP_udhi取值257超出范围0-1"_qs},
        {"Pk_total -1", [](SubmitRow &r) { r.Pk_total = -1; }, -102, u"Pk_total取值-1超出范围0-255"_qs},
        {"Pk_total 300", [](SubmitRow &r) { r.Pk_total = 300; }, -102, u"Pk_total取值300超出范围0-255"_qs},
        {"Pk_number 256", [](SubmitRow &r) { r.Pk_number = 256; }, -103, u"Pk_number取值256超出范围0-255"_qs},
        {"segment Pk_total 0", [](SubmitRow &r) { r.TP_udhi = 1; r.Pk_total = 0; }, -102,
         u"Pk_total取值0超出范围1-255"_qs},
        {"segment Pk_number 0", [](SubmitRow &r) { r.TP_udhi = 1; r.Pk_total = 3; r.Pk_number = 0; }, -103,
         u"Pk_number取值0超出范围1-3"_qs},
        {"segment Pk_number past Pk_total", [](SubmitRow &r) { r.TP_udhi = 1; r.Pk_total = 3; r.Pk_number = 4; },
         -103, u"Pk_number取值4超出范围1-3"_qs},
        {"Registered_Delivery 258", [](SubmitRow &r) { r.Registered_Delivery = 258; }, -104,
         u"Registered_Delivery取值258超出范围0-2"_qs},
        {"Msg_level -7", [](SubmitRow &r) { r.Msg_level = -7; }, -105, u"Msg_level取值-7超出范围0-9"_qs},
        {"Fee_UserType 300", [](SubmitRow &r) { r.Fee_UserType = 300; }, -106,
         u"Fee_UserType取值300超出范围0-3"_qs},
        {"TP_pId 999", [](SubmitRow &r) { r.TP_pId = 999; }, -107, u"TP_pId取值999超出范围0-255"_qs},
        {"Msg_Fmt 264", [](SubmitRow &r) { r.Msg_Fmt = 264; }, -109, u"Msg_Fmt取值264不是0,3,4,8,15之一"_qs},
        {"Msg_Fmt 9", [](SubmitRow &r) { r.Msg_Fmt = 9; }, -109, u"Msg_Fmt取值9不是0,3,4,8,15之一"_qs},
    };
    for (const auto &c : cases) {
        SubmitRow row = goodRow();
        c.change(row);
        const mt::RowCheck check = mt::checkSubmitRow(row);
        EXPECT_EQ(check.errorCode, c.code) << c.name;
        EXPECT_EQ(check.errorInfo, c.info) << c.name;
        EXPECT_FALSE(check.ok()) << c.name;
    }
}

// The accepted side of the same limits. Lengths are taken after trimming: the destination here is
// 24 bytes with its space, CR and LF, and passes as 21 digits. A single message may have 0 for
// both Pk_total and Pk_number, which a segment may not. Content that is too long is no ground for
// refusal, since the body builder cuts it.
TEST(QueueRow, RowsAtTheEdgesAreSent)
{
    const struct {
        const char *name;
        std::function<void(SubmitRow &)> change;
    } cases[] = {
        {"21-digit destination", [](SubmitRow &r) { r.Dest_terminal_Id = " " + QByteArray(21, '1') + "\r\n"; }},
        {"single message with NULL Pk_total and Pk_number", [](SubmitRow &r) { r.Pk_total = r.Pk_number = 0; }},
        {"last segment of 255", [](SubmitRow &r) { r.TP_udhi = 1; r.Pk_total = 255; r.Pk_number = 255; }},
        {"report wanted", [](SubmitRow &r) { r.Registered_Delivery = 1; }},
        {"bill record only", [](SubmitRow &r) { r.Registered_Delivery = 2; }},
        {"Msg_level 9", [](SubmitRow &r) { r.Msg_level = 9; }},
        {"Fee_UserType 3", [](SubmitRow &r) { r.Fee_UserType = 3; }},
        {"TP_pId 255", [](SubmitRow &r) { r.TP_pId = 255; }},
        {"Msg_Fmt 0", [](SubmitRow &r) { r.Msg_Fmt = 0; }},
        {"Msg_Fmt 4", [](SubmitRow &r) { r.Msg_Fmt = 4; }},
        {"Msg_Fmt 8", [](SubmitRow &r) { r.Msg_Fmt = 8; }},
        {"long message text is cut, not refused", [](SubmitRow &r) { r.Msg_Content = QByteArray(400, 'x'); }},
        {"empty billing and sender fields", [](SubmitRow &r) {
             // A lone space trims to nothing, and an empty field is allowed even where digits are
             // demanded, as in FeeType and FeeCode.
             r.Service_Id = r.Fee_terminal_Id = r.FeeType = r.FeeCode = r.ValId_Time = r.At_Time = r.Src_Id = " ";
         }},
    };
    for (const auto &c : cases) {
        SubmitRow row = goodRow();
        c.change(row);
        const mt::RowCheck check = mt::checkSubmitRow(row);
        EXPECT_TRUE(check.ok()) << c.name << ": " << check.errorInfo.toStdString();
    }
}

// A fixed-width field that does not fit is a different message (another
// service, another fee, another sender): refused like an out-of-range number.
// Each field at its width goes out byte for byte at its offset; widths count
// GBK bytes after the ends are trimmed.
TEST(QueueRow, FixedWidthFieldsFitOrAreRefused)
{
    using Field = QByteArray SubmitRow::*;
    // The GBK literals are split after the second escape because a hex escape takes in all the hex
    // digits that follow, and the letters A to F would be read as part of it. Two GBK bytes and
    // eight letters make the ten that fit; a ninth letter gives the 11 in the error text.
    const struct {
        const char *name;
        Field field;
        QByteArray fits;    // exactly the width (or, for the number fields, digits within it)
        int offset;
        // A value shorter than its width is followed by zero bytes: FeeType 5 goes out as 35 00,
        // and FeeCode 100 as three digits and three zeros.
        const char *bytes;  // the field in the body, literal
        QByteArray tooLong; // one byte over, or what the field cannot mean
        int code;
        QString info;
    } cases[] = {
        {"Service_Id", &SubmitRow::Service_Id, "\xd6\xd0" "ABCDEFGH", 12, "d6 d0 41 42 43 44 45 46 47 48",
         "\xd6\xd0" "ABCDEFGHI", -110, u"Service_Id超过10字节:11"_qs},
        {"Service_Id 30", &SubmitRow::Service_Id, " ABCDEFGHIJ\t", 12, "41 42 43 44 45 46 47 48 49 4a",
         QByteArray(30, 'S'), -110, u"Service_Id超过10字节:30"_qs},
        {"Fee_terminal_Id", &SubmitRow::Fee_terminal_Id, "861380013800012345678", 23,
         "38 36 31 33 38 30 30 31 33 38 30 30 30 31 32 33 34 35 36 37 38", "8613800138000123456789", -111,
         u"Fee_terminal_Id超过21位:22"_qs},
        {"FeeType", &SubmitRow::FeeType, "02", 53, "30 32", "999", -112, u"FeeType超过2位:3"_qs},
        {"FeeType not digits", &SubmitRow::FeeType, "5", 53, "35 00", "0a", -112, u"FeeType取值0a不是数字"_qs},
        {"FeeCode", &SubmitRow::FeeCode, "123456", 55, "31 32 33 34 35 36", "1234567890", -113,
         u"FeeCode超过6位:10"_qs},
        {"FeeCode signed", &SubmitRow::FeeCode, " 100 ", 55, "31 30 30 00 00 00", "-100", -113,
         u"FeeCode取值-100不是数字"_qs},
        {"FeeCode letters", &SubmitRow::FeeCode, "0", 55, "30 00 00 00 00 00", "12a", -113,
         u"FeeCode取值12a不是数字"_qs},
        {"FeeCode plus", &SubmitRow::FeeCode, "000000", 55, "30 30 30 30 30 30", "+5", -113,
         u"FeeCode取值+5不是数字"_qs},
        {"ValId_Time", &SubmitRow::ValId_Time, "050101120000032+X", 61,
         "30 35 30 31 30 31 31 32 30 30 30 30 30 33 32 2b 58", "050101120000032+XY", -114,
         u"ValId_Time超过17字节:18"_qs},
        {"At_Time", &SubmitRow::At_Time, "050101120000032+X", 78,
         "30 35 30 31 30 31 31 32 30 30 30 30 30 33 32 2b 58", "050101120000032+XY", -115,
         u"At_Time超过17字节:18"_qs},
        {"Src_Id", &SubmitRow::Src_Id, "106612345678901234567", 95,
         "31 30 36 36 31 32 33 34 35 36 37 38 39 30 31 32 33 34 35 36 37", "106612345678901234567890123",
         -116, u"Src_Id超过21位:27"_qs},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SubmitRow row = goodRow();
        QByteArray blank; // the body with the field empty: all zero there
        // Built before the field is set, so the replace below puts the expected bytes over zeros
        // only, and a stray write anywhere else in the body shows as a difference.
        mt::buildSubmitBody(blank, row, "901234", false, {});
        row.*c.field = c.fits;
        // The builder cuts what is too long instead of refusing it, so the check has to pass
        // first; only then do the bytes in the body stand for the whole value.
        ASSERT_TRUE(mt::checkSubmitRow(row).ok()) << mt::checkSubmitRow(row).errorInfo.toStdString();
        QByteArray body;
        mt::buildSubmitBody(body, row, "901234", false, {});
        // The field's bytes at its offset, and not a byte changed around it.
        QByteArray expected = blank;
        const QByteArray field = QByteArray::fromHex(c.bytes);
        // Replaces as many bytes as it puts in, so the expected body keeps its length and what
        // lies behind the field does not move.
        expected.replace(c.offset, field.size(), field);
        EXPECT_EQ(body, expected);

        row.*c.field = c.tooLong;
        const mt::RowCheck check = mt::checkSubmitRow(row);
        EXPECT_EQ(check.errorCode, c.code);
        EXPECT_EQ(check.errorInfo, c.info);
    }
}

// The optional columns of CMPP 3.0 read when present, defaults when the
// queue predates them.
TEST(QueueRow, VersionColumnsAreOptional)
{
    // DEST_TERMINAL_TYPE is spelt unlike the field it fills, as the optional columns are matched
    // without regard to case too. The indexOf calls below need this exact spelling.
    const QStringList with = kColumns + QStringList{"fee_terminal_type", "DEST_TERMINAL_TYPE", "LinkID"};
    QVariantList values(with.size());
    // 25 digits are more than version 2.0 carries, yet the read succeeds: the reader only fills
    // the row, and widths are left to checkSubmitRow.
    values[with.indexOf("Dest_terminal_Id")] = QStringLiteral("8613800138000123456789012");
    values[with.indexOf("fee_terminal_type")] = qint64(1);
    values[with.indexOf("DEST_TERMINAL_TYPE")] = qint64(1);
    values[with.indexOf("LinkID")] = QStringLiteral("LNK-9");
    const store::ResultSet rs = queueOf(with, {values});
    SubmitRow row;
    QString missing;
    ASSERT_TRUE(mt::QueueRowReader(rs).read(rs.rows.at(0), &row, &missing)) << missing.toStdString();
    EXPECT_EQ(row.Fee_terminal_type, 1);
    EXPECT_EQ(row.Dest_terminal_type, 1);
    EXPECT_EQ(row.LinkID, "LNK-9");

    const store::ResultSet old = queueOf(kColumns, {QVariantList(kColumns.size())});
    SubmitRow oldRow;
    // A value left from an earlier read must be overwritten even when the column is absent;
    // otherwise a row object used again would send the previous LinkID.
    oldRow.LinkID = "stale";
    ASSERT_TRUE(mt::QueueRowReader(old).read(old.rows.at(0), &oldRow, &missing)) << missing.toStdString();
    EXPECT_EQ(oldRow.Fee_terminal_type, 0);
    EXPECT_EQ(oldRow.Dest_terminal_type, 0);
    EXPECT_EQ(oldRow.LinkID, "");
}

// What fits one version and not the other: 21 against 32 digits, the
// terminal types 2.0 has no room for, a LinkID only 3.0 carries.
TEST(QueueRow, WidthsFollowTheVersion)
{
    using cmpp::Version;
    // Version 2.0 allows only 0 for the two terminal types, hence the range 0-0 in the text, while
    // 3.0 allows 0 and 1. A LinkID is refused in 2.0 rather than dropped, but blanks count as
    // none: two spaces pass, and " L1 " is reported as L1. Src_Id is 21 wide in both versions.
    const struct {
        const char *name;
        Version version;
        std::function<void(SubmitRow &)> change;
        int code; // 0: fits
        QString info;
    } cases[] = {
        {"25 digits in 2.0", Version::V2_0, [](SubmitRow &r) { r.Dest_terminal_Id = QByteArray(25, '8'); }, -101,
         u"Dest_terminal_Id超过21位:25"_qs},
        {"25 digits in 3.0", Version::V3_0, [](SubmitRow &r) { r.Dest_terminal_Id = QByteArray(25, '8'); }, 0, {}},
        {"32 digits in 3.0", Version::V3_0, [](SubmitRow &r) { r.Dest_terminal_Id = QByteArray(32, '8'); }, 0, {}},
        {"33 digits in 3.0", Version::V3_0, [](SubmitRow &r) { r.Dest_terminal_Id = QByteArray(33, '8'); }, -101,
         u"Dest_terminal_Id超过32位:33"_qs},
        {"fee number of 32 in 3.0", Version::V3_0, [](SubmitRow &r) { r.Fee_terminal_Id = QByteArray(32, '8'); },
         0, {}},
        {"fee number of 22 in 2.0", Version::V2_0, [](SubmitRow &r) { r.Fee_terminal_Id = QByteArray(22, '8'); },
         -111, u"Fee_terminal_Id超过21位:22"_qs},
        {"Src_Id stays 21 in 3.0", Version::V3_0, [](SubmitRow &r) { r.Src_Id = QByteArray(22, '1'); }, -116,
         u"Src_Id超过21位:22"_qs},
        {"pseudo code fee number in 3.0", Version::V3_0, [](SubmitRow &r) { r.Fee_terminal_type = 1; }, 0, {}},
        {"pseudo code fee number in 2.0", Version::V2_0, [](SubmitRow &r) { r.Fee_terminal_type = 1; }, -117,
         u"Fee_terminal_type取值1超出范围0-0"_qs},
        {"Fee_terminal_type 2 in 3.0", Version::V3_0, [](SubmitRow &r) { r.Fee_terminal_type = 2; }, -117,
         u"Fee_terminal_type取值2超出范围0-1"_qs},
        {"Dest_terminal_type 1 in 2.0", Version::V2_0, [](SubmitRow &r) { r.Dest_terminal_type = 1; }, -118,
         u"Dest_terminal_type取值1超出范围0-0"_qs},
        {"Dest_terminal_type -1 in 3.0", Version::V3_0, [](SubmitRow &r) { r.Dest_terminal_type = -1; }, -118,
         u"Dest_terminal_type取值-1超出范围0-1"_qs},
        {"LinkID in 2.0", Version::V2_0, [](SubmitRow &r) { r.LinkID = " L1 "; }, -119,
         u"LinkID在CMPP 2.0中无法发送:L1"_qs},
        {"blank LinkID in 2.0", Version::V2_0, [](SubmitRow &r) { r.LinkID = "  "; }, 0, {}},
        {"LinkID of 20 in 3.0", Version::V3_0, [](SubmitRow &r) { r.LinkID = QByteArray(20, 'L'); }, 0, {}},
        {"LinkID of 21 in 3.0", Version::V3_0, [](SubmitRow &r) { r.LinkID = QByteArray(21, 'L'); }, -119,
         u"LinkID超过20字节:21"_qs},
    };
    for (const auto &c : cases) {
        SubmitRow row = goodRow();
        c.change(row);
        // The version is passed here; tests that leave it out get the 2.0 limits, such as 21
        // digits for the destination.
        const mt::RowCheck check = mt::checkSubmitRow(row, c.version);
        EXPECT_EQ(check.errorCode, c.code) << c.name;
        EXPECT_EQ(check.errorInfo, c.info) << c.name;
    }
}

// A 3.0 row's SUBMIT byte for byte, written out from the layout: 32-byte
// numbers each followed by its type, and the 20-byte LinkID at the end.
TEST(QueueRow, SubmitOfAThreeZeroRowInLiteralBytes)
{
    SubmitRow row = goodRow();
    row.Registered_Delivery = 1;
    row.Service_Id = "SVC";
    row.Fee_UserType = 3;
    row.Fee_terminal_Id = "8613800138000123456789012"; // 25 digits
    row.Fee_terminal_type = 1;
    row.FeeType = "02";
    row.FeeCode = "100";
    row.Src_Id = "1065800";
    row.Dest_terminal_Id = "8613800138000123456789012";
    row.Dest_terminal_type = 1;
    row.Msg_Content = "hi";
    row.LinkID = "LNK-9";
    // 25 digits and 7 zero bytes fill the 32-byte field. Fee and destination hold the same number,
    // so this one value serves at both places.
    const QByteArray number = QByteArray::fromHex("38 36 31 33 38 30 30 31 33 38 30 30 30 31 32 33 34 35 36 37 38 39 30 31 32")
                              + QByteArray(7, '\0');
    // The wider fee number and its type move what follows by 12 bytes against 2.0, so the
    // destination starts at 129, not 117. The LinkID closes the body where 2.0 has its 8 reserved
    // zero bytes.
    const QByteArray expected = QByteArray(8, '\0')                                  // Msg_Id
                                + QByteArray::fromHex("01 01 01 00")                // Pk_total .. Msg_level
                                + QByteArray::fromHex("53 56 43") + QByteArray(7, '\0') // Service_Id
                                + QByteArray::fromHex("03")                         // Fee_UserType
                                + number + QByteArray::fromHex("01")                // Fee_terminal_Id, type
                                + QByteArray::fromHex("00 00 0f")                   // TP_pId TP_udhi Msg_Fmt
                                + QByteArray::fromHex("39 30 31 32 33 34")          // Msg_src
                                + QByteArray::fromHex("30 32")                      // FeeType
                                + QByteArray::fromHex("31 30 30 00 00 00")          // FeeCode
                                + QByteArray(34, '\0')                              // ValId_Time, At_Time
                                + QByteArray::fromHex("31 30 36 35 38 30 30") + QByteArray(14, '\0') // Src_Id
                                + QByteArray::fromHex("01") + number + QByteArray::fromHex("01") // list, type
                                + QByteArray::fromHex("02 68 69")                   // Msg_Length, content
                                + QByteArray::fromHex("4c 4e 4b 2d 39") + QByteArray(15, '\0'); // LinkID
    // Check and build must be given the same version: under 2.0 this row would be refused for its
    // 25 digits.
    ASSERT_TRUE(mt::checkSubmitRow(row, cmpp::Version::V3_0).ok());
    QByteArray body;
    EXPECT_FALSE(mt::buildSubmitBody(body, row, "901234", false, {}, cmpp::Version::V3_0));
    EXPECT_EQ(body.toHex(' '), expected.toHex(' '));
    EXPECT_EQ(body.size(), 129 + 32 + 1 + 1 + 2 + 20);
}

} // namespace
