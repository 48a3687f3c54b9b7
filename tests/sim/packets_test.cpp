// The simulator's own codec: the Msg_Id layout, SUBMIT decoding and the MO
// contents, against bytes written out by hand.
#include <QStringList>

#include "SimClient.h"
#include "tools/ismg-sim/MoContent.h"

namespace {

using namespace ismg;

// The fields are packed from the top bit down: month 4 bits, day 5, hour 5, minute 6, second 6,
// gateway code 22, sequence 16. In the first row 0011 00101 01001 000111 000010 gives 32 A4 70 and
// the top bits of 80, and code 300 ends in 01 2C.
TEST(SimMsgId, LayoutBothWays)
{
    // The second row fills each field to its largest value and the third goes down to the
    // smallest, so a field spilling into its neighbour shows up.
    struct Case {
        MsgIdParts parts;
        const char *bytes;
    } cases[] = {
        {{3, 5, 9, 7, 2, 300, 513}, "32 A4 70 80 01 2C 02 01"},
        {{12, 31, 23, 59, 59, 0x3FFFFF, 0xFFFF}, "CF DF BE FF FF FF FF FF"},
        {{1, 1, 0, 0, 0, 0, 0}, "10 80 00 00 00 00 00 00"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(hexOf(encodeMsgId(c.parts)), hexOf(hex(c.bytes))) << c.bytes;
        // Decoding starts from the handwritten bytes, not from the encoder's result, so matching
        // mistakes in both directions can't cancel out.
        const MsgIdParts d = decodeMsgId(hex(c.bytes));
        EXPECT_EQ(QList<int>({d.month, d.day, d.hour, d.minute, d.second, int(d.gatewayCode),
                              int(d.sequence)}),
                  QList<int>({c.parts.month, c.parts.day, c.parts.hour, c.parts.minute,
                              c.parts.second, int(c.parts.gatewayCode), int(c.parts.sequence)}))
            << c.bytes;
    }
}

// Body of a SUBMIT with two destination numbers, TP_udhi 1 and a header.
QByteArray twoDestinationSubmit(const char *tail)
{
    // Ends after the two 21-byte numbers. The tail supplies Msg_Length, Msg_Content and the 8-byte
    // Reserve, which lets callers break just that part.
    return hex("00 00 00 00 00 00 00 00 02 01 00 03 53 56 43 00 00 00 00 00 00 00 02"
               "31 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
               "00 01 08 39 30 31 32 33 34 30 32 30 30 30 30 30 30"
               "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
               "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
               "31 30 36 35 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
               "02"
               "31 33 39 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
               "31 35 30 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00")
           + hex(tail);
}

QByteArray withHeader(const QByteArray &body)
{
    QByteArray h = hex("00 00 00 00 00 00 00 04 00 00 00 09");
    // Only the low 16 bits are written, so a packet must stay below 65536 bytes. A body of 4 bytes
    // gives 16, written as 00 00 00 10.
    const quint32 n = quint32(12 + body.size());
    h[2] = char(n >> 8);
    h[3] = char(n);
    return h + body;
}

TEST(SimDecodeSubmit, FieldsOfAMultiDestinationSegment)
{
    const SubmitRecord r = decodeSubmit(
        withHeader(twoDestinationSubmit("08 05 00 03 2A 02 01 4F 60 00 00 00 00 00 00 00 00")));
    EXPECT_EQ(r.decodeResult, 0);
    EXPECT_EQ(r.sequenceId, 9u);
    EXPECT_EQ(r.pkTotal, 2);
    EXPECT_EQ(r.pkNumber, 1);
    EXPECT_EQ(r.msgLevel, 3);
    // Text fields come back without their zero padding: Service_Id takes 10 bytes in the packet.
    EXPECT_EQ(r.serviceId, "SVC");
    EXPECT_EQ(r.feeUserType, 2);
    EXPECT_EQ(r.feeTerminalId, "1");
    EXPECT_EQ(r.tpUdhi, 1);
    EXPECT_EQ(r.msgFmt, 8);
    EXPECT_EQ(r.msgSrc, "901234");
    EXPECT_EQ(r.feeType, "02");
    EXPECT_EQ(r.feeCode, "000000");
    EXPECT_EQ(r.srcId, "1065");
    EXPECT_EQ(r.destTerminalIds, QList<QByteArray>({"139", "150"}));
    EXPECT_EQ(r.msgLength, 8);
    // The first content byte, 05, counts the header bytes after itself, so 6 of the 8 bytes are
    // header and 2 are text.
    EXPECT_EQ(hexOf(r.udh), hexOf(hex("05 00 03 2A 02 01")));
    EXPECT_EQ(hexOf(r.text), hexOf(hex("4F 60")));
}

TEST(SimDecodeSubmit, MalformedBodiesEarnTheirResult)
{
    // withHeader() gives each packet a Total_Length that matches its size, so the fault lies in
    // the body alone. Content that ends early gives 1; in the second row 6 bytes follow a
    // Msg_Length of 8. One byte too many gives 4.
    struct Case {
        const char *name;
        QByteArray packet;
        int result;
    } cases[] = {
        {"cut inside the fixed part", withHeader(hex("00 00 00 00")), 1},
        {"content shorter than Msg_Length",
         withHeader(twoDestinationSubmit("08 05 00 03 2A 02 01")), 1},
        {"bytes beyond Reserve",
         withHeader(twoDestinationSubmit("02 41 42 00 00 00 00 00 00 00 00 FF")), 4},
    };
    for (const Case &c : cases)
        EXPECT_EQ(decodeSubmit(c.packet).decodeResult, c.result) << c.name;
}

TEST(SimMoContent, CodingsAndCuts)
{
    struct Case {
        const char *name;
        MoCoding coding;
        QString text;
        bool longMessage;
        QStringList contents; // hex of each DELIVER's Msg_Content
    } cases[] = {
        {"GBK", MoCoding::Gbk, QStringLiteral("你好"), false, {"C4 E3 BA C3"}},
        {"UCS-2", MoCoding::Ucs2, QStringLiteral("你好"), false, {"4F 60 59 7D"}},
        {"ASCII, non-ASCII as ?", MoCoding::Ascii, QStringLiteral("Hi你"), false, {"48 69 3F"}},
        {"long, one segment", MoCoding::Gbk, QStringLiteral("Hi"), true,
         {"05 00 03 07 01 01 48 69"}},
    };
    for (const Case &c : cases) {
        QStringList got;
        // The 7 is the reference number, seen as the fourth byte of the long row. That row gets
        // its 6-byte header although "Hi" would fit without one; the other rows have none.
        for (const QByteArray &b : moContents(c.coding, c.text, c.longMessage, 7))
            got << QString::fromStdString(hexOf(b));
        EXPECT_EQ(got, c.contents) << c.name;
    }
}

TEST(SimMoContent, LongMessagesSplitOnCharacterBoundaries)
{
    // 70 UCS-2 characters: 67 (134 bytes) in the first segment, 3 in the second.
    const QString seventy = QString(70, QChar(0x4E2D));
    QList<QByteArray> s = moContents(MoCoding::Ucs2, seventy, true, 200);
    ASSERT_EQ(s.size(), 2);
    // 6 bytes of header and 134 of text. Reference 200 appears as C8 in the next check, followed
    // by the total and the segment number.
    EXPECT_EQ(s[0].size(), 140);
    EXPECT_EQ(hexOf(s[0].left(8)), hexOf(hex("05 00 03 C8 02 01 4E 2D")));
    EXPECT_EQ(hexOf(s[1]), hexOf(hex("05 00 03 C8 02 02 4E 2D 4E 2D 4E 2D")));

    // GBK: "a" then 67 two-byte characters cannot fill 134 bytes exactly; the
    // segment stops at 133 rather than split a character.
    s = moContents(MoCoding::Gbk, "a" + QString(67, QChar(0x4E2D)), true, 1);
    ASSERT_EQ(s.size(), 2);
    // 1 + 66 * 2 = 133, and one more character would need 135. The 67th character, D6 D0,
    // therefore opens the second segment.
    EXPECT_EQ(s[0].size(), 6 + 133);
    EXPECT_EQ(hexOf(s[1]), hexOf(hex("05 00 03 01 02 02 D6 D0")));

    // Without the long flag the content stops at 140 bytes, whole characters only.
    const QList<QByteArray> one = moContents(MoCoding::Gbk, "a" + QString(80, QChar(0x4E2D)), false, 0);
    ASSERT_EQ(one.size(), 1);
    // 1 + 69 * 2 = 139; a 70th character would end at 141. The rest of the text is dropped, not
    // sent as a second message.
    EXPECT_EQ(one[0].size(), 139);

    // A character outside the BMP stays one surrogate pair.
    s = moContents(MoCoding::Ucs2, QString(66, QChar(0x4E2D)) + QString::fromUcs4(U"😀"), true, 0);
    // 66 characters take 132 bytes, leaving room for half of the pair. Both halves move to the
    // second segment, as D8 3D DE 00.
    ASSERT_EQ(s.size(), 2);
    EXPECT_EQ(hexOf(s[1]), hexOf(hex("05 00 03 00 02 02 D8 3D DE 00")));
}

} // namespace
