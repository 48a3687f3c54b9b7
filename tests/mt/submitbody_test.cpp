/*
 * Compares the SUBMIT body built from a row with bytes written out by hand. The body here is 147
 * bytes plus the content, which starts at offset 139 and is followed by 8 zero bytes; the sizes
 * and offsets in the tests come from that. In a segment the content begins with the 6-byte user
 * data header. The builder trims and cuts values to fit, so even rows that checkSubmitRow would
 * turn away give a body.
 */
#include <gtest/gtest.h>

#include "tests/mt/Printers.h"
#include "mt/SubmitBody.h"

namespace {

QByteArray hex(const char *h) { return QByteArray::fromHex(h); }

QByteArray build(const SubmitRow &row, const QByteArray &spCorpId = "901234")
{
    QByteArray buf;
    mt::buildSubmitBody(buf, row, spCorpId, false, {});
    return buf;
}

TEST(SubmitBody, SingleFormEveryField)
{
    // TP_udhi 0 makes this a single message, so LID 5 leaves no trace in the body.
    SubmitRow row;
    row.LID = 5;
    row.TP_udhi = 0;
    row.Pk_total = 1;
    row.Pk_number = 1;
    row.Registered_Delivery = 1;
    row.Msg_level = 258; // low 8 bits
    row.Service_Id = " SVC01 ";
    row.Fee_UserType = 3;
    row.Fee_terminal_Id = "13800138000";
    row.TP_pId = 4;
    row.Msg_Fmt = 15;
    row.FeeType = "02";
    row.FeeCode = "000010";
    row.ValId_Time = "   ";
    row.At_Time = "050101120000032+";
    row.Src_Id = "10661234";
    row.Dest_terminal_Id = "\t13900139000\r\n";
    // Trimmed to Hi and one GBK character, 4 bytes, so the length byte is 04 and the body 147 + 4
    // = 151. The GBK bytes go out unchanged under Msg_Fmt 15.
    row.Msg_Content = " Hi\xD6\xD0\n";

    const QByteArray expected = hex(
        "00 00 00 00 00 00 00 00"                    //   0 Msg_Id
        "01 01 01 02"                                 //   8 Pk_total Pk_number Registered_Delivery Msg_level
        "53 56 43 30 31 00 00 00 00 00"               //  12 Service_Id
        "03"                                          //  22 Fee_UserType
        "31 33 38 30 30 31 33 38 30 30 30 00 00 00 00 00 00 00 00 00 00" //  23 Fee_terminal_Id
        "04 00 0f"                                    //  44 TP_pId TP_udhi Msg_Fmt
        "39 30 31 32 33 34"                           //  47 Msg_src
        "30 32"                                       //  53 FeeType
        "30 30 30 30 31 30"                           //  55 FeeCode
        "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00" //  61 ValId_Time (blank)
        "30 35 30 31 30 31 31 32 30 30 30 30 30 33 32 2b 00" //  78 At_Time
        "31 30 36 36 31 32 33 34 00 00 00 00 00 00 00 00 00 00 00 00 00" //  95 Src_Id
        "01"                                          // 116 DestUsr_tl
        "31 33 39 30 30 31 33 39 30 30 30 00 00 00 00 00 00 00 00 00 00" // 117 Dest_terminal_Id
        "04"                                          // 138 Msg_Length
        "48 69 d6 d0"                                 // 139 Msg_Content
        "00 00 00 00 00 00 00 00");                   // 143 Reserve
    ASSERT_EQ(expected.size(), 151);
    EXPECT_EQ(build(row).toHex(' '), expected.toHex(' '));
}

TEST(SubmitBody, LongMessageSegment)
{
    SubmitRow row;
    row.LID = 42;
    row.TP_udhi = 1;
    row.Pk_total = 2;
    row.Pk_number = 1;
    row.Msg_Fmt = 8;
    // With Msg_Text empty, the segment's text is converted from these GBK bytes: two characters
    // become 4 bytes of UCS-2, and with the 6-byte header the length is 0x0a.
    row.Msg_Content = "\xD6\xD0\xCE\xC4";
    const QByteArray body = build(row);
    ASSERT_EQ(body.size(), 157);
    EXPECT_EQ(body.mid(8, 2).toHex(' '), "02 01");
    EXPECT_EQ(body.mid(45, 2).toHex(' '), "01 08");
    EXPECT_EQ(body.mid(138).toHex(' '), "0a 05 00 03 2a 02 01 4e 2d 65 87 00 00 00 00 00 00 00 00");
}

// The row's text as the database holds it is what a UCS-2 segment carries,
// under Msg_Fmt 8 whatever the row said.
TEST(SubmitBody, SegmentFromTheDatabaseText)
{
    SubmitRow row;
    row.LID = 1;
    row.TP_udhi = 1;
    row.Pk_total = 2;
    row.Pk_number = 2;
    row.Msg_Fmt = 15;
    // Each of these characters is a surrogate pair, 4 bytes, so the length is 6 + 8 = 0x0e.
    // Msg_Text wins over Msg_Content: the question marks do not appear in the body.
    row.Msg_Text = QStringLiteral(u"\U0001F600\U00020BB7");
    row.Msg_Content = "??"; // what GBK makes of it
    const QByteArray body = build(row);
    EXPECT_EQ(body.mid(45, 2).toHex(' '), "01 08");
    EXPECT_EQ(body.mid(138).toHex(' '),
              "0e 05 00 03 01 02 02 d8 3d de 00 d8 42 df b7 00 00 00 00 00 00 00 00");
}

TEST(SubmitBody, Lengths)
{
    SubmitRow empty; // all zero / NULL columns

    SubmitRow emptySegment;
    emptySegment.TP_udhi = 1;
    emptySegment.Msg_Fmt = 8;
    emptySegment.LID = 300;
    emptySegment.Pk_total = 3;
    emptySegment.Pk_number = 2;

    SubmitRow long200;
    long200.Msg_Content = QByteArray(200, 'x');

    // Empty text: L 0, body 147, every byte zero but DestUsr_tl.
    QByteArray expectedEmpty(147, '\0');
    // DestUsr_tl stays 1 even when the destination is empty.
    expectedEmpty[116] = 1;
    EXPECT_EQ(build(empty, "").toHex(' '), expectedEmpty.toHex(' '));

    // Empty segment: L 6, the header alone.
    const QByteArray seg = build(emptySegment);
    ASSERT_EQ(seg.size(), 153);
    EXPECT_EQ(seg.mid(138).toHex(' '), "06 05 00 03 2e 03 02 00 00 00 00 00 00 00 00");

    // 200 bytes under Msg_Fmt 0: L 159, body 306.
    const QByteArray b200 = build(long200);
    ASSERT_EQ(b200.size(), 306);
    EXPECT_EQ(uchar(b200[138]), 0x9F);
    EXPECT_EQ(b200.mid(139, 159), QByteArray(159, 'x'));
    // 139 + 159 = 298: the reserved bytes follow the cut content directly.
    EXPECT_EQ(b200.mid(298), QByteArray(8, '\0'));
}

// One buffer serves every SUBMIT: a short body after a long one carries
// nothing of it.
TEST(SubmitBody, ReusedBufferKeepsNothingOfTheBodyBefore)
{
    SubmitRow big;
    big.Msg_Content = QByteArray(200, 'x');
    big.Service_Id = "SVC";
    SubmitRow small;

    QByteArray buf;
    // Built short, long, short, so the last call has to bring the buffer back to 147 bytes and
    // clear the old Service_Id, Msg_src and text.
    mt::buildSubmitBody(buf, small, "", false, {});
    mt::buildSubmitBody(buf, big, "901234", false, {});
    EXPECT_GT(buf.size(), 147);
    mt::buildSubmitBody(buf, small, "", false, {});

    // Nothing of the bigger body before it is left behind.
    QByteArray expected(147, '\0');
    expected[116] = 1;
    EXPECT_EQ(buf.toHex(' '), expected.toHex(' '));
}

TEST(SubmitBody, TextFieldWidths)
{
    SubmitRow row;
    // Cutting at 10 keeps Fee_UserType in its place at offset 22; the slice of 11 bytes checked
    // below ends with it.
    row.Service_Id = "ABCDEFGHIJKL"; // 12 bytes into 10
    row.Fee_UserType = 2;
    const QByteArray body = build(row, " 9012345678 ");
    EXPECT_EQ(body.mid(12, 11).toHex(' '), "41 42 43 44 45 46 47 48 49 4a 02");
    EXPECT_EQ(body.mid(47, 7).toHex(' '), "39 30 31 32 33 34 00"); // Msg_src: 6 bytes, FeeType empty
}

// The reference is the LID's remainder by 127 as a byte, and in C++ the remainder keeps the sign:
// -300 gives -46, which is 0xd2. LIDs 0, 127 and 254 thus share reference 0. Total and number are
// cut to their low byte too, 257 to 01 and 258 to 02.
TEST(SubmitBody, UserDataHeaderReference)
{
    const struct {
        qint64 lid, total, number;
        const char *udh;
    } cases[] = {
        {0, 1, 1, "05 00 03 00 01 01"},     {126, 2, 1, "05 00 03 7e 02 01"},
        {127, 2, 2, "05 00 03 00 02 02"},   {254, 3, 1, "05 00 03 00 03 01"},
        {300, 3, 3, "05 00 03 2e 03 03"},   {-1, 2, 1, "05 00 03 ff 02 01"},
        {-127, 2, 1, "05 00 03 00 02 01"},  {-300, 2, 1, "05 00 03 d2 02 01"},
        {5, 257, 258, "05 00 03 05 01 02"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mt::userDataHeader(c.lid, c.total, c.number).toHex(' '), QByteArray(c.udh)) << c.lid;
}

} // namespace
