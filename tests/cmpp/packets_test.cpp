// Typed packets of both protocol versions against bytes written out by hand
// from the layouts: encoding gives these bytes, decoding these bytes gives
// these values. Authenticators were computed with printf ... | md5sum.
#include <gtest/gtest.h>

#include <QDate>
#include <QDateTime>
#include <QTime>

#include "cmpp/Packets.h"

using namespace cmpp;

namespace {

// Checks packet encoding and decoding against fixed byte strings, one message type at a time. Most
// tests build a value, run it through encodePacket with a Version and a sequence number, and
// compare the result with hand-written hex. They then cut off the 12-byte header and give the body
// to the type's own decode with layoutOf for that Version, expecting the first value back. The
// sample builders supply values that several tests adjust, and describe() turns the two large
// types into text so that a mismatch shows which field differs. The last tests feed in malformed
// bodies, where the kind of error matters, and whole packets that decodePacket must sort by
// command id.
QByteArray hex(const char *text) { return QByteArray::fromHex(QByteArray(text)); }
QByteArray zeros(int n) { return QByteArray(n, '\0'); }
// Both sides of a comparison go through this function, so the spacing and letter case of the
// literals don't matter. A failure prints two strings of byte pairs that can be lined up by eye.
std::string hexOf(const QByteArray &b) { return b.toHex(' ').toUpper().toStdString(); }
// fromBytes gets a bare pointer with no length, so text must spell out all 8 bytes. The temporary
// array behind the pointer lives until the end of the full expression, which covers the call.
MsgId msgId(const char *text) { return MsgId::fromBytes(reinterpret_cast<const uchar *>(hex(text).constData())); }

// Readable failures for the two large types.
std::string describe(const Submit &s)
{
    // This text is there to give a readable difference. The tests compare it first and then check
    // the values with ==, so a new field should be added here too, or its mismatch will fail
    // without being named.
    QByteArray out = "Submit{";
    out += " pk=" + QByteArray::number(s.pkNumber) + "/" + QByteArray::number(s.pkTotal);
    out += " reg=" + QByteArray::number(s.registeredDelivery) + " level=" + QByteArray::number(s.msgLevel);
    out += " svc=" + s.serviceId + " feeUser=" + QByteArray::number(s.feeUserType);
    out += " fee=" + s.feeTerminalId + "/" + QByteArray::number(s.feeTerminalType);
    out += " pid/udhi/fmt=" + QByteArray::number(s.tpPid) + "/" + QByteArray::number(s.tpUdhi) + "/"
           + QByteArray::number(s.msgFmt);
    out += " src=" + s.msgSrc + " " + s.feeType + " " + s.feeCode + " [" + s.validTime + "][" + s.atTime
           + "] srcId=" + s.srcId + " dests=" + s.destTerminalIds.join(',') + "/"
           + QByteArray::number(s.destTerminalType);
    // The content goes out as hex because it may be GBK, UCS-2 or binary and wouldn't print
    // reliably as text.
    out += " content=" + s.msgContent.toHex() + " link=" + s.linkId + " }";
    return out.toStdString();
}
std::string describe(const Deliver &d)
{
    // The length 8 is passed explicitly because an id may contain zero bytes, and a QByteArray
    // made from the pointer alone would stop at the first one.
    QByteArray out = "Deliver{ id=" + QByteArray(reinterpret_cast<const char *>(d.msgId.bytes.data()), 8).toHex();
    out += " dest=" + d.destId + " svc=" + d.serviceId + " pid/udhi/fmt=" + QByteArray::number(d.tpPid) + "/"
           + QByteArray::number(d.tpUdhi) + "/" + QByteArray::number(d.msgFmt);
    out += " src=" + d.srcTerminalId + "/" + QByteArray::number(d.srcTerminalType);
    out += " reg=" + QByteArray::number(d.registeredDelivery) + " content=" + d.msgContent.toHex();
    out += " link=" + d.linkId;
    // The report is optional, so it may be dereferenced only after this check. A report that was
    // lost in decoding shows up as a missing block in the printed difference.
    if (d.report)
        out += " report{ stat=" + d.report->stat + " " + d.report->submitTime + " " + d.report->doneTime
               + " dest=" + d.report->destTerminalId + " seq=" + QByteArray::number(d.report->smscSequence)
               + " }";
    return (out + " }").toStdString();
}

// The body both versions share in these cases, field by field.
Submit sampleSubmit()
{
    // Destinations, Fee_terminal_type and LinkID are left for the caller. 2.0 has no place for the
    // last two, so they must keep their defaults there for the decoded value to match.
    Submit s;
    s.pkTotal = 1;
    s.pkNumber = 1;
    s.registeredDelivery = 1;
    s.msgLevel = 2;
    s.serviceId = "HELP";
    s.feeTerminalId = "13800138000";
    s.msgFmt = 15;
    s.msgSrc = "901234";
    s.feeType = "01";
    s.feeCode = "10";
    s.srcId = "1065800";
    // These 4 bytes are what makes Msg_Length 04 in both expected packets, and Msg_Fmt 15 appears
    // there as 0F. Changing the content means changing Total_Length as well.
    s.msgContent = hex("C4 E3 BA C3"); // 你好 in GBK
    return s;
}

// A 3.0 SUBMIT to three numbers, the last a 32-byte pseudo code that fills
// its field with no terminating zero; Fee_terminal_type 1; LinkID.
TEST(Submit30, LiteralBytesBothWays)
{
    Submit s = sampleSubmit();
    s.feeTerminalType = 1;
    // The three numbers take 32 bytes each, 96 in all, whatever their text length. The two short
    // ones are padded with 21 zeros, which decoding must strip to give back the 11 digits.
    s.destTerminalIds = {"13912345678", "15012345678", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"};
    s.linkId = "LINK0001";
    // The total adds up as 12 for the header, 129 for the fixed part through DestUsr_tl, 96 for
    // the numbers, 1 for their type, 1 + 4 for the content with its length, and 20 for LinkID:
    // 263, or 0107 in hex.
    const QByteArray packet =
        hex("00 00 01 07 00 00 00 04 00 00 00 2A")                      // 263 bytes, SUBMIT, seq 42
        + hex("00 00 00 00 00 00 00 00")                                // Msg_Id
        + hex("01 01 01 02")                                            // Pk_total .. Msg_level
        + hex("48 45 4C 50") + zeros(6)                                 // Service_Id
        + hex("00")                                                     // Fee_UserType
        + hex("31 33 38 30 30 31 33 38 30 30 30") + zeros(21)           // Fee_terminal_Id (32)
        + hex("01")                                                     // Fee_terminal_type
        + hex("00 00 0F")                                               // TP_pId TP_udhi Msg_Fmt
        + hex("39 30 31 32 33 34")                                      // Msg_src
        + hex("30 31")                                                  // FeeType
        + hex("31 30") + zeros(4)                                       // FeeCode
        + zeros(17) + zeros(17)                                         // ValId_Time At_Time
        + hex("31 30 36 35 38 30 30") + zeros(14)                       // Src_Id (21)
        + hex("03")                                                     // DestUsr_tl
        + hex("31 33 39 31 32 33 34 35 36 37 38") + zeros(21)           // Dest_terminal_Id 1
        + hex("31 35 30 31 32 33 34 35 36 37 38") + zeros(21)           // Dest_terminal_Id 2
        + hex("41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50"
              "51 52 53 54 55 56 57 58 59 5A 30 31 32 33 34 35")        // Dest_terminal_Id 3
        + hex("00")                                                     // Dest_terminal_type
        + hex("04") + hex("C4 E3 BA C3")                                // Msg_Length, Msg_Content
        + hex("4C 49 4E 4B 30 30 30 31") + zeros(12);                   // LinkID (20)
    // Checks the hand-written literal itself, so that a miscounted run of zeros is reported here
    // and not as an encoder error.
    ASSERT_EQ(packet.size(), 263);

    EXPECT_EQ(hexOf(encodePacket(s, 42, Version::V3_0)), hexOf(packet));
    // decode takes the body alone, so the 12 header bytes are dropped first. The layout has to be
    // passed in because nothing in a SUBMIT body names the version.
    const Decoded<Submit> d = Submit::decode(packet.mid(12), layoutOf(Version::V3_0));
    // An ASSERT, because the next lines dereference d, which holds a value only when decoding
    // worked.
    ASSERT_TRUE(d) << d.error.what.toStdString();
    EXPECT_EQ(describe(*d), describe(s));
    EXPECT_TRUE(*d == s);
}

// The same message in 2.0: 21-byte numbers, no type bytes, 8 reserved bytes.
TEST(Submit20, LiteralBytesBothWays)
{
    Submit s = sampleSubmit();
    s.destTerminalIds = {"13912345678", "150123456789012345678"}; // the second fills its 21 bytes
    // Here the total is 12 for the header, 117 through DestUsr_tl, 2 x 21 for the numbers, 1 + 4
    // for the content and 8 reserved bytes: 184, or B8 in hex. The fixed part is 12 bytes shorter
    // than in 3.0, 11 from the narrower fee number and 1 from its missing type.
    const QByteArray packet =
        hex("00 00 00 B8 00 00 00 04 00 00 00 2A")                      // 184 bytes
        + zeros(8) + hex("01 01 01 02") + hex("48 45 4C 50") + zeros(6) + hex("00")
        + hex("31 33 38 30 30 31 33 38 30 30 30") + zeros(10)           // Fee_terminal_Id (21)
        + hex("00 00 0F") + hex("39 30 31 32 33 34") + hex("30 31") + hex("31 30") + zeros(4)
        + zeros(34) + hex("31 30 36 35 38 30 30") + zeros(14)
        + hex("02")
        + hex("31 33 39 31 32 33 34 35 36 37 38") + zeros(10)
        + hex("31 35 30 31 32 33 34 35 36 37 38 39 30 31 32 33 34 35 36 37 38")
        + hex("04 C4 E3 BA C3") + zeros(8);                             // Reserve
    ASSERT_EQ(packet.size(), 184);

    EXPECT_EQ(hexOf(encodePacket(s, 42, Version::V2_0)), hexOf(packet));
    const Decoded<Submit> d = Submit::decode(packet.mid(12), layoutOf(Version::V2_0));
    ASSERT_TRUE(d) << d.error.what.toStdString();
    EXPECT_EQ(describe(*d), describe(s));
    EXPECT_TRUE(*d == s);
}

TEST(SubmitResp, LiteralBytesBothWays)
{
    // Result is the one field whose width depends on the version, giving 12 + 8 + 4 = 24 bytes in
    // 3.0 and 12 + 8 + 1 = 21 in 2.0. The value 0102 hex, 258, would come back as 2 if only the
    // low byte were kept, and as another number if the byte order were wrong.
    const struct {
        const char *name;
        Version version;
        SubmitResp value;
        const char *bytes;
    } cases[] = {
        {"3.0, Result 4 bytes", Version::V3_0, {msgId("32 A4 70 80 01 2C 02 01"), 13},
         "00 00 00 18 80 00 00 04 00 00 00 2A 32 A4 70 80 01 2C 02 01 00 00 00 0D"},
        {"3.0, Result above 255", Version::V3_0, {msgId("00 00 00 00 00 00 00 00"), 0x0102},
         "00 00 00 18 80 00 00 04 00 00 00 2A 00 00 00 00 00 00 00 00 00 00 01 02"},
        {"2.0, Result 1 byte", Version::V2_0, {msgId("32 A4 70 80 01 2C 02 01"), 13},
         "00 00 00 15 80 00 00 04 00 00 00 2A 32 A4 70 80 01 2C 02 01 0D"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(hexOf(encodePacket(c.value, 42, c.version)), hexOf(hex(c.bytes))) << c.name;
        const Decoded<SubmitResp> d = SubmitResp::decode(hex(c.bytes).mid(12), layoutOf(c.version));
        ASSERT_TRUE(d) << c.name;
        EXPECT_TRUE(*d == c.value) << c.name << ": result " << d->result;
    }
}

Deliver moDeliver()
{
    // No report and no Registered_Delivery are set, so this stands for an ordinary incoming
    // message. The report cases copy it and change what differs, and the DELIVER_RESP test takes
    // its Msg_Id.
    Deliver d;
    d.msgId = msgId("01 02 03 04 05 06 07 08");
    d.destId = "1065800";
    d.serviceId = "MO";
    d.msgFmt = 8;
    d.srcTerminalId = "13800138000";
    d.msgContent = hex("4F 60 59 7D"); // 你好 in UCS-2
    return d;
}

StatusReport sampleReport(const QByteArray &dest, quint32 sequence)
{
    // The Msg_Id is that of the SUBMIT being reported on, not that of the DELIVER carrying the
    // report, so it differs from the one in moDeliver(). Both times are ten digits, YYMMDDhhmm.
    StatusReport r;
    r.msgId = msgId("32 A4 70 80 01 2C 02 01");
    r.stat = "DELIVRD";
    r.submitTime = "2403051407";
    r.doneTime = "2403051408";
    r.destTerminalId = dest;
    r.smscSequence = sequence;
    return r;
}

// 3.0 and 2.0 DELIVERs that our encoder writes exactly so (the simulator's
// side) and our decoder reads back into the same values.
TEST(Deliver, LiteralBytesBothWays)
{
    Deliver mo30 = moDeliver();
    mo30.srcTerminalType = 1;
    mo30.linkId = "LNK-7";

    // Starting from moDeliver() keeps Msg_Id, Dest_Id and Service_Id equal to the shared bytes in
    // fixed below. Msg_Fmt, the sender and Registered_Delivery are then changed to suit a report.
    Deliver report30 = moDeliver();
    report30.msgFmt = 0;
    report30.srcTerminalId = "13912345678";
    report30.srcTerminalType = 1;
    report30.registeredDelivery = 1;
    // 258 is 00 00 01 02 on the wire, so a swapped byte order can't go unnoticed.
    report30.report = sampleReport("13912345678", 258);
    // Decoding fills both the parsed report and the raw content, so the expected value needs both
    // and they must agree. The raw form is 8 + 7 + 10 + 10 + 32 + 4 = 71 bytes, the 47 hex in the
    // packet.
    report30.msgContent = hex("32 A4 70 80 01 2C 02 01") + "DELIVRD" + "2403051407" + "2403051408"
                          + hex("31 33 39 31 32 33 34 35 36 37 38") + zeros(21) + hex("00 00 01 02");

    // Only the width of Dest_terminal_Id differs inside the report: 21 bytes in place of 32 brings
    // it from 71 down to 60, or 3C hex. The raw content has to be rebuilt along with the parsed
    // report.
    Deliver report20 = report30;
    report20.report = sampleReport("13912345678", 5);
    report20.msgContent = hex("32 A4 70 80 01 2C 02 01") + "DELIVRD" + "2403051407" + "2403051408"
                          + hex("31 33 39 31 32 33 34 35 36 37 38") + zeros(10) + hex("00 00 00 05");
    // Any other value would be lost in encoding and the decoded message would no longer equal this
    // one.
    report20.srcTerminalType = 0; // no such field in 2.0
    report20.linkId.clear();

    // These 39 bytes, 8 + 21 + 10, are the same in both versions. The layouts first part at
    // Src_terminal_Id.
    const QByteArray fixed = hex("01 02 03 04 05 06 07 08")               // Msg_Id
                             + hex("31 30 36 35 38 30 30") + zeros(14)    // Dest_Id (21)
                             + hex("4D 4F") + zeros(8);                   // Service_Id
    const struct {
        const char *name;
        Version version;
        Deliver value;
        QByteArray packet;
    } cases[] = {
        {"3.0 MO: 32-byte Src_terminal_Id, its type, LinkID", Version::V3_0, mo30,
         hex("00 00 00 71 00 00 00 05 00 00 00 07") + fixed + hex("00 00 08")
             + hex("31 33 38 30 30 31 33 38 30 30 30") + zeros(21)      // Src_terminal_Id (32)
             + hex("01")                                                // Src_terminal_type
             + hex("00 04 4F 60 59 7D")                                 // Registered_Delivery .. content
             + hex("4C 4E 4B 2D 37") + zeros(15)},                      // LinkID (20)
        {"3.0 report: 71 bytes, 32-byte Dest_terminal_Id", Version::V3_0, report30,
         hex("00 00 00 B4 00 00 00 05 00 00 00 07") + fixed + hex("00 00 00")
             + hex("31 33 39 31 32 33 34 35 36 37 38") + zeros(21) + hex("01")
             + hex("01 47")                                             // report, Msg_Length 71
             + hex("32 A4 70 80 01 2C 02 01")                           // Msg_Id of the SUBMIT
             + hex("44 45 4C 49 56 52 44")                              // Stat
             + hex("32 34 30 33 30 35 31 34 30 37")                     // Submit_time
             + hex("32 34 30 33 30 35 31 34 30 38")                     // Done_time
             + hex("31 33 39 31 32 33 34 35 36 37 38") + zeros(21)      // Dest_terminal_Id (32)
             + hex("00 00 01 02")                                       // SMSC_sequence
             + zeros(20)},                                              // LinkID
        {"2.0 report: 60 bytes, 21-byte Dest_terminal_Id", Version::V2_0, report20,
         hex("00 00 00 91 00 00 00 05 00 00 00 07") + fixed + hex("00 00 00")
             + hex("31 33 39 31 32 33 34 35 36 37 38") + zeros(10)      // Src_terminal_Id (21)
             + hex("01 3C")
             + hex("32 A4 70 80 01 2C 02 01 44 45 4C 49 56 52 44")
             + hex("32 34 30 33 30 35 31 34 30 37 32 34 30 33 30 35 31 34 30 38")
             + hex("31 33 39 31 32 33 34 35 36 37 38") + zeros(10) + hex("00 00 00 05")
             + zeros(8)},                                               // Reserve
    };
    for (const auto &c : cases) {
        // Compares the literal's own Total_Length with its real size before the encoder is tested,
        // so a typing slip in the table is told apart from a wrong encoding.
        ASSERT_EQ(quint32(c.packet.size()), readHeader(reinterpret_cast<const uchar *>(c.packet.constData())).totalLength)
            << c.name;
        EXPECT_EQ(hexOf(encodePacket(c.value, 7, c.version)), hexOf(c.packet)) << c.name;
        const Decoded<Deliver> d = Deliver::decode(c.packet.mid(12), layoutOf(c.version));
        ASSERT_TRUE(d) << c.name << ": " << d.error.what.toStdString();
        EXPECT_EQ(describe(*d), describe(c.value)) << c.name;
        EXPECT_TRUE(*d == c.value) << c.name;
    }
}

// What 3.0 gateways are met sending: the report in the 2.0 size, a LinkID
// shorter than 20 bytes, or none at all. Read, not refused.
TEST(Deliver30, ReportOfTheOldSizeAndShortLinkIdAreRead)
{
    // Holds the 75 body bytes through Src_terminal_type. Each case goes on with
    // Registered_Delivery and Msg_Length, then the content and whatever LinkID there is.
    const QByteArray head = hex("01 02 03 04 05 06 07 08") + hex("31 30 36 35 38 30 30") + zeros(14)
                            + hex("4D 4F") + zeros(8) + hex("00 00 00")
                            + hex("31 33 39 31 32 33 34 35 36 37 38") + zeros(21) + hex("00");
    // Msg_Length says 60 for this report, so the content ends there and the bytes after it belong
    // to LinkID. Taking the 71 bytes of a 3.0 report would run past the end of the body.
    const QByteArray report60 = hex("32 A4 70 80 01 2C 02 01 44 45 4C 49 56 52 44")
                                + hex("32 34 30 33 30 35 31 34 30 37 32 34 30 33 30 35 31 34 30 38")
                                + hex("31 33 39 31 32 33 34 35 36 37 38") + zeros(10) + hex("00 00 00 05");
    const struct {
        const char *name;
        QByteArray body;
        QByteArray linkId;
        QByteArray content;
    } cases[] = {
        {"60-byte report, 2-byte LinkID", head + hex("01 3C") + report60 + hex("41 42"), "AB", report60},
        {"60-byte report, no LinkID", head + hex("01 3C") + report60, "", report60},
        {"MO, 19-byte LinkID", head.left(76) + hex("00 02 41 42") + QByteArray(19, 'L'), QByteArray(19, 'L'),
         "AB"},
    };
    for (const auto &c : cases) {
        const Decoded<Deliver> d = Deliver::decode(c.body, layoutOf(Version::V3_0));
        ASSERT_TRUE(d) << c.name << ": " << d.error.what.toStdString();
        EXPECT_EQ(d->linkId, c.linkId) << c.name;
        // The content stays in its raw form even when a report has been parsed out of it.
        EXPECT_EQ(hexOf(d->msgContent), hexOf(c.content)) << c.name;
        EXPECT_EQ(d->srcTerminalId, "13912345678") << c.name;
        // The MO case has Registered_Delivery 0 and carries no report. For the others the report
        // must be present before it is dereferenced, hence the ASSERT.
        if (d->registeredDelivery == 1) {
            ASSERT_TRUE(d->report) << c.name;
            EXPECT_TRUE(*d->report == sampleReport("13912345678", 5)) << c.name;
        }
    }
}

TEST(DeliverResp, LiteralBytesBothWays)
{
    // Result 9 takes four bytes in 3.0 and one in 2.0, so the same answer is 24 or 21 bytes long.
    const struct {
        Version version;
        quint32 result;
        const char *bytes;
    } cases[] = {
        {Version::V3_0, 0, "00 00 00 18 80 00 00 05 00 00 00 07 01 02 03 04 05 06 07 08 00 00 00 00"},
        {Version::V3_0, 9, "00 00 00 18 80 00 00 05 00 00 00 07 01 02 03 04 05 06 07 08 00 00 00 09"},
        {Version::V2_0, 9, "00 00 00 15 80 00 00 05 00 00 00 07 01 02 03 04 05 06 07 08 09"},
    };
    for (const auto &c : cases) {
        // A request names its answer: the DELIVER's Msg_Id goes back unchanged.
        const DeliverResp resp = moDeliver().response(c.result);
        // The answer value carries no sequence number. The caller passes the request's own, 7
        // here, so that the peer can match the two.
        EXPECT_EQ(hexOf(encodePacket(resp, 7, c.version)), hexOf(hex(c.bytes))) << c.bytes;
        const Decoded<DeliverResp> d = DeliverResp::decode(hex(c.bytes).mid(12), layoutOf(c.version));
        ASSERT_TRUE(d) << c.bytes;
        EXPECT_TRUE(*d == resp) << c.bytes;
    }
}

TEST(Connect30, LiteralBytesBothWays)
{
    // MD5("901234" + 9 zero bytes + "secret" + "0305140709") = bad31355...; Version 0x30.
    const QByteArray packet = hex("00 00 00 27 00 00 00 01 00 00 00 01 39 30 31 32 33 34"
                                  "BA D3 13 55 6E 7E 9D D9 13 DA E2 E5 29 9B A2 F9 30 12 30 13 E5");
    // A fixed time makes the digest repeatable. The fields month, day, hour, minute and second of
    // 5 March, 14:07:09, give 0305140709; the year is left out.
    const Connect c = Connect::make("901234", "secret", QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9)),
                                    Version::V3_0);
    EXPECT_EQ(hexOf(encodePacket(c, 1, Version::V3_0)), hexOf(packet));
    // The one-call helper must give the same bytes as make() followed by encodePacket.
    EXPECT_EQ(hexOf(buildConnect(1, "901234", "secret", QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9)),
                                 Version::V3_0)),
              hexOf(packet));
    const Decoded<Connect> d = Connect::decode(packet.mid(12), layoutOf(Version::V3_0));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->sourceAddr, "901234");
    EXPECT_EQ(hexOf(d->authenticatorSource), hexOf(hex("BA D3 13 55 6E 7E 9D D9 13 DA E2 E5 29 9B A2 F9")));
    EXPECT_EQ(d->version, 0x30);
    // As a number the timestamp loses its leading zero, 305140709 or 12 30 13 E5 in hex, while the
    // digest is taken over all ten digits. Hashing the number's plain decimal text would give
    // another digest.
    EXPECT_EQ(d->timestamp, 305140709u);
}

