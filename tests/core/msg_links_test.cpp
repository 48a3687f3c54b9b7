// Several links to one gateway in one instance (Connections=N): one outbox
// feeds them all, one Sequence_Id counter numbers them, each link logs in,
// reconnects and logs out on its own, and the network panel counts them.
#include <gtest/gtest.h>

#include <QHash>
#include <QSet>

#include "mt/Outbox.h"
#include "tests/core/MsgFixture.h"
#include "tests/core/StoreBackend.h"

using namespace msgtest;

namespace {

// SUBMITs the simulator received per handset number.
QHash<QByteArray, int> sendsPerDest(const ismg::IsmgGateway &sim)
{
    QHash<QByteArray, int> n;
    for (const ismg::SubmitRecord &r : sim.submits())
        ++n[r.dest()];
    return n;
}

QHash<int, int> submitsPerConnection(const ismg::IsmgGateway &sim)
{
    QHash<int, int> n;
    for (const ismg::SubmitRecord &r : sim.submits())
        ++n[r.sessionId];
    return n;
}

QString connections(int n) { return QStringLiteral("Connections=%1\r\n").arg(n); }

bool bothLinksUp(SimRig &rig)
{
    return waitUntil([&] { return rig.sim.loggedInCount() == 2 && rig.core->link(1).isUp(); }, 10000);
}
} // namespace

class TwoLinks : public OnEachStore {};

// 10,000 rows over two links: each reaches the gateway exactly once, is
// marked and gets the Msg_Id the gateway gave it (so no answer landed on
// another row), and both links carried a fair share.
TEST_P(TwoLinks, SendTenThousandRowsEachExactlyOnce)
{
    constexpr int N = 10000;
    SimRig rig(onThisStore([](MsgIni &i) {
        i.delayTime = -1;
        i.extra = connections(2);
    }));
    rig.db->queue(handsetRows(N));
    ASSERT_TRUE(rig.startAndLogIn()) << rig.log();
    ASSERT_TRUE(waitUntil([&] {
        return rig.db->count(QStringLiteral("CMPP2_Submit"), QStringLiteral("Msg_Id IS NOT NULL")) == N;
    }, 180000)) << rig.db->count(QStringLiteral("CMPP2_Submit"), QStringLiteral("Msg_Id IS NOT NULL"));

    ASSERT_EQ(rig.sim.submits().size(), N);
    const QHash<QByteArray, int> perDest = sendsPerDest(rig.sim);
    EXPECT_EQ(perDest.size(), N);
    for (auto it = perDest.cbegin(); it != perDest.cend(); ++it)
        ASSERT_EQ(it.value(), 1) << it.key().toStdString();

    // Sequence_Ids never repeat inside the instance, whichever link they took.
    QSet<quint32> sequences;
    for (const ismg::SubmitRecord &r : rig.sim.submits())
        sequences.insert(r.sequenceId);
    EXPECT_EQ(sequences.size(), N);

    const QHash<int, int> perConnection = submitsPerConnection(rig.sim);
    ASSERT_EQ(perConnection.size(), 2);
    for (int carried : perConnection)
        EXPECT_GT(carried, N / 10) << "a link carried almost nothing";

    EXPECT_EQ(rig.db->count(QStringLiteral("CMPP2_SendQueue"), QStringLiteral("MT_Status = 0")), 0);
    EXPECT_EQ(rig.db->count(QStringLiteral("CMPP2_Submit"), QStringLiteral("MT_SendCount = 1")), N);
    QHash<QString, qint64> msgIdOf;
    for (const ismg::SubmitRecord &r : rig.sim.submits())
        msgIdOf.insert(QString::fromLatin1(r.dest()), littleEndian(r.msgId));
    int matching = 0;
    for (const QVariantMap &row :
         rig.db->rows(QStringLiteral("SELECT Dest_terminal_Id, Msg_Id FROM CMPP2_Submit"))) {
        const QString dest = column(row, QStringLiteral("Dest_terminal_Id")).toString();
        matching += msgIdOf.value(dest, -1) == column(row, QStringLiteral("Msg_Id")).toLongLong();
    }
    EXPECT_EQ(matching, N);
    EXPECT_EQ(rig.db->count(QStringLiteral("CMPP2_Submit_Error")), 0);
}

INSTANTIATE_TEST_SUITE_P(, TwoLinks, ::testing::Values(Db::Sqlite, Db::Postgres), storetest::dbName);

