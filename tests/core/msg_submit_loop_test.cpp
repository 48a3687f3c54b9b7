// The submit loop against the simulator and a SQLite store over real TCP.
#include <sys/resource.h>

#include <QElapsedTimer>
#include <QTimer>

#include "tests/core/MsgFixture.h"

using namespace msgtest;

namespace {

QList<QueuedRow> numberedRows(int n)
{
    QList<QueuedRow> rows;
    for (int i = 0; i < n; ++i) {
        QueuedRow r;
        r.dest = QStringLiteral("1380000000%1").arg(i);
        r.content = QStringLiteral("msg %1").arg(i);
        rows.append(r);
    }
    return rows;
}

qint64 processCpuMs()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
}

} // namespace

// With every kind of pause (none, one clock tick, a real delay) the queue goes
// out in its order under rising Sequence_Ids; each row is marked with the
// Sequence_Id that went out and gets the Msg_Id of its own answer, whichever
// of the two the recorder had to write first.
TEST(SubmitLoop, TenRowsInOrderEachAnswerFiledOnItsOwnRow)
{
    for (int delay : {-1, 0, 20}) {
        SCOPED_TRACE(delay);
        SimRig rig([delay](MsgIni &i) { i.delayTime = delay; });
        rig.db->queue(numberedRows(10));

        int answers = 0;
        QObject::connect(&rig.core->activityLog(), &ActivityLog::lineAdded, rig.core.get(),
                         [&](const QString &line) {
                             answers += line.contains(QStringLiteral("Submit OK,ID:"));
                         });

        ASSERT_TRUE(rig.startAndLogIn());
        ASSERT_TRUE(waitUntil([&] {
            return rig.db->count(QStringLiteral("CMPP2_Submit"),
                                 QStringLiteral("Msg_Id IS NOT NULL")) == 10;
        })) << rig.db->count(QStringLiteral("CMPP2_Submit"), QStringLiteral("Msg_Id IS NOT NULL"));

        const QList<ismg::SubmitRecord> sent = rig.sim.submits();
        ASSERT_EQ(sent.size(), 10);
        const QList<QVariantMap> rows = rig.db->rows(QStringLiteral(
            "SELECT q.ID, q.MT_SequenceID, q.MT_Status, s.Msg_Id FROM CMPP2_SendQueue q "
            "JOIN CMPP2_Submit s ON s.ID = q.ID ORDER BY q.ID"));
        ASSERT_EQ(rows.size(), 10);
        for (int i = 0; i < 10; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(sent[i].dest(), QByteArray("1380000000") + QByteArray::number(i));
            EXPECT_EQ(sent[i].text, QByteArray("msg ") + QByteArray::number(i));
            if (i > 0) {
                EXPECT_GT(sent[i].sequenceId, sent[i - 1].sequenceId);
            }
            EXPECT_EQ(rows[i]["MT_SequenceID"].toLongLong(), qint64(sent[i].sequenceId));
            EXPECT_GE(rows[i]["MT_Status"].toInt(), 1); // sent (1), or finished once answered (2)
            EXPECT_EQ(rows[i]["Msg_Id"].toLongLong(), littleEndian(sent[i].msgId));
        }
        EXPECT_EQ(answers, 10);
        EXPECT_EQ(rig.core->submitCount(), 10);
        EXPECT_EQ(rig.core->panelText(2), QStringLiteral("发送短信数 10 条"));
        EXPECT_TRUE(waitUntil([&] { return rig.core->loopTimerActive(); }));
    }
}

