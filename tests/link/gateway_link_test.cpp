// The gateway link on its own against the simulator: state changes in order
// with their reasons, the in-flight table filled by SUBMITs and emptied by
// answers or a close, and reconnection by the link-test tick.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "link/GatewayLink.h"
#include "tools/ismg-sim/IsmgGateway.h"

using gateway::GatewayLink;
using gateway::LinkEvent;
using gateway::State;

namespace {

struct Transition {
    State state;
    LinkEvent error;
    bool operator==(const Transition &o) const { return state == o.state && error == o.error; }
};
void PrintTo(const Transition &t, std::ostream *os) { *os << int(t.state) << "/" << int(t.error); }

struct LinkRig : gateway::IncomingHandler {
    ismg::IsmgGateway sim;
    GatewayLink link;
    QList<Transition> transitions;
    QList<quint32> answered;
    QList<QString> answeredKeys;

    explicit LinkRig(const ismg::IsmgConfig &config = {})
        : sim(config),
          link([this] { return std::pair<QString, int>(QStringLiteral("127.0.0.1"), sim.port()); },
               [] { return QDateTime::currentDateTime(); })
    {
        sim.listen();
        gateway::LinkSettings s;
        s.spCorpId = config.spId;
        s.secret = config.secret;
        s.minReconnectMs = 0;
        link.setSettings(s);
        link.setHandler(this);
        QObject::connect(&link, &GatewayLink::stateChanged,
                         [this](State st, LinkEvent e) { transitions.append({st, e}); });
    }
    bool openAndWaitUp()
    {
        link.open({});
        return QTest::qWaitFor([&] { return link.isUp(); }, 10000);
    }

    void readEventStarted() override {}
    void submitAnswered(quint32 seq, const cmpp::Decoded<cmpp::SubmitResp> &,
                        const gateway::InFlight *request) override
    {
        answered.append(seq);
        answeredKeys.append(request ? request->key : QStringLiteral("?"));
    }
    void deliverReceived(const cmpp::Deliver &, bool) override {}
    void readEventFinished(gateway::DeliverReplies) override {}
};

// TCP_NODELAY as the kernel reports it for a connected socket.
int noDelay(const QTcpSocket *s)
{
    int value = -1;
    socklen_t size = sizeof value;
    if (::getsockopt(int(s->socketDescriptor()), IPPROTO_TCP, TCP_NODELAY, &value, &size) != 0)
        return -1;
    return value;
}

} // namespace

TEST(GatewayLink, LogsInThroughItsStatesAndClosesWithTheReason)
{
    LinkRig rig;
    ASSERT_TRUE(rig.openAndWaitUp());
    EXPECT_TRUE(rig.link.sessionOpen());
    rig.link.close();
    EXPECT_EQ(rig.transitions, (QList<Transition>{{State::Connecting, LinkEvent::None},
                                                  {State::AwaitingLogin, LinkEvent::None},
                                                  {State::Up, LinkEvent::None},
                                                  {State::Down, LinkEvent::Closed}}));
    EXPECT_FALSE(rig.link.sessionOpen());
}

// Our CMPP_TERMINATE puts the link in Closing: nothing more is sent, the
// answer is still taken (it is no packet of a stranger), and the gateway's
// close after it is the end we asked for, not a lost connection.
TEST(GatewayLink, LogoutGoesThroughClosingAndTheGatewaysCloseIsNoLoss)
{
    LinkRig rig;
    ASSERT_TRUE(rig.openAndWaitUp());
    rig.transitions.clear();
    QList<gateway::LinkEvent> notices;
    QObject::connect(&rig.link, &GatewayLink::notice, [&](LinkEvent n, qint64) { notices.append(n); });

    ASSERT_TRUE(rig.link.sendTerminate());
    EXPECT_EQ(rig.link.state(), State::Closing);
    EXPECT_FALSE(rig.link.isUp());
    quint32 seq = 0;
    EXPECT_FALSE(rig.link.sendSubmit(QByteArray(10, 'x'), QStringLiteral("late"), &seq) && rig.link.isUp());

    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.link.state() == State::Down; }, 10000));
    EXPECT_EQ(rig.transitions, (QList<Transition>{{State::Closing, LinkEvent::None},
                                                  {State::Down, LinkEvent::Closed}}));
    EXPECT_TRUE(notices.contains(LinkEvent::LogoutAnswered));
    EXPECT_FALSE(notices.contains(LinkEvent::PacketBeforeLogin));
    EXPECT_EQ(rig.sim.stats().terminatesReceived, 1u);
}