// The panel counts the links that are connected; each link's log lines say
// which link they are about. MO and status reports arriving on the second
// link are stored and answered on it.
TEST(SeveralLinks, PanelCountsConnectedLinksAndEachLinkNamesItsLines)
{
    SimRig rig([](MsgIni &i) { i.extra = connections(2); });
    ASSERT_TRUE(rig.startAndLogIn());
    ASSERT_TRUE(bothLinksUp(rig));
    EXPECT_EQ(rig.core->panelText(Controller::Panel::Network), QStringLiteral("网络：已连接 2/2"));
    EXPECT_EQ(rig.linesWith(QStringLiteral("[连接1] 网关回应:登陆成功.")), 1) << rig.log();
    EXPECT_EQ(rig.linesWith(QStringLiteral("[连接2] 网关回应:登陆成功.")), 1) << rig.log();

    // The simulator sends DELIVERs on the connection that logged in last: the second.
    rig.sim.sendMo(3, 0, ismg::MoCoding::Ascii, QStringLiteral("hi"));
    ASSERT_TRUE(waitUntil([&] { return rig.db->count(QStringLiteral("CMPP2_Deliver")) == 3; })) << rig.log();
    ASSERT_TRUE(waitUntil([&] { return rig.sim.stats().deliverRespOk == 3; }));
    EXPECT_EQ(rig.sim.stats().deliverRespBad, 0u);

    const QList<int> ids = rig.sim.loggedInSessionIds();
    ASSERT_EQ(ids.size(), 2);
    ASSERT_TRUE(rig.sim.dropSession(ids[0]));
    ASSERT_TRUE(waitUntil([&] {
        return rig.core->panelText(Controller::Panel::Network) == QStringLiteral("网络：已连接 1/2");
    }, 5000));

    ASSERT_TRUE(coretest::shutAndWait(*rig.core));
    EXPECT_EQ(rig.core->panelText(Controller::Panel::Network), QStringLiteral("网络：已断开"));
}

// A gateway that grants two connections: the third link's login is refused
// with Status 5, and the other two go on.
TEST(SeveralLinks, LoginBeyondTheGatewaysCapIsRefused)
{
    SimRig rig([](MsgIni &i) {
        i.delayTime = -1;
        i.extra = connections(3);
    });
    rig.configure([](ismg::IsmgConfig &c) { c.maxConnections = 2; });
    rig.db->queue(handsetRows(100));
    ASSERT_TRUE(rig.startAndLogIn());
    ASSERT_TRUE(waitUntil([&] { return rig.linesWith(QStringLiteral("网关回应:登陆失败，可能为:")) == 1; }))
            << rig.log();
    EXPECT_EQ(rig.sim.stats().loginsOk, 2u);
    EXPECT_EQ(rig.sim.stats().loginsRefused, 1u);
    EXPECT_EQ(rig.linesWith(QStringLiteral("[连接3] 网关回应:登陆失败，可能为:")), 1) << rig.log();
    EXPECT_EQ(rig.linesWith(QStringLiteral(",错误代码:5")), 1) << rig.log();
    ASSERT_TRUE(waitUntil([&] {
        return rig.db->count(QStringLiteral("CMPP2_Submit"), QStringLiteral("Msg_Id IS NOT NULL")) == 100;
    })) << rig.log();
    EXPECT_EQ(rig.sim.submits().size(), 100);
    EXPECT_EQ(rig.core->panelText(Controller::Panel::Network), QStringLiteral("网络：已连接 2/3"));
}

// Shut with answers in flight on both links: both wait for their answers,
// both log out, both close; every answer is recorded and nothing goes out
// again at the next start.
TEST(SeveralLinks, ShutClosesEveryLinkAndRecordsEveryAnswer)
{
    SimRig rig([](MsgIni &i) {
        i.delayTime = -1;
        i.extra = connections(2);
    });
    rig.configure([](ismg::IsmgConfig &c) { c.respDelayMs = 600; });
    ASSERT_TRUE(rig.startAndLogIn());
    ASSERT_TRUE(bothLinksUp(rig));
    rig.db->queue(handsetRows(20));
    ASSERT_TRUE(waitUntil([&] { return rig.sim.submits().size() == 20; }));
    ASSERT_EQ(submitsPerConnection(rig.sim).size(), 2);

    QSignalSpy done(rig.core.get(), &Controller::shutCompleted);
    rig.core->shut();
    ASSERT_TRUE(done.wait(10000));
    EXPECT_EQ(done.count(), 1);
    EXPECT_EQ(rig.db->count(QStringLiteral("CMPP2_Submit"), QStringLiteral("Msg_Id IS NOT NULL")), 20)
            << rig.log();
    EXPECT_EQ(rig.sim.stats().terminatesReceived, 2u);
    EXPECT_FALSE(rig.core->link(0).isConnected());
    EXPECT_FALSE(rig.core->link(1).isConnected());
    EXPECT_EQ(rig.linesWith(QStringLiteral("网关回应:已断开连接.")), 2) << rig.log();
    ASSERT_TRUE(waitUntil([&] { return rig.sim.sessionCount() == 0; }, 5000));

    rig.db->countFetches();
    ASSERT_TRUE(rig.startAndLogIn());
    ASSERT_TRUE(bothLinksUp(rig));
    const qint64 fetched = rig.db->fetches();
    ASSERT_TRUE(waitUntil([&] { return rig.db->fetches() >= fetched + 5; })) << rig.log();
    EXPECT_EQ(rig.sim.submits().size(), 20);
}

