// The outbound engine against the simulator and a SQLite store: the window,
// expiry of unanswered SUBMITs, flow control, MaxRate, a graceful Shut, rows
// given up after three unanswered sends, a store whose write lock is held by
// another program, two programs on one directory, and a peer that stops
// reading.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTcpServer>

#include "mt/Outbox.h"
#include "tests/core/MsgFixture.h"

using namespace msgtest;

namespace {
int sentTo(const ismg::IsmgGateway &sim, const QByteArray &dest)
{
    int n = 0;
    for (const ismg::SubmitRecord &r : sim.submits())
        n += r.dest() == dest;
    return n;
}

// Most SUBMITs in any window of `windowMs` (received within [t, t + windowMs)).
int mostIn(const ismg::IsmgGateway &sim, const QDateTime &base, qint64 windowMs)
{
    QList<qint64> t;
    for (const ismg::SubmitRecord &r : sim.submits())
        t.append(base.msecsTo(r.receivedAt));
    std::sort(t.begin(), t.end());
    int most = 0;
    qsizetype first = 0;
    for (qsizetype i = 0; i < t.size(); ++i) {
        while (t[i] - t[first] >= windowMs)
            ++first;
        most = std::max(most, int(i - first + 1));
    }
    return most;
}

int refusedForFlow(const ismg::IsmgGateway &sim)
{
    int n = 0;
    for (const ismg::SubmitRecord &r : sim.submits())
        n += r.result == 8;
    return n;
}

// The simulator's receive times on a monotonic clock of the test's own.
QDateTime steadyClock(ismg::IsmgGateway &sim)
{
    const QDateTime base = QDateTime::currentDateTime();
    QElapsedTimer mono;
    mono.start();
    sim.setClock([base, mono] { return base.addMSecs(mono.elapsed()); });
    return base;
}
} // namespace

// Window 16: the 17th SUBMIT waits for an answer; answers let the rest out.
TEST(OutboundEngine, WindowHoldsTheSeventeenthUntilAnAnswer)
{
    SimRig rig([](MsgIni &i) { i.delayTime = -1; });
    rig.configure([](ismg::IsmgConfig &c) { c.noSubmitResp = true; });
    mt::OutboxSettings s = rig.core->outbox().settings();
    s.answerTimeoutMs = 1500; // the first 16 are never answered: they free their slots then
    rig.core->outbox().setSettings(s);
    rig.db->queue(handsetRows(40));
    ASSERT_TRUE(rig.startAndLogIn());
    ASSERT_TRUE(waitUntil([&] { return rig.sim.submits().size() >= 16; }));
    QTest::qWait(500); // time enough for a 17th, were it allowed
    EXPECT_EQ(rig.sim.submits().size(), 16);
    EXPECT_EQ(rig.core->outbox().inFlight(), 16);

    rig.configure([](ismg::IsmgConfig &c) { c.noSubmitResp = false; });
    ASSERT_TRUE(waitUntil([&] {
        return rig.db->count(QStringLiteral("CMPP2_Submit"), QStringLiteral("Msg_Id IS NOT NULL")) == 24;
    })) << rig.log();
    EXPECT_EQ(rig.sim.submits().size(), 40); // the first 16 stay unanswered, the rest went out
}

// An entry unanswered past the answer time frees its slot, with one line for
// the burst; the row itself is left to the resend rule.
TEST(OutboundEngine, UnansweredSubmitsExpireAndFreeTheirSlots)
{
    SimRig rig([](MsgIni &i) {
        i.delayTime = -1;
        i.extra = QStringLiteral("Window=2\r\n");
    });
    rig.configure([](ismg::IsmgConfig &c) { c.noSubmitResp = true; });
    mt::OutboxSettings s = rig.core->outbox().settings();
    s.answerTimeoutMs = 300; // 60 s in service
    rig.core->outbox().setSettings(s);
    rig.db->queue(handsetRows(4));
    ASSERT_TRUE(rig.startAndLogIn());
    ASSERT_TRUE(waitUntil([&] { return rig.sim.submits().size() == 2; }));
    ASSERT_TRUE(waitUntil([&] { return rig.sim.submits().size() == 4; }, 5000)) << rig.log();
    EXPECT_GE(rig.linesWith(QStringLiteral("2条短信提交后0秒未获网关应答,已释放发送窗口.")), 1) << rig.log();
    // Each row once: the resend rule waits 60 s of the database's clock.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(sentTo(rig.sim, QByteArray("139") + QByteArray::number(i).rightJustified(8, '0')), 1);
}