// Before the login nothing the peer sends is taken, so a TERMINATE sent then
// does not open the link to the peer's packets: it stays as it was until closed.
TEST(GatewayLink, LogoutBeforeTheLoginDoesNotEnterClosing)
{
    ismg::IsmgConfig config;
    config.noConnectResp = true;
    LinkRig rig(config);
    rig.link.open({});
    ASSERT_TRUE(rig.link.connectionPending());
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.link.state() == State::AwaitingLogin; }, 10000));
    EXPECT_FALSE(rig.link.connectionPending());
    rig.link.sendTerminate();
    EXPECT_EQ(rig.link.state(), State::AwaitingLogin);
    rig.link.close();
    EXPECT_EQ(rig.link.state(), State::Down);
}

TEST(GatewayLink, EveryFailedLoginEndsDownWithItsReason)
{
    struct Case {
        const char *name;
        std::function<void(ismg::IsmgConfig &, gateway::LinkSettings &)> setUp;
        LinkEvent expected;
    } cases[] = {
        {"refused", [](ismg::IsmgConfig &c, gateway::LinkSettings &) { c.forceStatus = 3; },
         LinkEvent::LoginRefused},
        {"unanswered",
         [](ismg::IsmgConfig &c, gateway::LinkSettings &s) {
             c.noConnectResp = true;
             s.loginTimeoutMs = 200;
         },
         LinkEvent::LoginUnanswered},
        {"wrong secret on our side",
         [](ismg::IsmgConfig &, gateway::LinkSettings &s) { s.secret = "other"; },
         LinkEvent::LoginRefused},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ismg::IsmgConfig config;
        gateway::LinkSettings settings;
        c.setUp(config, settings);
        LinkRig rig(config);
        settings.spCorpId = config.spId;
        if (settings.secret.isEmpty())
            settings.secret = config.secret;
        settings.minReconnectMs = 0;
        rig.link.setSettings(settings);
        rig.link.open({});
        ASSERT_TRUE(QTest::qWaitFor([&] { return rig.transitions.size() >= 3; }, 10000));
        EXPECT_EQ(rig.transitions.last(), (Transition{State::Down, c.expected}));
        EXPECT_FALSE(rig.link.sessionOpen());
    }
}

TEST(GatewayLink, GatewayThatCannotBeReachedEndsConnectFailed)
{
    LinkRig rig;
    const quint16 port = rig.sim.port();
    rig.sim.close();
    Q_UNUSED(port);
    bool result = true;
    bool called = false;
    rig.link.open([&](bool ok) {
        result = ok;
        called = true;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return called; }, 10000));
    EXPECT_FALSE(result);
    EXPECT_EQ(rig.transitions.last(), (Transition{State::Down, LinkEvent::ConnectFailed}));
}

TEST(GatewayLink, InFlightTableFilledBySubmitsEmptiedByAnswersAndByClose)
{
    ismg::IsmgConfig config;
    config.respDelayMs = 300;
    LinkRig rig(config);
    ASSERT_TRUE(rig.openAndWaitUp());

    const QByteArray body(151, '\0'); // the simulator answers whatever the content
    QList<quint32> sent;
    for (int i = 0; i < 3; ++i) {
        quint32 seq = 0;
        ASSERT_TRUE(rig.link.sendSubmit(body, QStringLiteral("row%1").arg(i), &seq));
        sent.append(seq);
    }
    EXPECT_EQ(rig.link.inFlight().countOf(cmpp::CMPP_SUBMIT), 3);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.answered.size() == 3; }, 10000));
    EXPECT_EQ(rig.answered, sent);
    EXPECT_EQ(rig.answeredKeys, (QList<QString>{"row0", "row1", "row2"}));
    EXPECT_EQ(rig.link.inFlight().countOf(cmpp::CMPP_SUBMIT), 0);

    // Unanswered when the link closes: the request dies with its connection,
    // so that no answer on a later connection can complete it.
    config.noSubmitResp = true;
    rig.sim.setConfig(config);
    quint32 seq = 0;
    ASSERT_TRUE(rig.link.sendSubmit(body, QStringLiteral("late"), &seq));
    EXPECT_TRUE(rig.link.inFlight().contains(seq, cmpp::CMPP_SUBMIT));
    rig.link.close();
    EXPECT_EQ(rig.link.inFlight().size(), 0);
    EXPECT_FALSE(rig.link.inFlight().contains(seq, cmpp::CMPP_SUBMIT));
}

