// CMPP_SUBMIT_RESP handling, fed by a raw peer with hand-written packets.
#include "tests/core/MsgFixture.h"

using namespace msgtest;
using coretest::packet;

// One read event with five answers: accepted (a Sequence_Id above 2^31),
// rejected with a known Result, rejected with a Result that has no text, a
// body of 5 bytes, and accepted with an all-zero Msg_Id. Lines, counter,
// panel, and what the recorder files in the store.
TEST(SubmitResp, LinesCounterAndRecordsOfEachAnswer)
{
    coretest::LinkRig rig;
    ASSERT_TRUE(rig.startAndLogIn());
    StoreView db(rig.home.path());
    db.exec(QStringLiteral("INSERT INTO CMPP2_Submit (ID, MT_SequenceID, MT_SendCount, MT_Date, "
                           "Dest_terminal_Id, Msg_Content) VALUES "
                           "(1, 2147483649, 1, '2025-01-01 00:00:00', '13800000001', 'accepted'), "
                           "(2, 8, 1, '2025-01-01 00:00:00', '13900000000', 'rejected')"));
    const int before = messages(*rig.core).size();

    rig.peer.send(packet(0x80000004, 0x80000001, hex("32 A4 70 80 01 2C 02 01 00")) +
                  packet(0x80000004, 8, hex("00 00 00 00 00 00 00 00 09")) +
                  packet(0x80000004, 9, hex("00 00 00 00 00 00 00 00 C8")) +
                  packet(0x80000004, 10, hex("01 02 03 04 05")) +
                  packet(0x80000004, 11, hex("00 00 00 00 00 00 00 00 00")));

    const QStringList expected{
        QStringLiteral("Submit OK,ID:03.05.09.07.02.300.513"),
        QStringLiteral("发送短信失败，可能为:本网关不负责服务此计费号码,错误代码:9"),
        QStringLiteral("发送短信失败，可能为:,错误代码:200"),
        QStringLiteral("Submit OK,ID:00.00.00.00.00.0.0"),
    };
    ASSERT_TRUE(waitUntil([&] { return messages(*rig.core).size() >= before + 4; }))
        << messages(*rig.core).join(u'\n').toStdString();
    EXPECT_EQ(messages(*rig.core).mid(before), expected);
    EXPECT_EQ(rig.core->submitCount(), 2);
    EXPECT_EQ(rig.core->panelText(2), QStringLiteral("发送短信数 2 条"));

    ASSERT_TRUE(rig.core->recorder()->drain(10000));
    // Little-endian: the first byte received (0x32) is the least significant.
    EXPECT_EQ(db.scalar(QStringLiteral("SELECT Msg_Id FROM CMPP2_Submit WHERE ID = 1")).toLongLong(),
              qint64(0x01022C018070A432LL));
    const QList<QVariantMap> errors = db.rows(QStringLiteral(
        "SELECT MT_SequenceID, Dest_terminal_Id, ErrorCode, ErrorInfo FROM CMPP2_Submit_Error"));
    ASSERT_EQ(errors.size(), 1); // Result 200 names a Sequence_Id with no submission: nothing
    EXPECT_EQ(errors[0]["MT_SequenceID"].toLongLong(), 8);
    EXPECT_EQ(errors[0]["Dest_terminal_Id"].toString(), QStringLiteral("13900000000"));
    EXPECT_EQ(errors[0]["ErrorCode"].toInt(), 9);
    EXPECT_EQ(errors[0]["ErrorInfo"].toString(), QStringLiteral("本网关不负责服务此计费号码"));
}