// Result 8 slows us down and puts the row back; in the end every row is
// accepted and none is filed as an error.
TEST(OutboundEngine, FlowControlPausesAndRequeuesUntilAllAreAccepted)
{
    SimRig rig([](MsgIni &i) { i.delayTime = -1; });
    rig.configure([](ismg::IsmgConfig &c) { c.flowLimitPerSecond = 10; });
    rig.db->queue(handsetRows(30));
    ASSERT_TRUE(rig.startAndLogIn());
    ASSERT_TRUE(waitUntil([&] {
        return rig.db->count(QStringLiteral("CMPP2_Submit"), QStringLiteral("Msg_Id IS NOT NULL")) == 30;
    }, 60000)) << rig.log();
    EXPECT_EQ(rig.db->count(QStringLiteral("CMPP2_Submit_Error")), 0);
    EXPECT_GE(rig.linesWith(QStringLiteral("网关要求流量控制,放慢发送.")), 1);
    EXPECT_GT(rig.sim.submits().size(), 30); // refused ones went out again
    EXPECT_GE(rig.core->outbox().throttleEpisodes(), 1);
}

// A gateway that refuses every SUBMIT past 100 in a second, and MaxRate=100:
// the SUBMITs are spread over each second, none is refused, and no second,
// wherever it starts (the first one included), holds more than 100.
TEST(OutboundEngine, MaxRateKeepsEverySecondWithinTheGatewaysLimit)
{
    SimRig rig([](MsgIni &i) {
        i.delayTime = -1;
        i.extra = QStringLiteral("MaxRate=100\r\n");
    });
    const QDateTime base = steadyClock(rig.sim);
    rig.configure([](ismg::IsmgConfig &c) { c.flowLimitPerSecond = 100; });
    rig.db->queue(handsetRows(350));
    ASSERT_TRUE(rig.startAndLogIn());
    ASSERT_TRUE(waitUntil([&] {
        return rig.db->count(QStringLiteral("CMPP2_Submit"), QStringLiteral("Msg_Id IS NOT NULL")) == 350;
    }, 60000)) << rig.log();
    EXPECT_EQ(refusedForFlow(rig.sim), 0);
    EXPECT_EQ(rig.sim.submits().size(), 350);
    EXPECT_EQ(rig.linesWith(QStringLiteral("网关要求流量控制")), 0) << rig.log();
    EXPECT_LE(mostIn(rig.sim, base, 1000), 100);
    // Evenly: a tenth of a second holds about a tenth (a few more for the
    // pacing's slack and the simulator's reading in batches).
    EXPECT_LE(mostIn(rig.sim, base, 100), 20);
}

// A gateway that takes 10 a second from a sender that does not pace itself:
// refusals come back every second, and the log tells of one episode, a line
// when it starts and one with the refusals counted once it has been quiet.
TEST(OutboundEngine, FlappingFlowControlIsOneEpisodeInTheLog)
{
    SimRig rig([](MsgIni &i) { i.delayTime = -1; });
    mt::OutboxSettings s = rig.core->outbox().settings();
    s.flowQuietMs = 3000; // 10 s in service
    rig.core->outbox().setSettings(s);
    rig.configure([](ismg::IsmgConfig &c) { c.flowLimitPerSecond = 10; });
    rig.db->queue(handsetRows(60));
    ASSERT_TRUE(rig.startAndLogIn());
    ASSERT_TRUE(waitUntil([&] {
        return rig.db->count(QStringLiteral("CMPP2_Submit"), QStringLiteral("Msg_Id IS NOT NULL")) == 60;
    }, 60000)) << rig.log();
    const int refused = refusedForFlow(rig.sim);
    EXPECT_GE(refused, 10); // several seconds of refusals
    ASSERT_TRUE(waitUntil([&] { return rig.linesWith(QStringLiteral("网关流量控制已解除")) > 0; }, 20000))
            << rig.log();
    EXPECT_EQ(rig.linesWith(QStringLiteral("网关要求流量控制,放慢发送.")), 1) << rig.log();
    EXPECT_EQ(rig.linesWith(QStringLiteral("网关流量控制已解除,恢复正常发送.期间被拒绝%1条.").arg(refused)), 1)
            << rig.log();
    EXPECT_EQ(rig.core->outbox().throttleEpisodes(), 1);
    EXPECT_FALSE(rig.core->outbox().throttled());
}