TEST(GatewayLink, DroppedSessionIsReopenedByTheLinkTestTick)
{
    LinkRig rig;
    gateway::LinkSettings s = rig.link.settings();
    s.linkTestIntervalMs = 100;
    rig.link.setSettings(s);
    ASSERT_TRUE(rig.openAndWaitUp());
    rig.link.startLinkTests();

    rig.sim.dropConnections();
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.link.state() == State::Down; }, 5000));
    EXPECT_EQ(rig.transitions.last(), (Transition{State::Down, LinkEvent::ConnectionLost}));
    EXPECT_TRUE(rig.link.sessionOpen()); // a dropped connection keeps the session
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.link.isUp(); }, 10000));
    EXPECT_EQ(rig.transitions.mid(rig.transitions.size() - 3),
              (QList<Transition>{{State::Connecting, LinkEvent::None},
                                 {State::AwaitingLogin, LinkEvent::None},
                                 {State::Up, LinkEvent::None}}));
    rig.link.close();
}

// Small packets (our DELIVER_RESPs, the simulator's status report right
// behind its SUBMIT_RESP) must not wait for the other end's delayed ACK:
// Nagle is off on both ends of the connection, the simulator's in its
// default shape (no splitting) too.
TEST(GatewayLink, NagleIsOffOnBothEnds)
{
    LinkRig rig;
    ASSERT_TRUE(rig.openAndWaitUp());
    EXPECT_NE(noDelay(rig.link.socket()), 0);
    EXPECT_EQ(rig.link.socket()->socketOption(QAbstractSocket::LowDelayOption).toInt(), 1);
    const QList<QTcpSocket *> simSide = rig.sim.findChildren<QTcpSocket *>();
    int connected = 0;
    for (const QTcpSocket *s : simSide) {
        if (s->state() != QAbstractSocket::ConnectedState)
            continue;
        ++connected;
        EXPECT_NE(noDelay(s), 0);
    }
    EXPECT_EQ(connected, 1);
    rig.link.close();
}

// The link logs in, tests the link and has a SUBMIT answered in the version
// it is set to, against the simulator started for the same version (which
// checks every field width of it); the gateway's authenticator is verified.
TEST(GatewayLinkVersion, LogsInAndSubmitsInEitherVersion)
{
    for (const cmpp::Version v : {cmpp::Version::V2_0, cmpp::Version::V3_0}) {
        SCOPED_TRACE(cmpp::versionText(v).toStdString());
        ismg::IsmgConfig config;
        config.version = v;
        LinkRig rig(config);
        gateway::LinkSettings s = rig.link.settings();
        s.version = v;
        ASSERT_TRUE(s.verifyGateway);
        rig.link.setSettings(s);
        QSignalSpy notices(&rig.link, &GatewayLink::notice);
        ASSERT_TRUE(rig.openAndWaitUp());

        rig.link.linkTestTick();
        ASSERT_TRUE(QTest::qWaitFor([&] {
            for (const QList<QVariant> &n : notices)
                if (n[0].value<gateway::LinkEvent>() == gateway::LinkEvent::LinkTestAnswered)
                    return true;
            return false;
        }, 10000));

        cmpp::Submit submit;
        submit.serviceId = "HELP";
        submit.msgSrc = config.spId;
        submit.srcId = "1065800";
        submit.destTerminalIds = {"13912345678"};
        submit.msgContent = "hi";
        quint32 seq = 0;
        ASSERT_TRUE(rig.link.sendSubmit(submit.encodeBody(cmpp::layoutOf(v)), QStringLiteral("row-1"), &seq));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !rig.answered.isEmpty(); }, 10000));
        EXPECT_EQ(rig.answered, QList<quint32>{seq});
        ASSERT_EQ(rig.sim.submits().size(), 1);
        EXPECT_EQ(rig.sim.submits()[0].decodeResult, 0) << rig.sim.submits()[0].decodeProblem.toStdString();
        EXPECT_EQ(rig.sim.submits()[0].dest(), "13912345678");
        EXPECT_EQ(rig.sim.stats().brokenStreams, 0u);
    }
}

