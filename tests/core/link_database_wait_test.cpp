// Start and Shut against a database that does not answer: the window's
// event thread keeps running, each wait has its bound and one line, and
// nothing acknowledged is lost once the database answers again.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTimer>

#include "store/LeftBehind.h"
#include "tests/core/CoreFixture.h"
#include "tests/core/MsgFixture.h"

using namespace coretest;

namespace {

// The longest time the event loop went without running a 20 ms timer,
// measured from now until stop.
class LoopWatch {
public:
    LoopWatch()
    {
        m_since.start();
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_longest = qMax(m_longest, m_since.restart());
            ++m_ticks;
        });
        m_timer.start(20);
    }
    qint64 longestGapMs() const { return qMax(m_longest, m_since.elapsed()); }
    int ticks() const { return m_ticks; }

private:
    QTimer m_timer;
    QElapsedTimer m_since;
    qint64 m_longest = 0;
    int m_ticks = 0;
};

} // namespace

// A database server that takes the connection and never answers (the kernel
// accepts it; nobody reads): Start returns at once, the event loop runs on,
// and after the wait the Start fails with the usual lines and the reason.
TEST(DatabaseWait, StartDoesNotWaitOnTheEventThreadForADatabaseThatDoesNotAnswer)
{
    const int leftBefore = store::threadsLeftBehind().load();
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    const QString adoConn = QStringLiteral("postgresql://sp@127.0.0.1:%1/cmpp").arg(silent.serverPort());
    LinkRig rig([&](IniOptions &o) { o.adoConn = adoConn; });
    rig.core->setDatabaseWaitForTests(1500);
    QSignalSpy aborted(rig.core.get(), &Controller::startAborted);
    QSignalSpy completed(rig.core.get(), &Controller::startCompleted);

    LoopWatch watch;
    QElapsedTimer clock;
    clock.start();
    rig.core->start();
    EXPECT_LT(clock.elapsed(), 1000) << "Start held the event thread";
    EXPECT_EQ(rig.core->panelText(Controller::Panel::Database), QStringLiteral("数据库：正在连接,请稍候..."));

    ASSERT_TRUE(aborted.count() > 0 || aborted.wait(10000));
    EXPECT_GE(clock.elapsed(), 1400);
    EXPECT_LT(watch.longestGapMs(), 1000);
    EXPECT_EQ(completed.count(), 0);
    EXPECT_EQ(rig.core->panelText(Controller::Panel::Database), QStringLiteral("数据库：连接失败"));
    const QStringList lines = messages(*rig.core);
    EXPECT_EQ(lines.count(QStringLiteral("数据库连接失败.")), 1) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("数据库连接串: %1, 原因: 数据库在1.5秒内未响应").arg(adoConn)))
            << lines.join(u'\n').toStdString();
    EXPECT_EQ(rig.peer.connections, 0); // the gateway is not dialled without a database

    // The connection given up on ends by itself once the server goes away.
    silent.close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return store::threadsLeftBehind().load() <= leftBefore; }, 15000));
}

// A database that answers the check starts as before: the lines of a
// successful connection, then the gateway.
TEST(DatabaseWait, StartGoesOnFromTheChecksAnswer)
{
    LinkRig rig;
    ASSERT_TRUE(rig.startAndLogIn());
    const QStringList lines = messages(*rig.core);
    const qsizetype opened = lines.indexOf(QStringLiteral("数据库连接成功."));
    ASSERT_GE(opened, 0) << lines.join(u'\n').toStdString();
    EXPECT_GT(lines.indexOf(QStringLiteral("正在登陆网关,请稍候...")), opened);
    EXPECT_EQ(rig.core->panelText(Controller::Panel::Database), QStringLiteral("数据库：已连接"));
}

// Shut while another connection holds the store locked with inbound messages
// acknowledged and not yet recorded: the event loop keeps running while
// Shut waits, Shut ends within its bound and says what it left, and the
// next Start, with the lock gone, records every message.
TEST(DatabaseWait, ShutWithTheStoreLockedKeepsTheWindowAliveAndLosesNothing)
{
    const int leftBefore = store::threadsLeftBehind().load();
    msgtest::SimRig rig([](msgtest::MsgIni &i) { i.recordThreads = 1; });
    rig.configure([](ismg::IsmgConfig &c) { c.sendReports = false; });
    int acknowledged = 0;
    QObject::connect(&rig.sim, &ismg::IsmgGateway::deliverRespChecked,
                     [&](quint32, int result, bool ok, const QString &, qint64) { acknowledged += ok && result == 0; });
    ASSERT_TRUE(rig.startAndLogIn());

    // The lock waits for a fetch or a recording that holds the store at this
    // moment; taken, it keeps every recording out.
    rig.db->exec(QStringLiteral("PRAGMA busy_timeout = 5000"));
    ASSERT_TRUE(rig.db->exec(QStringLiteral("BEGIN EXCLUSIVE")).isActive()) << "the store could not be locked";
    constexpr int kMessages = 5;
    rig.sim.sendMo(kMessages, 0, ismg::MoCoding::Ascii, QStringLiteral("locked out"));
    ASSERT_TRUE(msgtest::waitUntil([&] { return acknowledged == kMessages; }, 20000)) << rig.log();
    // Acknowledged, in the journal, and not in the store.
    ASSERT_GT(rig.core->recorder()->pending(), 0);
    EXPECT_EQ(rig.db->count(QStringLiteral("CMPP2_Deliver")), 0);

    QSignalSpy done(rig.core.get(), &Controller::shutCompleted);
    LoopWatch watch;
    QElapsedTimer clock;
    clock.start();
    rig.core->shut();
    ASSERT_TRUE(done.count() > 0 || done.wait(15000)) << rig.log();
    EXPECT_LT(clock.elapsed(), 10000);
    // Each single wait on the event thread (the fetch thread, the recording
    // threads) is bounded by about a second; the drain itself runs from a timer.
    EXPECT_LT(watch.longestGapMs(), 2500);
    EXPECT_GT(watch.ticks(), 100);
    EXPECT_EQ(rig.linesWith(QStringLiteral("条记录未写入数据库,下次启动时补写.")), 1) << rig.log();
    EXPECT_EQ(rig.core->panelText(Controller::Panel::Database), QStringLiteral("数据库：已断开"));

    rig.db->exec(QStringLiteral("COMMIT"));
    ASSERT_TRUE(rig.startAndLogIn());
    ASSERT_TRUE(msgtest::waitUntil(
            [&] { return rig.db->count(QStringLiteral("CMPP2_Deliver")) == kMessages; }, 30000))
            << rig.log();
    ASSERT_TRUE(coretest::shutAndWait(*rig.core));
    EXPECT_EQ(rig.db->count(QStringLiteral("CMPP2_Deliver")), kMessages);
    EXPECT_TRUE(QTest::qWaitFor([&] { return store::threadsLeftBehind().load() <= leftBefore; }, 15000));
}
