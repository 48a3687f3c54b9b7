// Keeping the link: link tests, reconnection after a dropped or silent link,
// and the gateway's own ACTIVE_TEST and TERMINATE.
#include <gtest/gtest.h>

#include "tests/core/CoreFixture.h"
#include "tools/ismg-sim/IsmgGateway.h"

using namespace coretest;

TEST(LinkKeepalive, LinkTestsAreSentAndAnswered)
{
    ismg::IsmgConfig config;
    ismg::IsmgGateway sim(config);
    ASSERT_TRUE(sim.listen());
    CoreHome home;
    IniOptions ini;
    ini.port = sim.port();
    home.writeIni(ini);
    Controller core(home.path());
    core.setLinkTestPeriodForTests(100);
    QSignalSpy tests(&sim, &ismg::IsmgGateway::activeTestReceived);

    core.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return tests.count() >= 2; }, 10000));
    ASSERT_TRUE(QTest::qWaitFor(
            [&] { return messages(core).count(QStringLiteral("网关回应:收到网关的测试包回应.")) >= 2; }, 5000));

    const QStringList log = messages(core);
    const qsizetype test = log.indexOf(QStringLiteral("进行链路测试........."));
    ASSERT_GE(test, 0);
    EXPECT_GT(log.indexOf(QStringLiteral("网关回应:收到网关的测试包回应.")), test);
    core.shut();
}

// A link that stays connected but answers nothing is closed after three
// unanswered link tests; the next tick reconnects, logs in again, and sends
// its link test right behind the new CMPP_CONNECT.
TEST(LinkKeepalive, SilentLinkIsClosedAndReconnected)
{
    LinkRig rig([](IniOptions &o) { o.linkTestMs = 100; });
    rig.peer.answerTests = false;
    ASSERT_TRUE(rig.startAndLogIn());

    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.peer.connections >= 2; }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.peer.received.size() >= 5; }, 5000));

    QList<std::pair<int, quint32>> wire; // (connection, Command_Id)
    for (const Received &r : rig.peer.received)
        wire.append({r.connection, r.command});
    EXPECT_EQ(wire.mid(0, 6), (QList<std::pair<int, quint32>>{
                                      {1, 0x00000001}, {1, 0x00000008}, {1, 0x00000008},
                                      {1, 0x00000008}, {2, 0x00000001}, {2, 0x00000008}}));
    // The link test's number is taken before the CONNECT's.
    EXPECT_EQ(rig.peer.received[4].sequence, rig.peer.received[5].sequence + 1);

    const QStringList log = messages(*rig.core);
    const qsizetype closed = log.indexOf(QStringLiteral("链路测试连续3次无回应,断开连接."));
    ASSERT_GE(closed, 3);
    EXPECT_EQ(log.mid(closed - 3, 3), QStringList(3, QStringLiteral("进行链路测试.........")));
    EXPECT_EQ(log.mid(closed + 1, 3),
              QStringList({QStringLiteral("SOCKET环境初使化成功..."), QStringLiteral("正在登陆网关,请稍候..."),
                           QStringLiteral("进行链路测试.........")}));
}

// While logged in, a dropped link is noticed by the next CheckTimer tick. Until
// the new login is accepted no outbound work may use the new connection.
TEST(LinkKeepalive, DroppedLinkIsReopenedByTheNextTick)
{
    LinkRig rig([](IniOptions &o) { o.linkTestMs = 200; });
    ASSERT_TRUE(rig.startAndLogIn());
    QSignalSpy panels(rig.core.get(), &Controller::panelChanged);
    rig.peer.loginStatus = -1; // hold the next answer back

    rig.peer.drop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.core->panelText(1) == QStringLiteral("网络：已断开"); }, 5000));
    EXPECT_TRUE(rig.core->loggedIn()); // a dropped link keeps the login flag
    EXPECT_FALSE(rig.core->loggedInOnThisConnection());

    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.peer.packetsOf(0x00000001).size() == 2; }, 5000));
    EXPECT_TRUE(rig.core->loggedIn());
    EXPECT_FALSE(rig.core->loggedInOnThisConnection());
    QStringList panel1;
    for (const QList<QVariant> &change : panels)
        if (change.at(0).toInt() == 1)
            panel1.append(change.at(1).toString());
    EXPECT_EQ(panel1, QStringList({QStringLiteral("网络：已断开"), QStringLiteral("网络：正在连接..."),
                                   QStringLiteral("网络：已连接")}));

    QSignalSpy accepted(rig.core.get(), &Controller::loginAccepted);
    const Received login = rig.peer.packetsOf(0x00000001).last();
    rig.peer.send(connectResp(login.sequence, 0, login.bytes));
    ASSERT_TRUE(accepted.wait(5000));
    EXPECT_TRUE(rig.core->loggedInOnThisConnection());
}

// (Before the login is accepted it closes the link instead: see HostileGateway.)
TEST(LinkKeepalive, GatewayActiveTestIsAnsweredSilently)
{
    LinkRig rig;
    rig.home.write(QStringLiteral("BadWord.DB"), "");
    ASSERT_TRUE(rig.startAndLogIn());
    const QStringList before = messages(*rig.core);

    rig.peer.send(packet(0x00000008, 7));
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.peer.packetsOf(0x80000008).size() == 1; }, 5000));

    EXPECT_EQ(spacedHex(rig.peer.packetsOf(0x80000008)[0].bytes), "00 00 00 0D 80 00 00 08 00 00 00 07 00");
    EXPECT_EQ(messages(*rig.core), before);
}

// A CMPP_TERMINATE from the gateway is answered, logged and the link closed;
// the next tick reconnects as after any dropped link.
TEST(LinkKeepalive, GatewayTerminateIsAnsweredAndClosed)
{
    LinkRig rig([](IniOptions &o) { o.linkTestMs = 200; });
    ASSERT_TRUE(rig.startAndLogIn());

    rig.peer.send(packet(0x00000002, 9));
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.peer.disconnects == 1; }, 5000));
    const QList<Received> answers = rig.peer.packetsOf(0x80000002);
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(spacedHex(answers[0].bytes), "00 00 00 0C 80 00 00 02 00 00 00 09");
    EXPECT_EQ(messages(*rig.core).last(), QStringLiteral("网关请求断开连接,已回应并断开."));

    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.peer.connections == 2 && rig.core->loggedInOnThisConnection(); },
                                5000));
}
