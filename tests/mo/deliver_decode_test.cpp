/*
 * Pins down, byte by byte, how a CMPP DELIVER body becomes a record. Where a test does not spell
 * out a 2.0 body, fixedPart() lays down its 65 leading bytes, message() adds content and reserve,
 * and segment() marks the content as starting with a user-data header. decodeDeliver() then runs
 * the forgiving reader and the mapping, and the resulting kind tells whether the message or the
 * report half is the one to look at. The 3.0 bodies are built separately, because their wider
 * source number moves the fields behind it.
 */
#include <gtest/gtest.h>

#include <ostream>
#include "cmpp/Gbk.h"
#include "mo/DeliverDecode.h"
#include "tests/mo/DeliverBytes.h"
#include "mo/DeliverTexts.h"

using namespace Qt::StringLiterals;

// Readable gtest failure output: bytes as spaced hex, text as UTF-8.
inline void PrintTo(const QByteArray &b, std::ostream *os) { *os << '"' << b.toHex(' ').constData() << '"'; }
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toUtf8().constData() << '"'; }

namespace {

// fromHex() skips characters that are not hex digits, so the spaces that group bytes into fields
// in the literals have no effect on the result.
QByteArray hex(const char *h) { return QByteArray::fromHex(h); }

// Fixed part with Msg_Id 01..08, Dest_Id "10661234", Service_Id "SVC",
// Src_terminal_Id "13800138000", and the given Msg_Fmt, Registered_Delivery
// and Msg_Length.
QByteArray fixedPart(quint8 msgFmt, quint8 registeredDelivery, quint8 msgLength)
{
    // The literal ends with TP_pid and TP_udhi: 8 + 21 + 10 + 2 = 41 bytes, which puts TP_udhi at
    // offset 40 and Msg_Fmt at 41. The 21-byte number follows at 42, then Registered_Delivery at
    // 63 and Msg_Length at 64. segment() relies on offset 40, so a changed field width here must
    // be carried over there.
    QByteArray f = hex("01 02 03 04 05 06 07 08"
                       "31 30 36 36 31 32 33 34 00 00 00 00 00 00 00 00 00 00 00 00 00"
                       "53 56 43 00 00 00 00 00 00 00"
                       "00 00")
        + char(msgFmt)
        + hex("31 33 38 30 30 31 33 38 30 30 30 00 00 00 00 00 00 00 00 00 00")
        + char(registeredDelivery) + char(msgLength);
    // Catches a miscounted zero in the literals, which would shift the later fields. Q_ASSERT is
    // active only in builds with Qt's assertions enabled.
    Q_ASSERT(f.size() == 65);
    return f;
}

// A negative msgLength means the real content size; 0 or more is written as given. The length
// field is one byte, so content must stay within 255 bytes: 256 would be written as 0. The eight
// trailing zeros are the 2.0 reserve.
QByteArray message(quint8 msgFmt, const QByteArray &content, int msgLength = -1)
{
    return fixedPart(msgFmt, 0, quint8(msgLength < 0 ? content.size() : msgLength)) + content
        + QByteArray(8, '\0');
}

TEST(DeliverDecode, MessageEveryField)
{
    const QByteArray body = hex(
        "01 02 03 04 05 06 07 08"                                          //  0 Msg_Id
        "31 30 36 36 31 32 33 34 00 00 00 00 00 00 00 00 00 00 00 00 00" //  8 Dest_Id
        "41 42 43 44 45 46 47 48 49 4a"                                    // 29 Service_Id, no NUL
        "07 00 08"                                                         // 39 TP_pid TP_udhi Msg_Fmt
        "31 33 38 30 30 31 33 38 30 30 30 00 39 39 00 00 00 00 00 00 00" // 42 Src_terminal_Id
        "00 08"                                                            // 63 Registered_Delivery Msg_Length
        "00 48 00 69 00 0d 00 0a"                                          // 65 Msg_Content
        "00 00 00 00 00 00 00 00");                                        // 73 Reserve
    const mo::DecodedDeliver d = decodeDeliver(body);
    ASSERT_EQ(d.kind, mo::DeliverKind::Message);
    const InboundMessage &m = d.message;
    // The id is the eight wire bytes taken lowest first, so 01 at offset 0 ends up as the low byte
    // of the number.
    EXPECT_EQ(quint64(m.Msg_Id), 0x0807060504030201ull);
    EXPECT_EQ(m.Dest_Id, "10661234");
    // The ten letters fill the field with no terminator. Reading must stop at the field width, or
    // the TP_pid byte 07 behind it would join the string.
    EXPECT_EQ(m.Service_Id, "ABCDEFGHIJ");
    EXPECT_EQ(m.TP_pid, 7);
    EXPECT_EQ(m.TP_udhi, 0);
    EXPECT_EQ(m.Msg_Fmt, 8);
    EXPECT_EQ(m.Src_terminal_Id, "13800138000"); // up to the first NUL
    EXPECT_EQ(m.Registered_Delivery, 0);
    EXPECT_EQ(m.Msg_Length, 8);
    // The four UCS-2 units are H, i, CR and LF. Trimming shortens the text only; Msg_Length keeps
    // the 8 from the wire.
    EXPECT_EQ(m.Msg_Content, u"Hi"_s);
}

TEST(DeliverDecode, ContentByMsgFmt)
{
    // 200 does not fit a signed char, so a length byte read as signed would come out as -56 and
    // lose the content.
    const QByteArray ascii200(200, 'x');
    // The msgLength column is the length byte as sent, which the record keeps even when less
    // arrives: "content cut short" declares 10, carries 4 and still reports 10. An odd last byte
    // in UCS-2 is dropped, so 0041 00 gives just A. An unsupported Msg_Fmt such as 12 or 26
    // empties the text but leaves the kind as Message.
    const struct {
        const char *name;
        QByteArray body;
        QString text;
        quint8 msgLength;
    } cases[] = {
        {"UCS-2, CR LF trimmed", message(8, hex("0048 0069 000D 000A")), u"Hi"_s, 8},
        {"UCS-2 odd length", message(8, hex("0048 0069 00")), u"Hi"_s, 5},
        {"UCS-2 Msg_Fmt 25", message(25, hex("4E2D 6587")), u"\u4E2D\u6587"_s, 4},
        {"UCS-2 NUL padding trimmed", message(8, hex("0000 0041 0000")), u"A"_s, 6},
        {"emoji kept", message(8, hex("D83D DE00 0041")), u"\U0001F600A"_s, 6},
        {"CJK outside GBK kept", message(8, hex("4DB5 4E2D")), u"\u4DB5\u4E2D"_s, 4},
        {"Msg_Fmt 26 is empty", message(26, hex("0048 0069")), QString(), 4},
        {"Msg_Fmt 12 is empty", message(12, "hi"), QString(), 2},
        {"GBK Msg_Fmt 15", message(15, hex("D6D0 CEC4 0D0A")), u"\u4E2D\u6587"_s, 6},
        {"ascii trimmed", message(0, "  hello \n"), u"hello"_s, 9},
        {"Msg_Length 200 read in full", message(0, ascii200), QString::fromLatin1(ascii200), 200},
        {"content cut short", fixedPart(0, 0, 10) + "abcd", u"abcd"_s, 10},
        {"UCS-2 cut short", fixedPart(8, 0, 6) + hex("0041 00"), u"A"_s, 6},
    };
    for (const auto &c : cases) {
        const mo::DecodedDeliver d = decodeDeliver(c.body);
        ASSERT_EQ(d.kind, mo::DeliverKind::Message) << c.name;
        EXPECT_EQ(d.message.Msg_Content, c.text) << c.name;
        EXPECT_EQ(d.message.Msg_Length, c.msgLength) << c.name;
    }
    // The characters kept above really are outside GBK.
    EXPECT_EQ(gbk::fromUnicode(u"\u4DB5\U0001F600"_s), "??");
}

TEST(DeliverDecode, Report)
{
    // Registered_Delivery 1 marks the content as a report block. Its length is 8 + 7 + 10 + 10 +
    // 21 + 4 = 60, so the ee bytes lie past it and would show up in a field if the reader overran
    // the block.
    const QByteArray body = fixedPart(0, 1, 60) + hex(
        "32 a4 70 80 01 2c 02 01"                                          //  0 MT_Msg_Id
        "44 45 4c 49 56 52 44"                                             //  8 Stat, no NUL
        "30 35 30 31 30 31 31 32 30 30"                                    // 15 Submit_time
        "30 35 30 31 30 31 31 32 30 31"                                    // 25 Done_time
        "31 33 39 30 30 31 33 39 30 30 30 00 00 00 00 00 00 00 00 00 00" // 35 Dest_terminal_Id
        "01 00 00 80"                                                      // 56 SMSC_sequence
        "ee ee ee ee ee ee ee ee");                                        // 60 reserved
    const mo::DecodedDeliver d = decodeDeliver(body);
    ASSERT_EQ(d.kind, mo::DeliverKind::Report);
    const StatusReport &r = d.report;
    EXPECT_EQ(quint64(r.Msg_Id), 0x0807060504030201ull);
    EXPECT_EQ(r.Src_terminal_Id, "13800138000");
    EXPECT_EQ(r.Registered_Delivery, 1);
    EXPECT_EQ(r.Msg_Length, 60);
    EXPECT_EQ(quint64(r.MT_Msg_Id), 0x01022C018070A432ull);
    EXPECT_EQ(r.Stat, "DELIVRD");
    EXPECT_EQ(r.Submit_time, "0501011200");
    EXPECT_EQ(r.Done_time, "0501011201");
    EXPECT_EQ(r.Dest_terminal_Id, "13900139000");
    // The bytes 01 00 00 80 read lowest first give 0x80000001. That is above the signed 32-bit
    // range, so the field has to stay unsigned up to the record.
    EXPECT_EQ(r.SMSC_sequence, 0x80000001u);

    // A block cut short: the missing bytes count as zero.
    const mo::DecodedDeliver s = decodeDeliver(fixedPart(0, 1, 60) + hex("32 a4 70 80 01 2c 02 01 44 45"));
    // Ten of the 60 bytes arrive: the whole MT id and two letters of Stat. The body is still a
    // report, because its fixed part is complete, and the zeros filled in end the strings early.
    ASSERT_EQ(s.kind, mo::DeliverKind::Report);
    EXPECT_EQ(quint64(s.report.MT_Msg_Id), 0x01022C018070A432ull);
    EXPECT_EQ(s.report.Stat, "DE");
    EXPECT_EQ(s.report.Done_time, "");
    EXPECT_EQ(s.report.SMSC_sequence, 0u);
}

TEST(DeliverDecode, ShortFixedPartAndOtherKinds)
{
    // Exactly 65 bytes, the full fixed part, so left(64) is the longest body that still counts as
    // short.
    const QByteArray full = fixedPart(0, 0, 0);
    // Being short is a matter of the fixed part alone, and the id bytes that came are kept, with
    // zeros for the rest: five bytes give 01 to 05 and three zeros. A Registered_Delivery of 2 is
    // neither message nor report, so a complete body with it is Other.
    const struct {
        const char *name;
        QByteArray body;
        mo::DeliverKind kind;
        const char *msgId;
    } cases[] = {
        {"30 bytes", full.left(30), mo::DeliverKind::ShortFixedPart, "01 02 03 04 05 06 07 08"},
        {"64 bytes", full.left(64), mo::DeliverKind::ShortFixedPart, "01 02 03 04 05 06 07 08"},
        {"5 bytes", full.left(5), mo::DeliverKind::ShortFixedPart, "01 02 03 04 05 00 00 00"},
        {"empty", QByteArray(), mo::DeliverKind::ShortFixedPart, "00 00 00 00 00 00 00 00"},
        {"Registered_Delivery 2", fixedPart(0, 2, 4) + "abcd", mo::DeliverKind::Other,
         "01 02 03 04 05 06 07 08"},
    };
    for (const auto &c : cases) {
        const mo::DecodedDeliver d = decodeDeliver(c.body);
        EXPECT_EQ(d.kind, c.kind) << c.name;
        // What the link's answer echoes: the Msg_Id bytes that arrived.
        bool fixedPartRead = false;
        // The body is read again directly, since the id to be echoed is checked on the reader's
        // own packet and not on the mapped record.
        const cmpp::Deliver read = cmpp::Deliver::readForgiving(c.body, cmpp::layoutOf(cmpp::Version::V2_0),
                                                                &fixedPartRead);
        // Comparing the raw bytes in wire order keeps the check independent of how the id is
        // turned into a number.
        EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(read.msgId.bytes.data()), 8).toHex(' '),
                  QByteArray(c.msgId))
            << c.name;
    }
}

