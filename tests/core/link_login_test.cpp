// Login: the CMPP_CONNECT on the wire, the answers to it, the bad-word list
// that an accepted login loads, and a login that is never answered.
#include <gtest/gtest.h>

#include "tests/core/CoreFixture.h"
#include "tools/ismg-sim/IsmgGateway.h"

using namespace coretest;

namespace {

// The log from the first line that equals `first` on.
QStringList from(const QStringList &lines, const QString &first)
{
    const qsizetype i = lines.indexOf(first);
    return i < 0 ? QStringList{} : lines.mid(i);
}

struct SimRig {
    ismg::IsmgGateway sim;
    CoreHome home;
    IniOptions ini;
    std::unique_ptr<Controller> core;

    explicit SimRig(const ismg::IsmgConfig &config, std::function<void(IniOptions &)> tweak = {})
        : sim(config)
    {
        sim.listen();
        ini.port = sim.port();
        if (tweak)
            tweak(ini);
        home.writeIni(ini);
        core = std::make_unique<Controller>(home.path());
    }
    ~SimRig() { core->shut(); }
};

} // namespace

TEST(LinkLogin, ConnectOnTheWireAndAcceptedLogin)
{
    FixedClock clock(QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9)));
    LinkRig rig({}, &clock);
    rig.home.write(QStringLiteral("BadWord.DB"), "abc\r\n\r\nxyz\rlast\n");
    QSignalSpy completed(rig.core.get(), &Controller::startCompleted);
    QSignalSpy aborted(rig.core.get(), &Controller::startAborted);

    ASSERT_TRUE(rig.startAndLogIn());

    // First request of the process: Sequence_Id 1; Source_Addr "901234";
    // MD5("901234" + 9 zero bytes + "secret" + "0305140709"); Version 0x20;
    // Timestamp 305140709.
    const QList<Received> connects = rig.peer.packetsOf(0x00000001);
    ASSERT_EQ(connects.size(), 1);
    EXPECT_EQ(spacedHex(connects[0].bytes),
              "00 00 00 27 00 00 00 01 00 00 00 01 39 30 31 32 33 34 BA D3 13 55 6E 7E 9D D9 "
              "13 DA E2 E5 29 9B A2 F9 20 12 30 13 E5");

    EXPECT_EQ(from(messages(*rig.core), QStringLiteral("数据库连接成功.")),
              QStringList({QStringLiteral("数据库连接成功."), QStringLiteral("SOCKET环境初使化成功..."),
                           QStringLiteral("正在登陆网关,请稍候..."), QStringLiteral("网关回应:登陆成功."),
                           QStringLiteral("非法字过滤引荐载入成功...")}));
    EXPECT_TRUE(rig.core->loggedIn());
    EXPECT_TRUE(rig.core->loggedInOnThisConnection());
    EXPECT_TRUE(rig.core->checkTimerActive());
    EXPECT_TRUE(rig.core->loopTimerActive());
    EXPECT_EQ(rig.core->panelText(0), QStringLiteral("数据库：已连接"));
    EXPECT_EQ(rig.core->panelText(1), QStringLiteral("网络：已连接"));
    EXPECT_EQ(rig.core->badWords(), QList<QByteArray>({"abc", "", "xyz", "last"}));
    EXPECT_EQ(completed.count(), 1);
    EXPECT_EQ(aborted.count(), 0);
}

// The simulator recomputes the authenticator from the packet, so status 0 for
// the right secret and 3 for a wrong one also checks our digest end to end.
TEST(LinkLogin, GatewayAnswers)
{
    struct Case {
        const char *passwd;
        int forceStatus;
        bool accepted;
        QString line;
    } cases[] = {
            {"secret", -1, true, QStringLiteral("网关回应:登陆成功.")},
            {"wrong", -1, false, QStringLiteral("网关回应:登陆失败，可能为:认证错,错误代码:3")},
            {"secret", 9, false, QStringLiteral("网关回应:登陆失败，可能为:,错误代码:9")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        ismg::IsmgConfig config;
        config.forceStatus = c.forceStatus;
        SimRig rig(config, [&](IniOptions &o) { o.passwd = QString::fromLatin1(c.passwd); });
        rig.home.write(QStringLiteral("BadWord.DB"), "");
        QSignalSpy accepted(rig.core.get(), &Controller::loginAccepted);
        QSignalSpy aborted(rig.core.get(), &Controller::startAborted);

        rig.core->start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return messages(*rig.core).contains(c.line); }, 10000));

        EXPECT_EQ(rig.core->loggedIn(), c.accepted);
        EXPECT_EQ(accepted.count(), c.accepted ? 1 : 0);
        // A refused login of a Start counts as an aborted Start: the headless
        // runner starts again later.
        EXPECT_EQ(aborted.count(), c.accepted ? 0 : 1);
        EXPECT_EQ(messages(*rig.core).count(c.line), 1);
    }
}