// AuthenticatorISMG = MD5(Status + AuthenticatorSource + secret), Status 4
// bytes in 3.0 and 1 in 2.0, over the AuthenticatorSource bad31355... and
// "secret"; digests from printf '\x00\x00\x00\x00\xba...secret' | md5sum.
TEST(ConnectResp, LiteralBytesAndAuthenticatorBothWays)
{
    const QByteArray source = hex("BA D3 13 55 6E 7E 9D D9 13 DA E2 E5 29 9B A2 F9");
    // Status is part of the hashed data, so its width changes the digest as well as the packet
    // size: status 0 has one digest for 3.0 and another for 2.0. The packets are 12 + 4 + 16 + 1 =
    // 33 and 12 + 1 + 16 + 1 = 30 bytes.
    const struct {
        const char *name;
        Version version;
        quint32 status;
        int statusWidth;
        const char *digest;
        const char *packet;
    } cases[] = {
        {"3.0, Status 0", Version::V3_0, 0, 4, "8E 8C 6B 27 E9 27 C8 FF 63 77 19 A1 18 5E D5 FF",
         "00 00 00 21 80 00 00 01 00 00 00 01 00 00 00 00"
         "8E 8C 6B 27 E9 27 C8 FF 63 77 19 A1 18 5E D5 FF 30"},
        {"3.0, Status 4 (version too high)", Version::V3_0, 4, 4,
         "18 96 16 0F 7C F8 0E FE C9 EA A5 09 D8 B8 58 DE",
         "00 00 00 21 80 00 00 01 00 00 00 01 00 00 00 04"
         "18 96 16 0F 7C F8 0E FE C9 EA A5 09 D8 B8 58 DE 30"},
        {"2.0, Status 0", Version::V2_0, 0, 1, "95 35 E9 FC A6 6B 26 30 2D 66 51 54 2A 66 31 07",
         "00 00 00 1E 80 00 00 01 00 00 00 01 00"
         "95 35 E9 FC A6 6B 26 30 2D 66 51 54 2A 66 31 07 20"},
    };
    for (const auto &c : cases) {
        const QByteArray digest = ConnectResp::authenticatorFor(c.status, c.statusWidth, source, "secret");
        EXPECT_EQ(hexOf(digest), hexOf(hex(c.digest))) << c.name;
        ConnectResp resp;
        resp.status = c.status;
        resp.authenticatorIsmg = hex(c.digest);
        // The cast relies on the enum value being the byte sent on the wire, 30 or 20 hex, as at
        // the end of each packet.
        resp.version = quint8(c.version);
        // decode records which layout it used, so the expected value has to name it too.
        resp.layoutRead = c.version;
        EXPECT_EQ(hexOf(encodePacket(resp, 1, c.version)), hexOf(hex(c.packet))) << c.name;
        const Decoded<ConnectResp> d = ConnectResp::decode(hex(c.packet).mid(12), layoutOf(c.version));
        ASSERT_TRUE(d) << c.name;
        EXPECT_TRUE(*d == resp) << c.name;
    }
}