// A gateway of the other version, either way round: the login ends with
// VersionMismatch and one report naming both versions; no fallback.
TEST(GatewayLinkVersion, MismatchInEitherDirectionIsReported)
{
    using cmpp::Version;
    const struct {
        const char *name;
        Version ours;
        Version gateway;
        int forceStatus;
        quint32 status;
        gateway::LinkEvent operatorNotice;
    } cases[] = {
        // The 3.0 gateway refuses Version 0x20 with Status 4 in its own 21-byte layout.
        {"2.0 link, 3.0 gateway", Version::V2_0, Version::V3_0, -1, 4, gateway::LinkEvent::LoginRefused},
        // The 2.0 gateway refuses 0x30 with Status 4 in the 18-byte layout.
        {"3.0 link, 2.0 gateway", Version::V3_0, Version::V2_0, -1, 4, gateway::LinkEvent::LoginRefused},
        // A 2.0 gateway that accepts anything still answers with its Version 0x20.
        {"3.0 link, 2.0 gateway that says 0", Version::V3_0, Version::V2_0, 0, 0,
         gateway::LinkEvent::LoginAnswerMalformed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ismg::IsmgConfig config;
        config.version = c.gateway;
        config.forceStatus = c.forceStatus;
        LinkRig rig(config);
        gateway::LinkSettings s = rig.link.settings();
        s.version = c.ours;
        rig.link.setSettings(s);
        QSignalSpy mismatch(&rig.link, &GatewayLink::versionMismatchFound);
        QSignalSpy notices(&rig.link, &GatewayLink::notice);
        rig.link.open({});
        ASSERT_TRUE(QTest::qWaitFor([&] { return rig.transitions.size() >= 3; }, 10000));
        EXPECT_EQ(rig.transitions.last(), (Transition{State::Down, LinkEvent::VersionMismatch}));
        EXPECT_FALSE(rig.link.sessionOpen());
        ASSERT_EQ(mismatch.size(), 1);
        EXPECT_EQ(mismatch[0][0].toUInt(), uint(c.ours));
        EXPECT_EQ(mismatch[0][1].toUInt(), uint(c.gateway));
        EXPECT_EQ(mismatch[0][2].toUInt(), c.status);
        bool sawOperatorNotice = false;
        for (const QList<QVariant> &n : notices) {
            EXPECT_NE(n[0].value<gateway::LinkEvent>(), gateway::LinkEvent::LoginAccepted);
            sawOperatorNotice |= n[0].value<gateway::LinkEvent>() == c.operatorNotice;
        }
        EXPECT_TRUE(sawOperatorNotice);
    }
}

// Which CONNECT_RESP reads as another version: the Version byte decides, and
// the answer's layout only when the gateway leaves that byte 0. The bytes are
// fed straight to the link, authenticator checks off.
TEST(GatewayLinkVersion, VersionByteDecidesLayoutOnlyWhenItIsZero)
{
    using cmpp::Version;
    const QByteArray digest(16, '\x5A');
    const QByteArray head30 = QByteArray::fromHex("00000021800000010000000100000000");
    const QByteArray head20 = QByteArray::fromHex("0000001E800000010000000100");
    const struct {
        const char *name;
        Version ours;
        QByteArray packet;
        bool up;
        int theirs;
    } cases[] = {
        {"2.0, 4-byte Status from a gateway saying 0x20", Version::V2_0, head30 + digest + "\x20", true, 0},
        {"2.0, Version byte 0", Version::V2_0, head20 + digest + QByteArray(1, '\0'), true, 0},
        {"3.0, 3.0 answer", Version::V3_0, head30 + digest + "\x30", true, 0},
        {"2.0, 4-byte Status and 0x30", Version::V2_0, head30 + digest + "\x30", false, 0x30},
        {"3.0, 1-byte Status and Version byte 0", Version::V3_0, head20 + digest + QByteArray(1, '\0'), false,
         0x20},
    };
    for (const auto &c : cases) {
        GatewayLink link([] { return std::pair<QString, int>(QStringLiteral("127.0.0.1"), 1); },
                         [] { return QDateTime::currentDateTime(); });
        gateway::LinkSettings s;
        s.version = c.ours;
        s.verifyGateway = false;
        link.setSettings(s);
        QSignalSpy mismatch(&link, &GatewayLink::versionMismatchFound);
        link.feed(c.packet);
        EXPECT_EQ(link.isUp(), c.up) << c.name;
        ASSERT_EQ(mismatch.size(), c.up ? 0 : 1) << c.name;
        if (!c.up) {
            EXPECT_EQ(mismatch[0][1].toInt(), c.theirs) << c.name;
        }
    }
}