TEST(LinkLogin, UnansweredLoginIsClosedAfterTheTimeout)
{
    ismg::IsmgConfig config;
    config.noConnectResp = true;
    SimRig rig(config);
    gateway::LinkSettings s = rig.core->link().settings();
    s.loginTimeoutMs = 300;
    rig.core->link().setSettings(s);
    QSignalSpy completed(rig.core.get(), &Controller::startCompleted);
    QSignalSpy aborted(rig.core.get(), &Controller::startAborted);
    QSignalSpy gone(&rig.sim, &ismg::IsmgGateway::clientDisconnected);

    rig.core->start();
    ASSERT_TRUE(aborted.wait(10000));

    EXPECT_EQ(completed.count(), 1); // the CONNECT went out...
    EXPECT_TRUE(gone.count() > 0 || gone.wait(5000)); // ...and the link was closed
    EXPECT_EQ(messages(*rig.core).last(), QStringLiteral("网关未在0.3秒内回应登陆请求,断开连接."));
    EXPECT_FALSE(rig.core->loggedIn());
    EXPECT_EQ(rig.core->panelText(1), QStringLiteral("网络：已断开"));
}

// BadWord.DB missing: with masking off the list is not needed and the login
// completes; with masking on it does not, and the log says why.
TEST(LinkLogin, MissingBadWordFile)
{
    struct Case {
        const char *canPack;
        bool loggedIn;
        QString line;
    } cases[] = {
            {"0", true, QStringLiteral("非法字过滤文件BadWord.DB无法读取,过滤未启用,继续登陆.")},
            {"1", false, QStringLiteral("非法字过滤文件BadWord.DB无法读取,登陆未完成.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.canPack);
        LinkRig rig([&](IniOptions &o) { o.canPackBadWord = QString::fromLatin1(c.canPack); });
        QSignalSpy aborted(rig.core.get(), &Controller::startAborted);
        rig.core->start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return messages(*rig.core).contains(c.line); }, 10000));

        EXPECT_EQ(from(messages(*rig.core), QStringLiteral("网关回应:登陆成功.")),
                  QStringList({QStringLiteral("网关回应:登陆成功."), c.line}));
        EXPECT_EQ(rig.core->loggedIn(), c.loggedIn);
        EXPECT_EQ(aborted.count(), c.loggedIn ? 0 : 1);
        EXPECT_TRUE(rig.core->badWords().isEmpty());
    }
}

// How BadWord.DB is cut into entries (GBK bytes kept as they are).
TEST(LinkLogin, BadWordFileLines)
{
    struct Case {
        QByteArray file;
        QList<QByteArray> entries;
    } cases[] = {
            {"", {}},
            {"one", {"one"}},
            {"one\r\n", {"one"}},
            {"one\r\ntwo", {"one", "two"}},
            {"a\n\nb\n", {"a", "", "b"}},
            {"a\rb\r", {"a", "b"}},
            {"\r\n", {""}},
            {"\n\r", {"", ""}}, // LF, then a lone CR: two line ends
            {"\xB7\xA8\xC2\xD6\r\n\xB6\xC4", {"\xB7\xA8\xC2\xD6", "\xB6\xC4"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(spacedHex(c.file).toStdString());
        CoreHome home;
        IniOptions ini;
        ini.verifyGateway = 0; // the answer below comes without a CONNECT to digest
        home.writeIni(ini);
        home.write(QStringLiteral("BadWord.DB"), c.file);
        Controller core(home.path());
        core.link().feed(connectResp(1, 0));
        EXPECT_EQ(core.badWords(), c.entries);
        EXPECT_TRUE(core.loggedIn());
    }
}