// A CONNECT_RESP in the other version's layout is read in that layout and
// says so, rather than being misread or refused as garbage.
TEST(ConnectResp, OtherVersionsLayoutIsRecognised)
{
    // This answer is 21 bytes, against 18 in 2.0. Its first byte is 00, so reading it by the 2.0
    // layout would turn the refusal, status 4, into status 0.
    const QByteArray answer30 = hex("00 00 00 04 18 96 16 0F 7C F8 0E FE C9 EA A5 09 D8 B8 58 DE 30");
    const Decoded<ConnectResp> as20 = ConnectResp::decode(answer30, layoutOf(Version::V2_0));
    ASSERT_TRUE(as20);
    EXPECT_EQ(as20->layoutRead, Version::V3_0);
    EXPECT_EQ(as20->status, 4u);
    EXPECT_EQ(as20->version, 0x30);

    // The other way round, a four-byte Status would swallow the first three bytes of the digest
    // and give 00 95 35 E9 in place of 0.
    const QByteArray answer20 = hex("00 95 35 E9 FC A6 6B 26 30 2D 66 51 54 2A 66 31 07 20");
    const Decoded<ConnectResp> as30 = ConnectResp::decode(answer20, layoutOf(Version::V3_0));
    ASSERT_TRUE(as30);
    EXPECT_EQ(as30->layoutRead, Version::V2_0);
    EXPECT_EQ(as30->status, 0u);
    EXPECT_EQ(as30->version, 0x20);
}