// The content must begin with the header itself. Msg_Length then covers header and text together,
// as message() takes it from the whole content.
QByteArray segment(quint8 msgFmt, const QByteArray &content)
{
    QByteArray body = message(msgFmt, content);
    body[40] = 1; // TP_udhi
    return body;
}

// With TP_udhi 1 the user-data header is read off before the text is decoded
// and trimmed: never trimmed away, never shown as characters.
TEST(DeliverDecode, UserDataHeaderReadOffFirst)
{
    // The first header byte counts the bytes after it, so 05 makes a six-byte header. Element 00
    // holds a one-byte reference, then total and number: 2A 02 01 is part 1 of 2. Element 08 has a
    // two-byte reference, here 0x1234, and its seven-byte header leaves the UCS-2 text at an odd
    // offset; decoding before removing it would pair the wrong bytes. A header claiming 10 bytes
    // when 3 follow takes the whole content, leaving no text and no concatenation.
    const struct {
        const char *name;
        QByteArray body;
        QString text;
        const char *header;
        mo::Concatenation concatenation;
    } cases[] = {
        {"GBK, 8-bit reference", segment(15, hex("05 00 03 2A 02 01 20 C4E3 BAC3 20")), u"你好"_s,
         "05 00 03 2a 02 01", {true, 8, 0x2A, 2, 1}},
        {"UCS-2, 8-bit reference", segment(8, hex("05 00 03 FF 03 03 4F60 597D")), u"你好"_s,
         "05 00 03 ff 03 03", {true, 8, 0xFF, 3, 3}},
        {"UCS-2, 16-bit reference", segment(8, hex("06 08 04 12 34 03 02 0041 0042")), u"AB"_s,
         "06 08 04 12 34 03 02", {true, 16, 0x1234, 3, 2}},
        {"ASCII, another element before the concatenation", segment(0, hex("08 70 01 00 00 03 09 02 01 68 69")),
         u"hi"_s, "08 70 01 00 00 03 09 02 01", {true, 8, 9, 2, 1}},
        {"header without concatenation", segment(15, hex("03 70 01 00 68 69")), u"hi"_s, "03 70 01 00", {}},
        {"header longer than the content", segment(8, hex("0A 00 03 01")), QString(), "0a 00 03 01", {}},
        {"TP_udhi 0: the bytes are text", message(0, hex("05 00 03 41 42 43 44")), u"ABCD"_s, "", {}},
    };
    for (const auto &c : cases) {
        const mo::DecodedDeliver d = decodeDeliver(c.body);
        ASSERT_EQ(d.kind, mo::DeliverKind::Message) << c.name;
        EXPECT_EQ(d.message.Msg_Content, c.text) << c.name;
        // The header is kept whole, including its length byte.
        EXPECT_EQ(d.userDataHeader.toHex(' '), QByteArray(c.header)) << c.name;
        EXPECT_EQ(d.concatenation.present, c.concatenation.present) << c.name;
        EXPECT_EQ(d.concatenation.referenceBits, c.concatenation.referenceBits) << c.name;
        EXPECT_EQ(d.concatenation.reference, c.concatenation.reference) << c.name;
        EXPECT_EQ(d.concatenation.total, c.concatenation.total) << c.name;
        EXPECT_EQ(d.concatenation.number, c.concatenation.number) << c.name;
    }
}

