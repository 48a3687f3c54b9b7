// Start and Shut: the order of their steps, what a failing step leaves behind,
// and Start or Shut arriving while a Start still waits for its connection.
#include <gtest/gtest.h>

#include "tests/core/CoreFixture.h"

using namespace coretest;

TEST(LinkStartStop, ShutLogsOutAndClosesEverything)
{
    LinkRig rig;
    ASSERT_TRUE(rig.startAndLogIn());
    QSignalSpy shut(rig.core.get(), &Controller::shutCompleted);

    rig.core->shut();
    EXPECT_FALSE(rig.core->loggedIn()); // no new work from the moment Shut is pressed
    ASSERT_TRUE(shut.wait(10000)); // after the logout's answer, or 2 s without one

    EXPECT_EQ(shut.count(), 1);
    EXPECT_EQ(messages(*rig.core).mid(messages(*rig.core).size() - 2),
              QStringList({QStringLiteral("正在退出网关,请稍候..."), QStringLiteral("服务器断开连接成功.")}));
    EXPECT_FALSE(rig.core->loggedIn());
    EXPECT_FALSE(rig.core->checkTimerActive());
    EXPECT_FALSE(rig.core->loopTimerActive());
    EXPECT_EQ(rig.core->panelText(0), QStringLiteral("数据库：已断开"));
    EXPECT_EQ(rig.core->panelText(1), QStringLiteral("网络：已断开"));

    // CONNECT was 1; the TERMINATE is handed over before the close.
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.peer.disconnects == 1; }, 5000));
    const QList<Received> terminates = rig.peer.packetsOf(0x00000002);
    ASSERT_EQ(terminates.size(), 1);
    EXPECT_EQ(spacedHex(terminates[0].bytes), "00 00 00 0C 00 00 00 02 00 00 00 02");

    // Shut when already stopped: nothing sent, only CloseSocket's line, no
    // database events.
    QSignalSpy panels(rig.core.get(), &Controller::panelChanged);
    const qsizetype lines = messages(*rig.core).size();
    rig.core->shut();
    EXPECT_EQ(messages(*rig.core).mid(lines), QStringList({QStringLiteral("服务器断开连接成功.")}));
    EXPECT_EQ(panels.count(), 0);
    EXPECT_EQ(rig.peer.received.size(), 2);
}

// Start while logged in logs out, closes, reopens and logs in again; the
// sequence numbers go on from the previous run and the log starts afresh.
TEST(LinkStartStop, StartWhileLoggedInContinuesTheSequence)
{
    LinkRig rig;
    ASSERT_TRUE(rig.startAndLogIn());
    ASSERT_TRUE(rig.startAndLogIn());

    QList<std::tuple<int, quint32, quint32>> wire; // (connection, Command_Id, Sequence_Id)
    for (const Received &r : rig.peer.received)
        wire.append({r.connection, r.command, r.sequence});
    EXPECT_EQ(wire, (QList<std::tuple<int, quint32, quint32>>{
                            {1, 0x00000001, 1}, {1, 0x00000002, 2}, {2, 0x00000001, 3}}));
    EXPECT_EQ(messages(*rig.core),
              QStringList({QStringLiteral("数据库连接成功."), QStringLiteral("SOCKET环境初使化成功..."),
                           QStringLiteral("正在登陆网关,请稍候..."), QStringLiteral("网关回应:登陆成功."),
                           QStringLiteral("非法字过滤文件BadWord.DB无法读取,过滤未启用,继续登陆.")}));
}

