// CMPP_DELIVER handling, fed by a raw peer with hand-written packets: the log
// lines, counters, records and the literal DELIVER_RESP bytes.
#include "tests/core/MsgFixture.h"

using namespace msgtest;
using coretest::packet;

namespace {

// A text cut or padded with zero bytes to its field width.
QByteArray field(const QByteArray &text, int width)
{
    // The cut and the padding exclude each other: qMin keeps the zero count from going negative.
    // "1065800" in 21 bytes becomes 7 characters and 14 zeros, while a text already at its width
    // gets none.
    return text.left(width) + QByteArray(width - qMin(width, int(text.size())), '\0');
}

// The 65-byte fixed part of a DELIVER body.
QByteArray fixedPart(const char *msgIdHex, quint8 msgFmt, const QByteArray &src,
                     quint8 registeredDelivery, quint8 msgLength)
{
    // The widths add up as 8 + 21 + 10 + 2 + 1 + 21 + 1 + 1 = 65. msgLength is written as given
    // and never checked against the content appended later, which lets a test announce more bytes
    // than it sends.
    return hex(msgIdHex) + field("1065800", 21) + field("MO", 10) + hex("00 00") +
           QByteArray(1, char(msgFmt)) + field(src, 21) + QByteArray(1, char(registeredDelivery)) +
           QByteArray(1, char(msgLength));
}

const QByteArray reserved(8, '\0');

} // namespace