// A surrogate without its partner becomes U+FFFD; what follows it is kept.
TEST(DeliverDecode, LoneSurrogates)
{
    // Only the unpaired unit is replaced, and the next one is looked at afresh. In D83D D83D DE00
    // the first high surrogate becomes U+FFFD, while the second still pairs with DE00. D842 DFB7
    // is a valid pair: 0x10000 + 0x42 * 0x400 + 0x3B7 = 0x20BB7.
    const struct {
        const char *name;
        QByteArray ucs2;
        QString text;
    } cases[] = {
        {"high then A", hex("D83D 0041"), u"\uFFFDA"_s},
        {"low alone", hex("0042 DE00 0043"), u"B\uFFFDC"_s},
        {"high at the end", hex("0044 D83D"), u"D\uFFFD"_s},
        {"two highs then a pair", hex("D83D D83D DE00"), u"\uFFFD\U0001F600"_s},
        {"pair kept", hex("D842 DFB7"), u"\U00020BB7"_s},
    };
    for (const auto &c : cases)
        EXPECT_EQ(decodeDeliver(message(8, c.ucs2)).message.Msg_Content, c.text) << c.name;
}

// Every DELIVER acknowledged without being stored has a line saying why.
TEST(DeliverDecode, UnstoredReason)
{
    EXPECT_EQ(mo::unstoredReason(decodeDeliver(fixedPart(0, 0, 0).left(30))), u"接收短信包失败."_s);
    EXPECT_EQ(mo::unstoredReason(decodeDeliver(fixedPart(0, 2, 4) + "abcd")),
              u"收到{13800138000}Registered_Delivery为2的包,已应答,未保存."_s);
    // A value above 127 must be printed as unsigned; as a signed byte, 200 would appear in the log
    // line as -56.
    EXPECT_EQ(mo::unstoredReason(decodeDeliver(fixedPart(0, 200, 0))),
              u"收到{13800138000}Registered_Delivery为200的包,已应答,未保存."_s);
    EXPECT_EQ(mo::unstoredReason(decodeDeliver(message(0, "hi"))), QString());
    // 60 zero bytes of report and 8 of reserve. An empty report is still a report, so there is no
    // reason to give.
    EXPECT_EQ(mo::unstoredReason(decodeDeliver(fixedPart(0, 1, 60) + QByteArray(68, '\0'))), QString());
}

