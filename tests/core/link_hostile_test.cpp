// Gateways that misbehave on purpose: one that hangs up after reading the
// login, an impostor that does not know the shared secret, and a link-test
// period of 1 ms with the gateway down and up.
#include <gtest/gtest.h>

#include "tests/core/CoreFixture.h"

using namespace coretest;

// Every way a connection can end before the login is accepted ends the Start
// as failed, so that the headless runner tries again.
TEST(HostileGateway, HangingUpAfterTheLoginEndsTheStart)
{
    LinkRig rig;
    rig.peer.closeOnConnect = true;
    QSignalSpy aborted(rig.core.get(), &Controller::startAborted);
    QSignalSpy accepted(rig.core.get(), &Controller::loginAccepted);
    rig.core->start();
    ASSERT_TRUE(aborted.wait(10000));
    EXPECT_EQ(aborted.count(), 1);
    EXPECT_EQ(accepted.count(), 0);
    EXPECT_FALSE(rig.core->loggedIn());
    EXPECT_EQ(rig.core->panelText(Controller::Panel::Network), QStringLiteral("网络：已断开"));
    EXPECT_EQ(messages(*rig.core).last(), QStringLiteral("网关在登陆完成前断开了连接."));
}

TEST(HostileGateway, ImpostorAuthenticatorIsRefusedUnlessTheCheckIsOff)
{
    const QString line = QStringLiteral("网关回应的认证码(AuthenticatorISMG)与共享密码不符,断开连接."
                                        "网关不填写此字段时可设置VerifyGateway=0关闭校验.");
    struct Case {
        const char *name;
        int verify;
        bool impostor;
        bool fourBytes;
        bool accepted;
    } cases[] = {
        {"impostor refused", 1, true, false, false},
        {"impostor let in with the check off", 0, true, false, true},
        {"CMPP 3.0 style 4-byte Status digest accepted", 1, false, true, true},
        {"CMPP 2.0 1-byte Status digest accepted", 1, false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LinkRig rig([&](IniOptions &o) { o.verifyGateway = c.verify; });
        rig.home.write(QStringLiteral("BadWord.DB"), "");
        if (c.impostor)
            rig.peer.authenticator = QByteArray(16, '\xEE');
        rig.peer.fourByteStatusAuth = c.fourBytes;
        QSignalSpy aborted(rig.core.get(), &Controller::startAborted);
        QSignalSpy accepted(rig.core.get(), &Controller::loginAccepted);
        rig.core->start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return aborted.count() + accepted.count() > 0; }, 10000));
        EXPECT_EQ(rig.core->loggedIn(), c.accepted);
        EXPECT_EQ(messages(*rig.core).contains(line), !c.accepted);
        if (!c.accepted) {
            EXPECT_FALSE(messages(*rig.core).contains(QStringLiteral("网关回应:登陆成功.")));
            // Nothing but the CONNECT reached the impostor, and it was hung up on.
            EXPECT_EQ(rig.peer.commands(), QList<quint32>{0x00000001});
            EXPECT_TRUE(QTest::qWaitFor([&] { return rig.peer.disconnects == 1; }, 5000));
        }
    }
}

// CheckTime=1 with the gateway down: connection attempts keep a second apart.
TEST(HostileGateway, OneMillisecondLinkTestsDoNotHammerADeadGateway)
{
    LinkRig rig([](IniOptions &o) { o.linkTestMs = 1; });
    ASSERT_TRUE(rig.startAndLogIn());
    QSignalSpy attempts(&rig.core->link(), &gateway::GatewayLink::socketConnecting);
    const quint16 port = rig.peer.port();
    rig.peer.server.close();
    rig.peer.drop();
    QTest::qWait(3500);
    // At most one attempt a second (and at least one, or reconnection is broken).
    EXPECT_GE(attempts.count(), 1);
    EXPECT_LE(attempts.count(), 5);
    Q_UNUSED(port);
}

// CheckTime=1 with a healthy gateway: answers that take longer than 1 ms do
// not count as missing, so the link stays up.
TEST(HostileGateway, OneMillisecondLinkTestsKeepAHealthyLinkUp)
{
    LinkRig rig([](IniOptions &o) { o.linkTestMs = 1; });
    ASSERT_TRUE(rig.startAndLogIn());
    QTest::qWait(3000);
    EXPECT_EQ(rig.peer.connections, 1);
    EXPECT_EQ(rig.peer.disconnects, 0);
    EXPECT_TRUE(rig.core->loggedInOnThisConnection());
    EXPECT_FALSE(messages(*rig.core).contains(QStringLiteral("链路测试连续3次无回应,断开连接.")));
    EXPECT_GT(rig.peer.packetsOf(0x00000008).size(), 10); // the tests did go out
}