TEST(SubmitLoop, RejectedRowIsCopiedToTheErrorTableWithItsText)
{
    SimRig rig;
    rig.configure([](ismg::IsmgConfig &c) {
        c.resultEveryN = 2;
        c.resultValue = 9;
    });
    rig.db->queue(numberedRows(2));
    ASSERT_TRUE(rig.startAndLogIn());

    ASSERT_TRUE(waitUntil([&] { return rig.db->count(QStringLiteral("CMPP2_Submit_Error")) == 1; }));
    const QList<ismg::SubmitRecord> sent = rig.sim.submits();
    ASSERT_EQ(sent.size(), 2);
    const QVariantMap e = rig.db->rows(QStringLiteral(
        "SELECT MT_SequenceID, Dest_terminal_Id, Msg_Content, ErrorCode, ErrorInfo "
        "FROM CMPP2_Submit_Error")).value(0);
    EXPECT_EQ(e["MT_SequenceID"].toLongLong(), qint64(sent[1].sequenceId));
    EXPECT_EQ(e["Dest_terminal_Id"].toString(), QStringLiteral("13800000001"));
    EXPECT_EQ(e["Msg_Content"].toString(), QStringLiteral("msg 1"));
    EXPECT_EQ(e["ErrorCode"].toInt(), 9);
    EXPECT_EQ(e["ErrorInfo"].toString(), QStringLiteral("本网关不负责服务此计费号码"));
    EXPECT_EQ(rig.linesWith(QStringLiteral("发送短信失败，可能为:本网关不负责服务此计费号码,错误代码:9")), 1);
    EXPECT_EQ(rig.core->submitCount(), 1);
}

// The gateway drops the link right after the third SUBMIT and refuses the next
// login: three rows are marked, seven stay queued untouched. Once logins work
// again the reconnection sends exactly those seven.
TEST(SubmitLoop, LinkDroppedAfterThirdRowLeavesSevenQueuedForTheNextSession)
{
    SimRig rig([](MsgIni &i) {
        i.delayTime = 100;
        i.linkTestMs = 300;
    });
    rig.configure([](ismg::IsmgConfig &c) { c.closeOnLoginFail = true; });
    QObject::connect(&rig.sim, &ismg::IsmgGateway::submitReceived, &rig.sim,
                     [&](const ismg::SubmitRecord &) {
                         if (rig.sim.submits().size() != 3)
                             return;
                         rig.configure([](ismg::IsmgConfig &c) { c.forceStatus = 3; });
                         QTimer::singleShot(0, &rig.sim, [&] { rig.sim.dropConnections(); });
                     });
    rig.db->queue(numberedRows(10));
    ASSERT_TRUE(rig.startAndLogIn());

    ASSERT_TRUE(waitUntil([&] { return rig.sim.stats().loginsRefused >= 1; }));
    EXPECT_EQ(rig.sim.submits().size(), 3);
    EXPECT_EQ(rig.db->count(QStringLiteral("CMPP2_SendQueue"),
                            QStringLiteral("MT_Status IN (1, 2) AND MT_SequenceID IS NOT NULL")),
              3);
    EXPECT_EQ(rig.db->count(QStringLiteral("CMPP2_SendQueue"),
                            QStringLiteral("MT_Status = 0 AND MT_SequenceID IS NULL")),
              7);

    rig.configure([](ismg::IsmgConfig &c) { c.forceStatus = -1; });
    ASSERT_TRUE(waitUntil([&] { return rig.sim.submits().size() >= 10; }));
    ASSERT_TRUE(waitUntil([&] {
        return rig.db->count(QStringLiteral("CMPP2_SendQueue"), QStringLiteral("MT_Status IN (1, 2)")) == 10;
    }));
    QStringList dests;
    for (const ismg::SubmitRecord &r : rig.sim.submits())
        dests << QString::fromLatin1(r.dest());
    QStringList expected;
    for (int i = 0; i < 10; ++i)
        expected << QStringLiteral("1380000000%1").arg(i);
    EXPECT_EQ(dests, expected);
    EXPECT_EQ(rig.db->count(QStringLiteral("CMPP2_SendQueue"), QStringLiteral("MT_SendCount = 1")),
              10);
}