// Five DELIVERs and a link test in one write: a UCS-2 message, a status
// report, a fixed part of 30 bytes, a message whose content is 10 of its 20
// bytes, and Registered_Delivery 2. Each gets exactly one 21-byte answer with
// its own Sequence_Id and Msg_Id bytes, and the packet behind it is still read.
TEST(DeliverHandling, LinesRecordsAndOneLiteralReplyEach)
{
    coretest::LinkRig rig;
    ASSERT_TRUE(rig.startAndLogIn());
    StoreView db(rig.home.path());
    // Login has already logged lines, so only those from this index on belong to the packets sent
    // below.
    const int before = messages(*rig.core).size();
    // Drops what the peer received during login, so that the count of 6 below means five DELIVER
    // answers and one link test answer.
    rig.peer.received.clear();

    // The field widths 8 + 7 + 10 + 10 + 21 + 4 give the 60 bytes that the second packet announces
    // as its Msg_Length.
    const QByteArray report = hex("32 A4 70 80 01 2C 02 01") + field("DELIVRD", 7) +
                              field("2501011200", 10) + field("2501011201", 10) +
                              field("13900000000", 21) + hex("01 00 00 00");
    ASSERT_EQ(report.size(), 60);
    rig.peer.send(
        packet(0x00000005, 0x101,
               fixedPart("01 02 03 04 05 06 07 08", 8, "13800138000", 0, 8) +
                   hex("00 48 00 69 00 0D 00 0A") + reserved) +
        packet(0x00000005, 0x102,
               fixedPart("A1 A2 A3 A4 A5 A6 A7 A8", 0, "13900000000", 1, 60) + report + reserved) +
        packet(0x00000005, 0x103, hex("11 22 33 44 55 66 77 88") + QByteArray(22, '\0')) +
        packet(0x00000005, 0x104,
               fixedPart("B1 B2 B3 B4 B5 B6 B7 B8", 15, "13800138000", 0, 20) + "abcdefghij") +
        packet(0x00000005, 0x105,
               fixedPart("C1 C2 C3 C4 C5 C6 C7 C8", 15, "13800138000", 2, 4) + "abcd" + reserved) +
        packet(0x00000008, 0x106));

    // Waits for the total only, because the link test's answer may overtake the DELIVERs' answers;
    // the two kinds are then compared separately.
    ASSERT_TRUE(waitUntil([&] { return rig.peer.received.size() >= 6; }));
    // The link test is answered at once; the DELIVERs once their records are saved.
    QStringList replies;
    for (const coretest::Received &r : rig.peer.packetsOf(0x80000005))
        replies << coretest::spacedHex(r.bytes);
    // 0x15 is 21: a 12-byte header, the 8 Msg_Id bytes in the order they arrived, and Result 0.
    // The list also fixes the order of the answers. Even the 30-byte body holds a whole Msg_Id to
    // send back.
    EXPECT_EQ(replies, (QStringList{
                           "00 00 00 15 80 00 00 05 00 00 01 01 01 02 03 04 05 06 07 08 00",
                           "00 00 00 15 80 00 00 05 00 00 01 02 A1 A2 A3 A4 A5 A6 A7 A8 00",
                           "00 00 00 15 80 00 00 05 00 00 01 03 11 22 33 44 55 66 77 88 00",
                           "00 00 00 15 80 00 00 05 00 00 01 04 B1 B2 B3 B4 B5 B6 B7 B8 00",
                           "00 00 00 15 80 00 00 05 00 00 01 05 C1 C2 C3 C4 C5 C6 C7 C8 00",
                       }));
    const QList<coretest::Received> testResps = rig.peer.packetsOf(0x80000008);
    ASSERT_EQ(testResps.size(), 1);
    EXPECT_EQ(coretest::spacedHex(testResps[0].bytes), QStringLiteral("00 00 00 0D 80 00 00 08 00 00 01 06 00"));
    EXPECT_EQ(rig.peer.received.size(), 6);

    // The number in braces is the announced Msg_Length, so the fourth packet logs 20 although only
    // 10 content bytes came.
    EXPECT_EQ(messages(*rig.core).mid(before), (QStringList{
                                                   QStringLiteral("收到{13800138000}短信{8}."),
                                                   QStringLiteral("收到{13900000000}状态报告:DELIVRD"),
                                                   QStringLiteral("接收短信包失败."),
                                                   QStringLiteral("收到{13800138000}短信{20}."),
                                                   QStringLiteral("收到{13800138000}Registered_Delivery为2的包,已应答,未保存."),
                                               }));
    // Only the first and fourth packets count as messages; the short one and the one with
    // Registered_Delivery 2 raise neither counter.
    EXPECT_EQ(rig.core->deliverCount(), 2);
    EXPECT_EQ(rig.core->reportCount(), 1);
    EXPECT_EQ(rig.core->panelText(3), QStringLiteral("收到短信 2 条"));
    EXPECT_EQ(rig.core->panelText(4), QStringLiteral("状态报告 1 条"));

    // The tables are read only after the recorder has drained, so the queries cannot run ahead of
    // its writes.
    ASSERT_TRUE(rig.core->recorder()->drain(10000));
    const QList<QVariantMap> mo = db.rows(QStringLiteral(
        "SELECT Msg_Id, Dest_Id, Service_Id, Msg_Fmt, Src_terminal_Id, Registered_Delivery, "
        "Msg_Length, Msg_Content FROM CMPP2_Deliver ORDER BY ID"));
    ASSERT_EQ(mo.size(), 2);
    // The wire bytes 01 to 08 are read with the lowest byte first, so the last one, 08, becomes
    // the highest.
    EXPECT_EQ(mo[0]["Msg_Id"].toLongLong(), qint64(0x0807060504030201LL));
    EXPECT_EQ(mo[0]["Dest_Id"].toString(), QStringLiteral("1065800"));
    EXPECT_EQ(mo[0]["Service_Id"].toString(), QStringLiteral("MO"));
    EXPECT_EQ(mo[0]["Msg_Fmt"].toInt(), 8);
    EXPECT_EQ(mo[0]["Src_terminal_Id"].toString(), QStringLiteral("13800138000"));
    EXPECT_EQ(mo[0]["Registered_Delivery"].toInt(), 0);
    EXPECT_EQ(mo[0]["Msg_Length"].toInt(), 8);
    // The content is "Hi" followed by CR and LF in UCS-2; the stored text lacks that line break,
    // while Msg_Length stays 8.
    EXPECT_EQ(mo[0]["Msg_Content"].toString(), QStringLiteral("Hi"));
    // The highest byte is B8, so the value is negative as a signed 64-bit number; the cast
    // compares the same bits.
    EXPECT_EQ(mo[1]["Msg_Id"].toLongLong(), qint64(0xB8B7B6B5B4B3B2B1ULL));
    EXPECT_EQ(mo[1]["Msg_Length"].toInt(), 20);
    EXPECT_EQ(mo[1]["Msg_Content"].toString(), QStringLiteral("abcdefghij"));

    const QList<QVariantMap> reports = db.rows(QStringLiteral(
        "SELECT Msg_Id, Src_terminal_Id, Registered_Delivery, Msg_Length, MT_Msg_Id, Stat, "
        "Submit_time, Done_time, Dest_terminal_Id, SMSC_sequence FROM CMPP2_Report"));
    ASSERT_EQ(reports.size(), 1);
    const QVariantMap &r = reports[0];
    EXPECT_EQ(r["Msg_Id"].toLongLong(), qint64(0xA8A7A6A5A4A3A2A1ULL));
    EXPECT_EQ(r["Src_terminal_Id"].toString(), QStringLiteral("13900000000"));
    EXPECT_EQ(r["Registered_Delivery"].toInt(), 1);
    EXPECT_EQ(r["Msg_Length"].toInt(), 60);
    // This comes from the first 8 bytes of the report content, 32 A4 70 80 01 2C 02 01, again
    // lowest byte first, whereas Msg_Id above is the DELIVER's own.
    EXPECT_EQ(r["MT_Msg_Id"].toLongLong(), qint64(0x01022C018070A432LL));
    EXPECT_EQ(r["Stat"].toString(), QStringLiteral("DELIVRD"));
    EXPECT_EQ(r["Submit_time"].toString(), QStringLiteral("2501011200"));
    EXPECT_EQ(r["Done_time"].toString(), QStringLiteral("2501011201"));
    EXPECT_EQ(r["Dest_terminal_Id"].toString(), QStringLiteral("13900000000"));
    // The bytes 01 00 00 00 give 1 only when read lowest byte first; the other order would give
    // 16777216.
    EXPECT_EQ(r["SMSC_sequence"].toLongLong(), 1);
}