// The gateway drops one link: the other keeps sending meanwhile, the dropped
// one logs in again by itself and carries traffic again; no row goes out twice.
TEST(SeveralLinks, DroppedLinkReconnectsWhileTheOtherKeepsSending)
{
    SimRig rig([](MsgIni &i) {
        i.delayTime = -1;
        i.linkTestMs = 300; // the dropped link's reconnection comes with its next link test
        i.extra = connections(2) + QStringLiteral("MaxRate=400\r\n");
    });
    rig.db->queue(handsetRows(1600)); // about 4 s at 400/s
    ASSERT_TRUE(rig.startAndLogIn());
    ASSERT_TRUE(bothLinksUp(rig));
    ASSERT_TRUE(waitUntil([&] { return rig.sim.submits().size() >= 200; }));

    const QList<int> before = rig.sim.loggedInSessionIds();
    ASSERT_EQ(before.size(), 2);
    const int dropped = before[0], kept = before[1];
    ASSERT_TRUE(rig.sim.dropSession(dropped));
    const int keptAtDrop = submitsPerConnection(rig.sim).value(kept);

    // A new connection logs in in place of the dropped one.
    ASSERT_TRUE(waitUntil([&] { return rig.sim.loggedInCount() == 2; }, 10000)) << rig.log();
    const QList<int> after = rig.sim.loggedInSessionIds();
    ASSERT_TRUE(after.contains(kept));
    const int replacement = after[0] == kept ? after[1] : after[0];
    EXPECT_NE(replacement, dropped);
    EXPECT_GT(submitsPerConnection(rig.sim).value(kept), keptAtDrop) << "the other link stopped";

    // Every row sent once, every answer in and recorded: what is still
    // unanswered now was lost with the dropped connection.
    ASSERT_TRUE(waitUntil([&] {
        return rig.db->count(QStringLiteral("CMPP2_SendQueue"), QStringLiteral("MT_Status = 0")) == 0
                && rig.core->outbox().inFlight() == 0 && rig.core->recorder()->pending() == 0;
    }, 30000)) << rig.sim.submits().size();
    EXPECT_GT(submitsPerConnection(rig.sim).value(replacement), 0) << "the replacement carried nothing";
    for (int n : sendsPerDest(rig.sim))
        ASSERT_EQ(n, 1);

    // The resend rule (60 s of the database's clock) sends those again; then
    // every row has its Msg_Id, and a row reached the gateway twice only when
    // the rule sent it twice.
    const qint64 unanswered =
            rig.db->count(QStringLiteral("CMPP2_Submit"), QStringLiteral("Msg_Id IS NULL"));
    rig.db->exec(QStringLiteral("UPDATE CMPP2_Clock SET ShiftSeconds = ShiftSeconds + 61"));
    ASSERT_TRUE(waitUntil([&] {
        return rig.db->count(QStringLiteral("CMPP2_Submit"), QStringLiteral("Msg_Id IS NOT NULL")) == 1600;
    }, 30000)) << rig.log();
    const QHash<QByteArray, int> perDest = sendsPerDest(rig.sim);
    EXPECT_EQ(perDest.size(), 1600);
    int resent = 0;
    for (const QVariantMap &row :
         rig.db->rows(QStringLiteral("SELECT Dest_terminal_Id, MT_SendCount FROM CMPP2_Submit"))) {
        const QByteArray dest = column(row, QStringLiteral("Dest_terminal_Id")).toString().toLatin1();
        const int sends = column(row, QStringLiteral("MT_SendCount")).toInt();
        EXPECT_LE(perDest.value(dest), sends) << dest.constData();
        resent += sends > 1;
    }
    EXPECT_EQ(resent, unanswered);
}