// MaxRate caps SUBMITs per second on top of everything else.
TEST(OutboundEngine, MaxRateCapsTheSendingRate)
{
    SimRig rig([](MsgIni &i) {
        i.delayTime = -1;
        i.extra = QStringLiteral("MaxRate=20\r\n");
    });
    rig.db->queue(handsetRows(50));
    ASSERT_TRUE(rig.startAndLogIn());
    QElapsedTimer t;
    t.start();
    ASSERT_TRUE(waitUntil([&] { return rig.sim.submits().size() == 50; }, 20000));
    // One every 50 ms (a few at once at the start): 50 take over 2 s.
    EXPECT_GE(t.elapsed(), 2000);
}

// Shut with answers in flight: they are all recorded, and nothing goes out
// again at the next start.
TEST(OutboundEngine, ShutWaitsForAnswersInFlight)
{
    SimRig rig([](MsgIni &i) { i.delayTime = -1; });
    rig.configure([](ismg::IsmgConfig &c) { c.respDelayMs = 600; });
    rig.db->queue(handsetRows(5));
    ASSERT_TRUE(rig.startAndLogIn());
    ASSERT_TRUE(waitUntil([&] { return rig.sim.submits().size() == 5; }));
    ASSERT_TRUE(coretest::shutAndWait(*rig.core));
    EXPECT_EQ(rig.db->count(QStringLiteral("CMPP2_Submit"), QStringLiteral("Msg_Id IS NOT NULL")), 5)
            << rig.log();
    EXPECT_GE(rig.sim.stats().terminatesReceived, 1u);

    rig.db->countFetches();
    ASSERT_TRUE(rig.startAndLogIn());
    const qint64 fetched = rig.db->fetches();
    ASSERT_TRUE(waitUntil([&] { return rig.db->fetches() >= fetched + 5; })) << rig.log();
    EXPECT_EQ(rig.sim.submits().size(), 5);
}

// A gateway that never answers: three sends each (the database's clock moved
// past the 60 s rule between them), then an error row of our own.
TEST(OutboundEngine, RowsNeverAnsweredEndAsErrorsAfterThreeSends)
{
    SimRig rig([](MsgIni &i) { i.delayTime = -1; });
    rig.configure([](ismg::IsmgConfig &c) { c.noSubmitResp = true; });
    mt::OutboxSettings s = rig.core->outbox().settings();
    s.answerTimeoutMs = 200;
    rig.core->outbox().setSettings(s);
    rig.db->queue(handsetRows(2));
    ASSERT_TRUE(rig.startAndLogIn());
    for (int round = 1; round <= 3; ++round) {
        ASSERT_TRUE(waitUntil([&] { return int(rig.sim.submits().size()) == 2 * round; })) << round;
        ASSERT_TRUE(waitUntil([&] {
            return rig.db->count(QStringLiteral("CMPP2_Submit"),
                                 QStringLiteral("MT_SendCount = %1").arg(round)) == 2;
        }));
        rig.db->exec(QStringLiteral("UPDATE CMPP2_Clock SET ShiftSeconds = ShiftSeconds + 61"));
    }
    ASSERT_TRUE(waitUntil([&] { return rig.db->count(QStringLiteral("CMPP2_Submit_Error")) == 2; }))
            << rig.log();
    EXPECT_EQ(rig.db->count(QStringLiteral("CMPP2_Submit_Error"), QStringLiteral("ErrorCode = -1")), 2);
    EXPECT_EQ(rig.sim.submits().size(), 6);
    // The line follows the procedure's answer back from the store thread.
    EXPECT_TRUE(waitUntil([&] {
        return rig.linesWith(QStringLiteral("2条短信发送3次均无应答,已转入发送失败表.")) == 1;
    })) << rig.log();
}