// Malformed bodies give an error of the right kind, never a value read from
// beyond the bytes.
TEST(Decode, MalformedBodiesGiveErrors)
{
    const Layout &v2 = layoutOf(Version::V2_0);
    const Layout &v3 = layoutOf(Version::V3_0);
    // 129 bytes of 3.0 SUBMIT up to DestUsr_tl, which says 255 numbers.
    const QByteArray wildCount = zeros(128) + hex("FF") + zeros(40);
    // The same 75 bytes that precede Registered_Delivery in a 3.0 DELIVER. Each case adds that
    // byte, a Msg_Length and the content.
    const QByteArray deliverHead30 = zeros(8 + 21 + 10 + 3 + 32 + 1);
    // Sizes sit close to the limits where possible: a CONNECT body is 27 bytes, so 26 is Short and
    // 28 is Long, and a 2.0 DELIVER has 65 fixed bytes, so 64 is Short. The 2.0 SUBMIT read as 3.0
    // has a zero where DestUsr_tl is expected, and then 18 bytes for the 22 still needed. The
    // 59-byte report is BadContent and not Short because its bytes are all there but match neither
    // report size.
    const struct {
        const char *name;
        // Each packet type decodes to its own Decoded type, so the rows return just the error,
        // which they have in common. The lambdas that capture by reference are called before this
        // test returns, while the locals they use still exist.
        std::function<DecodeError()> decode;
        DecodeError::Kind kind;
    } cases[] = {
        {"CONNECT of 26 bytes", [] { return Connect::decode(zeros(26), layoutOf(Version::V3_0)).error; },
         DecodeError::Short},
        {"CONNECT of 28 bytes", [] { return Connect::decode(zeros(28), layoutOf(Version::V2_0)).error; },
         DecodeError::Long},
        {"CONNECT_RESP of 10 bytes", [&] { return ConnectResp::decode(zeros(10), v3).error; }, DecodeError::Short},
        {"3.0 SUBMIT_RESP of 2.0 size", [&] { return SubmitResp::decode(zeros(9), v3).error; },
         DecodeError::Short},
        {"DELIVER_RESP of 2.0 size to 3.0", [&] { return DeliverResp::decode(zeros(9), v3).error; },
         DecodeError::Short},
        {"DELIVER_RESP of 3.0 size to 2.0", [&] { return DeliverResp::decode(zeros(12), v2).error; },
         DecodeError::Long},
        {"SUBMIT with DestUsr_tl 255 and 40 bytes", [&] { return Submit::decode(wildCount, v3).error; },
         DecodeError::Short},
        {"SUBMIT cut in the fixed part", [&] { return Submit::decode(zeros(100), v2).error; },
         DecodeError::Short},
        {"SUBMIT with a byte beyond LinkID",
         [&] { return Submit::decode(zeros(128) + hex("01") + zeros(32 + 1 + 1 + 20 + 1), v3).error; },
         DecodeError::Long},
        {"2.0 SUBMIT read as 3.0",
         [&] { return Submit::decode(zeros(116) + hex("01") + zeros(21) + hex("00") + zeros(8), v3).error; },
         DecodeError::Short},
        {"DELIVER cut in the fixed part", [&] { return Deliver::decode(zeros(64), v2).error; },
         DecodeError::Short},
        {"DELIVER content beyond the body",
         [&] { return Deliver::decode(deliverHead30 + hex("00 10") + zeros(5), v3).error; }, DecodeError::Short},
        {"report of 59 bytes",
         [&] { return Deliver::decode(deliverHead30 + hex("01 3B") + zeros(59), v3).error; },
         DecodeError::BadContent},
        {"ACTIVE_TEST_RESP of 2 bytes", [&] { return ActiveTestResp::decode(zeros(2), v2).error; },
         DecodeError::Long},
        {"TERMINATE with a body", [&] { return Terminate::decode(zeros(1), v2).error; }, DecodeError::Long},
    };
    for (const auto &c : cases) {
        const DecodeError e = c.decode();
        EXPECT_EQ(e.kind, c.kind) << c.name << ": " << e.what.toStdString();
        // The text is checked apart from the kind, so that an error always has something to log in
        // these cases.
        EXPECT_FALSE(e.what.isEmpty()) << c.name;
    }
}