// Shut while a run pauses: the connection closes, the next row is never sent
// nor marked, and the loop's timer stays off after the run ends.
TEST(SubmitLoop, ShutDuringThePauseLeavesTheRestQueuedAndTheTimerOff)
{
    SimRig rig([](MsgIni &i) { i.delayTime = 1000; });
    QObject::connect(&rig.sim, &ismg::IsmgGateway::submitReceived, &rig.sim,
                     [&](const ismg::SubmitRecord &) {
                         QTimer::singleShot(0, rig.core.get(), [&] { rig.core->shut(); });
                     });
    rig.db->queue(numberedRows(3));
    ASSERT_TRUE(rig.startAndLogIn());

    ASSERT_TRUE(waitUntil([&] { return rig.sim.submits().size() == 1 && !rig.core->loggedIn(); }));
    EXPECT_FALSE(rig.core->loopTimerActive()); // Shut switched it off
    QTest::qWait(1500); // past the pause, when the run ends
    EXPECT_FALSE(rig.core->loopTimerActive());
    EXPECT_EQ(rig.sim.submits().size(), 1);
    EXPECT_EQ(rig.db->count(QStringLiteral("CMPP2_SendQueue"), QStringLiteral("MT_Status = 0")), 2);
    EXPECT_EQ(rig.db->count(QStringLiteral("CMPP2_SendQueue"),
                            QStringLiteral("MT_SequenceID IS NOT NULL")),
              1);
}

// Three rows of one long message reach the gateway as three UCS-2 segments
// behind headers with one reference number (LID 300 -> 300 % 127 = 0x2E). The
// third row is queued with Msg_Fmt 0 and still goes out as UCS-2, Msg_Fmt 8.
TEST(SubmitLoop, LongMessageOfThreeSegmentsGoesOutAsUcs2WithOneReference)
{
    SimRig rig;
    QList<QueuedRow> rows;
    const QStringList texts{QStringLiteral("第一段"), QStringLiteral("第二段"),
                            QStringLiteral("第三段")};
    for (int i = 0; i < 3; ++i) {
        QueuedRow r;
        r.tpUdhi = 1;
        r.lid = 300;
        r.pkTotal = 3;
        r.pkNumber = i + 1;
        r.msgFmt = i < 2 ? 8 : 0;
        r.content = texts[i];
        rows.append(r);
    }
    rig.db->queue(rows);
    ASSERT_TRUE(rig.startAndLogIn());
    ASSERT_TRUE(waitUntil([&] { return rig.sim.submits().size() == 3; }));

    const QByteArray expectedContent[3] = {
        hex("05 00 03 2E 03 01 7B 2C 4E 00 6B B5"),
        hex("05 00 03 2E 03 02 7B 2C 4E 8C 6B B5"),
        hex("05 00 03 2E 03 03 7B 2C 4E 09 6B B5"),
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const ismg::SubmitRecord &s = rig.sim.submits()[i];
        EXPECT_EQ(s.tpUdhi, 1);
        EXPECT_EQ(s.msgFmt, 8);
        EXPECT_EQ(s.pkTotal, 3);
        EXPECT_EQ(s.pkNumber, i + 1);
        EXPECT_EQ(s.msgLength, 12);
        EXPECT_EQ(s.content.toHex(' '), expectedContent[i].toHex(' '));
    }
}