// The database refuses the marks for a while (a lock held by another
// program, a server away): the rows go out once, their marks wait in the
// journal, and nothing is fetched and sent again meanwhile; once the marks
// can be written they are, and the answers land on their rows.
TEST(OutboundEngine, MarksHeldWhileTheDatabaseRefusesThemSendEachRowOnce)
{
    SimRig rig([](MsgIni &i) { i.delayTime = -1; });
    const QString body = rig.db->scalar(QStringLiteral(
            "SELECT body FROM CMPP2_Procedures WHERE name = 'CMPP2_UPDATESUBMIT'")).toString();
    const QString batchBody = rig.db->scalar(QStringLiteral(
            "SELECT body FROM CMPP2_Procedures WHERE name = 'CMPP2_UPDATESUBMIT_BATCH'")).toString();
    rig.db->setProcedure(QStringLiteral("CMPP2_UPDATESUBMIT"),
                         QStringLiteral("SELECT * FROM CMPP2_NoSuchTable WHERE :SubmitID = :MT_SequenceID"));
    rig.db->setProcedure(QStringLiteral("CMPP2_UPDATESUBMIT_BATCH"),
                         QStringLiteral("SELECT * FROM CMPP2_NoSuchTable WHERE :Rows IS NULL"));
    rig.db->queue(handsetRows(20));
    rig.db->countFetches();
    ASSERT_TRUE(rig.startAndLogIn());
    ASSERT_TRUE(waitUntil([&] { return rig.sim.submits().size() == 20; }));
    // Many fetch periods (LoopTime 50 ms) with the marks held up: the marks
    // are tried again and again, and no row goes out twice.
    qint64 fetched = rig.db->fetches();
    const quint64 retried = rig.core->recordingRetries();
    ASSERT_TRUE(waitUntil([&] {
        return rig.db->fetches() >= fetched + 10 && rig.core->recordingRetries() >= retried + 3;
    }, 30000)) << rig.log();
    EXPECT_EQ(rig.sim.submits().size(), 20);
    EXPECT_EQ(rig.db->count(QStringLiteral("CMPP2_Submit")), 0);

    rig.db->setProcedure(QStringLiteral("CMPP2_UPDATESUBMIT"), body);
    rig.db->setProcedure(QStringLiteral("CMPP2_UPDATESUBMIT_BATCH"), batchBody);
    ASSERT_TRUE(waitUntil([&] {
        return rig.db->count(QStringLiteral("CMPP2_Submit"), QStringLiteral("Msg_Id IS NOT NULL")) == 20;
    }, 30000)) << rig.log();
    fetched = rig.db->fetches();
    ASSERT_TRUE(waitUntil([&] { return rig.db->fetches() >= fetched + 5; })) << rig.log();
    EXPECT_EQ(rig.sim.submits().size(), 20);
}