TEST(DecodePacket, PicksTheTypeByCommandIdAndChecksTheLength)
{
    // Unlike the decode calls above, decodePacket takes the whole packet, header included, and
    // returns the header along with the body.
    const auto frame = decodePacket(hex("00 00 00 18 80 00 00 05 00 00 00 07 01 02 03 04 05 06 07 08 00 00 00 09"),
                                    Version::V3_0);
    ASSERT_TRUE(frame) << frame.error.what.toStdString();
    EXPECT_EQ(frame->header.sequenceId, 7u);
    // std::get throws when the variant holds another type, so the type is asserted first.
    ASSERT_TRUE(std::holds_alternative<DeliverResp>(frame->body));
    EXPECT_EQ(std::get<DeliverResp>(frame->body).result, 9u);

    EXPECT_TRUE(std::holds_alternative<ActiveTestResp>(
        decodePacket(hex("00 00 00 0D 80 00 00 08 00 00 00 01 00"), Version::V2_0)->body));
    // Total_Length 13 matches the bytes given, which leaves command id 6 as the cause of the
    // error.
    EXPECT_EQ(decodePacket(hex("00 00 00 0D 00 00 00 06 00 00 00 01 00"), Version::V2_0).error.kind,
              DecodeError::UnknownCommand);
    // A known command, but the header says 14 bytes and 13 are there.
    EXPECT_EQ(decodePacket(hex("00 00 00 0E 80 00 00 08 00 00 00 01 00"), Version::V2_0).error.kind,
              DecodeError::Short);
    // Three bytes can't even hold Total_Length, let alone the 12-byte header, so this must fail
    // before any field is read.
    EXPECT_EQ(decodePacket(hex("00 00 00"), Version::V2_0).error.kind, DecodeError::Short);
}

} // namespace