// The database step fails: nothing of the network is touched, and the
// connection string's password appears nowhere.
TEST(LinkStartStop, DatabaseUnreachable)
{
    const QString adoConns[] = {
            QString(),
            QStringLiteral("sqlite:no/such/directory/CMPP2.db"),
            QStringLiteral("Provider=SQLOLEDB.1;Password=Sup3rSecret;Persist Security Info=True;"
                           "User ID=sa;Initial Catalog=SMS;Data Source=127.0.0.1,1"),
    };
    for (const QString &adoConn : adoConns) {
        SCOPED_TRACE(adoConn.toStdString());
        LinkRig rig([&](IniOptions &o) { o.adoConn = adoConn; });
        QSignalSpy aborted(rig.core.get(), &Controller::startAborted);

        rig.core->start(); // the database is tried on a thread of its own

        ASSERT_TRUE(aborted.count() > 0 || aborted.wait(15000));
        EXPECT_EQ(aborted.count(), 1);
        ASSERT_FALSE(messages(*rig.core).isEmpty());
        EXPECT_EQ(messages(*rig.core).first(), QStringLiteral("数据库连接失败."));
        EXPECT_EQ(rig.core->panelText(0), QStringLiteral("数据库：连接失败"));
        EXPECT_EQ(rig.core->panelText(1), QStringLiteral("网络：未连接"));
        EXPECT_FALSE(rig.core->checkTimerActive());
        for (const QString &line : rig.core->activityLog().lines())
            EXPECT_FALSE(line.contains(QStringLiteral("Sup3rSecret"))) << line.toStdString();
        EXPECT_TRUE(!rig.core->link().socket()
                    || rig.core->link().socket()->state() == QAbstractSocket::UnconnectedState);
        EXPECT_EQ(rig.peer.connections, 0);
    }
}

// Nobody listens: the attempt fails as soon as the connection is refused (a
// 60-second wait would make this test time out), the database stays open.
TEST(LinkStartStop, GatewayUnreachable)
{
    LinkRig rig;
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost, 0);
    rig.ini.port = closed.serverPort();
    closed.close();
    rig.home.writeIni(rig.ini); // the address is read at every attempt
    {
        gateway::LinkSettings s = rig.core->link().settings();
        s.connectTimeoutMs = 60000;
        rig.core->link().setSettings(s);
    }
    QSignalSpy aborted(rig.core.get(), &Controller::startAborted);
    QSignalSpy completed(rig.core.get(), &Controller::startCompleted);

    rig.core->start();
    ASSERT_TRUE(aborted.wait(10000));

    EXPECT_EQ(messages(*rig.core).mid(messages(*rig.core).indexOf(QStringLiteral("数据库连接成功."))),
              QStringList({QStringLiteral("数据库连接成功."),
                           QStringLiteral("SOCKET连接失败，请检查网络及配置文件!")}));
    EXPECT_EQ(completed.count(), 0);
    EXPECT_EQ(rig.core->panelText(0), QStringLiteral("数据库：已连接"));
    EXPECT_FALSE(rig.core->checkTimerActive());
    EXPECT_FALSE(rig.core->loopTimerActive());
}

// A Shut or a second Start that arrives while a Start waits for its
// connection: the first Start's continuation does nothing.
TEST(LinkStartStop, StartOrShutDuringTheConnectionWait)
{
    {
        LinkRig rig;
        QSignalSpy completed(rig.core.get(), &Controller::startCompleted);
        QSignalSpy aborted(rig.core.get(), &Controller::startAborted);
        rig.core->start();
        rig.core->shut();
        EXPECT_FALSE(completed.wait(500));
        EXPECT_EQ(aborted.count(), 0);
        EXPECT_TRUE(rig.peer.packetsOf(0x00000001).isEmpty());
        EXPECT_FALSE(rig.core->checkTimerActive());
        EXPECT_EQ(rig.core->link().socket()->state(), QAbstractSocket::UnconnectedState);
    }
    {
        LinkRig rig;
        QSignalSpy completed(rig.core.get(), &Controller::startCompleted);
        rig.core->start();
        rig.core->start();
        ASSERT_TRUE(completed.wait(5000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return rig.core->loggedIn(); }, 5000));
        EXPECT_EQ(completed.count(), 1);
        const QList<Received> connects = rig.peer.packetsOf(0x00000001);
        ASSERT_EQ(connects.size(), 1);
        EXPECT_EQ(connects[0].sequence, 1u);
    }
}