// A backlog larger than a page while the marks cannot be written: the first
// page goes out, and the next is not read until those rows' marks land (the
// fetch would only read them again), then the rest goes out, each row once.
TEST(OutboundEngine, NextPageWaitsForTheMarksOfTheLast)
{
    SimRig rig([](MsgIni &i) { i.delayTime = -1; });
    const QString body = rig.db->scalar(QStringLiteral(
            "SELECT body FROM CMPP2_Procedures WHERE name = 'CMPP2_UPDATESUBMIT'")).toString();
    const QString batchBody = rig.db->scalar(QStringLiteral(
            "SELECT body FROM CMPP2_Procedures WHERE name = 'CMPP2_UPDATESUBMIT_BATCH'")).toString();
    rig.db->setProcedure(QStringLiteral("CMPP2_UPDATESUBMIT"),
                         QStringLiteral("SELECT * FROM CMPP2_NoSuchTable WHERE :SubmitID = :MT_SequenceID"));
    rig.db->setProcedure(QStringLiteral("CMPP2_UPDATESUBMIT_BATCH"),
                         QStringLiteral("SELECT * FROM CMPP2_NoSuchTable WHERE :Rows IS NULL"));
    rig.db->queue(handsetRows(1300));
    ASSERT_TRUE(rig.startAndLogIn());
    ASSERT_TRUE(waitUntil([&] { return rig.sim.submits().size() == 1000; }, 20000));
    // Every refused mark tried twice more meanwhile: the page is still not read.
    const quint64 retried = rig.core->recordingRetries();
    ASSERT_TRUE(waitUntil([&] { return rig.core->recordingRetries() >= retried + 2000; }, 30000)) << rig.log();
    EXPECT_EQ(rig.sim.submits().size(), 1000);
    EXPECT_EQ(rig.core->outbox().rowsFetched(), 1000);

    rig.db->setProcedure(QStringLiteral("CMPP2_UPDATESUBMIT"), body);
    rig.db->setProcedure(QStringLiteral("CMPP2_UPDATESUBMIT_BATCH"), batchBody);
    ASSERT_TRUE(waitUntil([&] {
        return rig.db->count(QStringLiteral("CMPP2_Submit"), QStringLiteral("Msg_Id IS NOT NULL")) == 1300;
    }, 60000)) << rig.log();
    EXPECT_EQ(rig.sim.submits().size(), 1300);
    EXPECT_EQ(rig.core->outbox().rowsFetched(), 1300);
}

// Two programs on one directory: the second does not start.
TEST(OutboundEngine, SecondProgramOnTheSameDirectoryDoesNotStart)
{
    SimRig rig;
    ASSERT_TRUE(rig.startAndLogIn());
    Controller second(rig.home.path());
    QSignalSpy aborted(&second, &Controller::startAborted);
    second.start();
    EXPECT_EQ(aborted.count(), 1);
    const QStringList lines = coretest::messages(second);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.last().startsWith(QStringLiteral("程序目录已被另一个cmpp2sp使用(pid ")))
            << lines.last().toStdString();
    EXPECT_FALSE(second.link().isConnected());
}

// A peer that stops reading: our write buffer stops at its bound and the
// link ends when it does not drain.
TEST(OutboundEngine, PeerThatStopsReadingEndsTheLink)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QTcpSocket *peer = nullptr;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        peer = server.nextPendingConnection();
        peer->setReadBufferSize(1); // reads nothing more: the kernel's buffers fill, then ours
    });
    gateway::GatewayLink link([&] { return std::pair<QString, int>(QStringLiteral("127.0.0.1"), server.serverPort()); },
                              [] { return QDateTime::currentDateTime(); });
    gateway::LinkSettings s;
    s.writeStallMs = 500;
    link.setSettings(s);
    QList<gateway::LinkEvent> errors;
    QObject::connect(&link, &gateway::GatewayLink::stateChanged,
                     [&](gateway::State, gateway::LinkEvent e) { errors.append(e); });
    bool opened = false;
    link.open([&](bool ok) { opened = ok; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return opened; }, 5000));

    const QByteArray body(300, 'x');
    int sent = 0;
    while (link.canWrite() && sent < 200000) {
        QString key;
        quint32 seq = 0;
        if (!link.sendSubmit(body, key, &seq))
            break;
        ++sent;
    }
    EXPECT_FALSE(link.canWrite());
    EXPECT_LE(link.socket()->bytesToWrite(), gateway::GatewayLink::MaxBufferedBytes + 400);
    quint32 seq = 0;
    EXPECT_FALSE(link.sendSubmit(body, QString(), &seq)); // refused, not buffered
    ASSERT_TRUE(QTest::qWaitFor([&] { return errors.contains(gateway::LinkEvent::WriteStalled); }, 5000));
    EXPECT_EQ(link.state(), gateway::State::Down);
}
