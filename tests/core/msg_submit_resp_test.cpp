// CMPP_SUBMIT_RESP handling, fed by a raw peer with hand-written packets.
#include "tests/core/MsgFixture.h"
#include "mt/MsgId.h"
#include "mt/Outbox.h"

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
    // The SUBMITs these answer, as the link holds them while they are in flight.
    for (quint32 seq : {0x80000001u, 8u, 9u, 10u, 11u})
        rig.core->link().inFlight().offer({seq, 0x00000004, QStringLiteral("row"), rig.core->link().nowMs()});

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

// Answers to no SUBMIT in flight on their connection: one of an earlier run's
// Sequence_Ids (rows left unanswered keep theirs), and a second answer to a
// SUBMIT answered already. Neither is recorded, counted or logged as "Submit
// OK": one line for the first, and one line for the rest of a burst.
TEST(SubmitResp, AnswersToNoSubmitInFlightAreDropped)
{
    coretest::LinkRig rig;
    ASSERT_TRUE(rig.startAndLogIn());
    StoreView db(rig.home.path());
    // Left by an earlier run: sent under Sequence_Id 5, never answered.
    db.exec(QStringLiteral("INSERT INTO CMPP2_Submit (ID, MT_SequenceID, MT_SendCount, MT_Date, "
                           "Dest_terminal_Id, Msg_Content) VALUES "
                           "(1, 5, 1, '2025-01-01 00:00:00', '13800000001', 'old'), "
                           "(2, 7, 1, '2025-01-01 00:00:00', '13800000002', 'now')"));
    rig.core->link().inFlight().offer({7, 0x00000004, QStringLiteral("2"), rig.core->link().nowMs()});
    const int before = messages(*rig.core).size();

    rig.peer.send(packet(0x80000004, 5, hex("32 A4 70 80 01 2C 02 01 00")) +   // not in flight
                  packet(0x80000004, 7, hex("11 22 33 44 55 66 77 88 00")) +   // in flight
                  packet(0x80000004, 7, hex("99 99 99 99 99 99 99 99 00")) +   // answered already
                  packet(0x80000004, 6, hex("00 00 00 00 00 00 00 00 09")) +   // rejection, not in flight
                  packet(0x80000004, 4, hex("00 00 00 00 00 00 00 00 08")));   // flow control, not in flight

    const QStringList expected{
        QStringLiteral("网关应答(Sequence_Id=5,Result=0)不对应任何待应答的提交(已超时、重复或属于另一连接),已忽略."),
        QStringLiteral("Submit OK,ID:") + mt::msgIdText(reinterpret_cast<const uchar *>(
                                                  hex("11 22 33 44 55 66 77 88").constData())),
    };
    ASSERT_TRUE(waitUntil([&] { return messages(*rig.core).size() >= before + 2; }))
        << messages(*rig.core).join(u'\n').toStdString();
    QTest::qWait(200); // nothing more comes of the other three
    EXPECT_EQ(messages(*rig.core).mid(before), expected);
    EXPECT_EQ(rig.core->submitCount(), 1);
    EXPECT_FALSE(rig.core->outbox().throttled());
    EXPECT_EQ(rig.core->counters().submitsAnswered(), 1u);
    EXPECT_EQ(rig.core->counters().submitAnswersByResult(), (QMap<quint32, quint64>{{0, 1}}));

    ASSERT_TRUE(rig.core->recorder()->drain(10000));
    EXPECT_TRUE(db.scalar(QStringLiteral("SELECT Msg_Id FROM CMPP2_Submit WHERE ID = 1")).isNull());
    EXPECT_EQ(db.scalar(QStringLiteral("SELECT Msg_Id FROM CMPP2_Submit WHERE ID = 2")).toLongLong(),
              qint64(0x8877665544332211LL));
    EXPECT_EQ(db.count(QStringLiteral("CMPP2_Submit_Error")), 0);

    // The burst's other answers: one line once the quiet period is over.
    ASSERT_TRUE(waitUntil([&] { return messages(*rig.core).size() >= before + 3; }, 20000));
    EXPECT_EQ(messages(*rig.core).at(before + 2), QStringLiteral("另有3个不对应待应答提交的网关应答已忽略."));
}