// While a run paces its rows (DelayTime 300), the gateway's DELIVER is read and
// answered before the next row goes out, the rows are at least the pause apart,
// and the process does not burn CPU while it waits.
TEST(SubmitLoop, PauseIsATimerThatLetsOtherEventsThrough)
{
    SimRig rig([](MsgIni &i) { i.delayTime = 300; });
    QElapsedTimer clock;
    clock.start();
    QList<qint64> submitAt;
    qint64 deliverAnsweredAt = -1;
    QObject::connect(&rig.sim, &ismg::IsmgGateway::submitReceived, &rig.sim,
                     [&](const ismg::SubmitRecord &) {
                         submitAt << clock.elapsed();
                         if (submitAt.size() == 1)
                             rig.sim.sendMo(1, 0, ismg::MoCoding::Ascii, QStringLiteral("ping"));
                     });
    QObject::connect(&rig.sim, &ismg::IsmgGateway::deliverRespChecked, &rig.sim,
                     [&](quint32, int, bool, const QString &, qint64) {
                         deliverAnsweredAt = clock.elapsed();
                     });
    rig.db->queue(numberedRows(3));
    ASSERT_TRUE(rig.startAndLogIn());
    ASSERT_TRUE(waitUntil([&] { return submitAt.size() >= 1; }));
    const qint64 cpuBefore = processCpuMs();
    const qint64 wallBefore = clock.elapsed();
    ASSERT_TRUE(waitUntil([&] { return submitAt.size() == 3; }));
    const qint64 cpuUsed = processCpuMs() - cpuBefore;
    const qint64 wall = clock.elapsed() - wallBefore;

    ASSERT_GE(deliverAnsweredAt, 0);
    EXPECT_LT(deliverAnsweredAt, submitAt[1]);
    EXPECT_GE(submitAt[2] - submitAt[0], 2 * 300 - 20);
    // A busy pause would use about as much CPU time as wall time.
    EXPECT_LT(cpuUsed, wall / 2) << cpuUsed << " ms CPU in " << wall << " ms";
}

// A result set without LID serves rows that are not long-message segments; a
// segment row then fails the run on every tick, logged once with the reason,
// and stays queued; when the fetch works again one line says so and it goes out.
TEST(SubmitLoop, FailingRunsAreLoggedOnceAndTheRecoveryOnce)
{
    SimRig rig;
    rig.db->exec(QStringLiteral("CREATE TABLE TestTicks (n INTEGER)"));
    const QString withoutLid = QStringLiteral(
        "INSERT INTO TestTicks VALUES (1);"
        "SELECT ID, TP_udhi, Pk_total, Pk_number, Registered_Delivery, Msg_level, Service_Id, "
        "Fee_UserType, Fee_terminal_Id, TP_pId, Msg_Fmt, FeeType, FeeCode, ValId_Time, At_Time, "
        "Src_Id, Dest_terminal_Id, Msg_Content FROM CMPP2_SendQueue "
        "WHERE MT_BaseFetchFlag = :MT_BaseFetchFlag AND MT_Status = 0 ORDER BY ID");
    const QString original = rig.db->scalar(QStringLiteral(
        "SELECT body FROM CMPP2_Procedures WHERE name = 'CMPP2_GETMESSAGE'")).toString();
    ASSERT_FALSE(original.isEmpty());
    rig.db->setProcedure(QStringLiteral("CMPP2_GETMESSAGE"), withoutLid);

    rig.db->queue(numberedRows(1));
    ASSERT_TRUE(rig.startAndLogIn());
    ASSERT_TRUE(waitUntil([&] { return rig.sim.submits().size() == 1; }));

    QueuedRow segment;
    segment.tpUdhi = 1;
    segment.content = QStringLiteral("segment");
    rig.db->queue({segment});
    const qint64 ticks = rig.db->count(QStringLiteral("TestTicks"));
    ASSERT_TRUE(waitUntil([&] { return rig.db->count(QStringLiteral("TestTicks")) >= ticks + 4; }));
    EXPECT_EQ(rig.sim.submits().size(), 1);
    EXPECT_EQ(rig.db->count(QStringLiteral("CMPP2_SendQueue"), QStringLiteral("MT_Status = 0")), 1);
    EXPECT_EQ(rig.linesWith(QStringLiteral("短信发送队列处理失败:结果集缺少字段 LID")), 1);
    EXPECT_TRUE(rig.core->loopTimerActive());

    rig.db->setProcedure(QStringLiteral("CMPP2_GETMESSAGE"), original);
    ASSERT_TRUE(waitUntil([&] { return rig.sim.submits().size() == 2; }));
    ASSERT_TRUE(waitUntil([&] {
        return rig.linesWith(QStringLiteral("短信发送队列处理已恢复正常.")) == 1;
    }));
    EXPECT_EQ(rig.linesWith(QStringLiteral("短信发送队列处理失败")), 1);
    EXPECT_EQ(rig.sim.submits()[1].tpUdhi, 1);
}