// CMPP 3.0 DELIVERs written out from the layout: a 32-byte Src_terminal_Id
// and its type, a 71-byte report with a 32-byte Dest_terminal_Id, the LinkID
// tail. The record keeps SMSC_sequence as the 4 bytes read little-endian.
TEST(DeliverDecode, ThreeZeroReportAndMessage)
{
    // These 75 bytes stop just before Registered_Delivery, so each body below adds its own
    // delivery flag and length. The number has 25 digits, more than the 21 bytes of the 2.0 field
    // could hold, which shows that the wide field is really read.
    const QByteArray head = hex("11 12 13 14 15 16 17 18")                                   // Msg_Id
                            + hex("31 30 36 35 38 30 30") + QByteArray(14, '\0')           // Dest_Id
                            + hex("4d 4f") + QByteArray(8, '\0')                           // Service_Id
                            + hex("00 00 00")                                              // TP_pid TP_udhi Msg_Fmt
                            + hex("38 36 31 33 38 30 30 31 33 38 30 30 30 31 32 33 34 35 36 37 38 39 30 31 32")
                            + QByteArray(7, '\0')                                          // Src_terminal_Id (32)
                            + hex("01");                                                   // Src_terminal_type
    // 0x47 is 71 = 8 + 7 + 10 + 10 + 32 + 4. LinkID comes after the content, so it is found only
    // if the length byte is honoured.
    const QByteArray report = head + hex("01 47")                                         // report, 71 bytes
                              + hex("32 a4 70 80 01 2c 02 01")                             // MT Msg_Id
                              + hex("44 45 4c 49 56 52 44")                                // Stat
                              + hex("32 34 30 33 30 35 31 34 30 37 32 34 30 33 30 35 31 34 30 38")
                              + hex("38 36 31 33 38 30 30 31 33 38 30 30 30 31 32 33 34 35 36 37 38 39 30 31 32")
                              + QByteArray(7, '\0')                                        // Dest_terminal_Id (32)
                              + hex("01 00 00 80")                                         // SMSC_sequence
                              + hex("4c 49 4e 4b 2d 52") + QByteArray(14, '\0');           // LinkID
    const mo::DecodedDeliver r = decodeDeliver(report, cmpp::Version::V3_0);
    ASSERT_EQ(r.kind, mo::DeliverKind::Report);
    EXPECT_EQ(quint64(r.report.Msg_Id), 0x1817161514131211ull);
    EXPECT_EQ(r.report.Src_terminal_Id, "8613800138000123456789012");
    EXPECT_EQ(r.report.Src_terminal_type, 1);
    EXPECT_EQ(r.report.LinkID, "LINK-R");
    EXPECT_EQ(r.report.Msg_Length, 71);
    EXPECT_EQ(quint64(r.report.MT_Msg_Id), 0x01022C018070A432ull);
    EXPECT_EQ(r.report.Stat, "DELIVRD");
    EXPECT_EQ(r.report.Done_time, "2403051408");
    EXPECT_EQ(r.report.Dest_terminal_Id, "8613800138000123456789012");
    EXPECT_EQ(r.report.SMSC_sequence, 0x80000001u);

    // A 3.0 gateway sending the report in the 2.0 size (21-byte number).
    const QByteArray report60 = head + hex("01 3c") + hex("32 a4 70 80 01 2c 02 01 44 45 4c 49 56 52 44")
                                + hex("32 34 30 33 30 35 31 34 30 37 32 34 30 33 30 35 31 34 30 38")
                                + hex("31 33 39 31 32 33 34 35 36 37 38") + QByteArray(10, '\0')
                                + hex("02 00 00 00");
    // 0x3c is 60, so the block's length, not the protocol version, has to select the 21-byte
    // number. Read as 32 bytes wide, the number would swallow SMSC_sequence. The body ends right
    // after the block, hence the empty LinkID.
    const mo::DecodedDeliver old = decodeDeliver(report60, cmpp::Version::V3_0);
    ASSERT_EQ(old.kind, mo::DeliverKind::Report);
    EXPECT_EQ(old.report.Dest_terminal_Id, "13912345678");
    EXPECT_EQ(old.report.SMSC_sequence, 2u);
    EXPECT_EQ(old.report.LinkID, "");

    // Msg_Fmt in the head is 0, yet the bytes C4E3 BAC3 come out as GBK text. The tail holds 4 of
    // LinkID's 20 bytes, and those are kept. This local hides the message() helper for the rest of
    // the test.
    const QByteArray message = head + hex("00 04 c4 e3 ba c3") + hex("4d 4f 2d 4c");  // LinkID of 4 bytes
    const mo::DecodedDeliver m = decodeDeliver(message, cmpp::Version::V3_0);
    ASSERT_EQ(m.kind, mo::DeliverKind::Message);
    EXPECT_EQ(m.message.Src_terminal_Id, "8613800138000123456789012");
    EXPECT_EQ(m.message.Src_terminal_type, 1);
    EXPECT_EQ(m.message.LinkID, "MO-L");
    EXPECT_EQ(m.message.Msg_Content, u"你好"_s);

    // The same bytes read as 2.0 are another layout: no type, no LinkID.
    const mo::DecodedDeliver asOld = decodeDeliver(message, cmpp::Version::V2_0);
    // In the 2.0 layout Registered_Delivery is at offset 63, which here falls inside the 32-byte
    // number, on its digit 9 (0x39, or 57). Nothing in the bytes tells the layouts apart, so the
    // caller has to pass the right version.
    EXPECT_EQ(asOld.message.Src_terminal_type, 0);
    EXPECT_EQ(asOld.message.LinkID, "");
}

// 2.0 has 8 reserved bytes where 3.0 has LinkID: they are nobody's LinkID.
TEST(DeliverDecode, TwoZeroReserveIsNoLinkId)
{
    // The reserve is filled with letters because zeros would read as an empty LinkID either way.
    // Msg_Length 2 also has to keep those letters out of the text.
    const mo::DecodedDeliver d = decodeDeliver(fixedPart(0, 0, 2) + "hi" + "RESERVED");
    ASSERT_EQ(d.kind, mo::DeliverKind::Message);
    EXPECT_EQ(d.message.LinkID, "");
    EXPECT_EQ(d.message.Msg_Content, u"hi"_s);
}

} // namespace
