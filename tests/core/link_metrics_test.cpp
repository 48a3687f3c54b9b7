// What the metrics endpoint is told about the links: each one's state as the
// endpoint numbers it, logins, reconnections, and the health verdict, through
// sessions that log in, lose their gateway, get it back and are shut; and
// the health and the retry count when recording to the store fails.
#include <gtest/gtest.h>

#include "app/MetricsPublisher.h"
#include "tests/core/CoreFixture.h"
#include "tests/core/MsgFixture.h"

using namespace coretest;

namespace {

// The parts of a snapshot that come from the link.
struct Seen {
    int linkState;
    quint64 logins, reconnections;
    bool healthy;
    QString reason;
    bool operator==(const Seen &) const = default;
};

void PrintTo(const Seen &s, std::ostream *os)
{
    *os << "{state " << s.linkState << ", logins " << s.logins << ", reconnections "
        << s.reconnections << ", healthy " << s.healthy << ", \"" << s.reason.toStdString() << "\"}";
}

} // namespace

TEST(LinkMetrics, StateLoginsAndReconnectionsFollowTheSession)
{
    LinkRig rig([](IniOptions &o) { o.linkTestMs = 200; });
    MetricsPublisher publisher(*rig.core);

    auto seen = [&] {
        const MetricsSnapshot s = publisher.snapshot();
        EXPECT_EQ(s.links.size(), 1);
        const LinkFigures l = s.links.value(0);
        return Seen{l.state, l.logins, l.reconnections, s.healthy, s.unhealthyReason};
    };
    EXPECT_EQ(seen(), (Seen{LinkStopped, 0, 0, false, QStringLiteral("link stopped")}));

    ASSERT_TRUE(rig.startAndLogIn());
    EXPECT_EQ(seen(), (Seen{LinkLoggedIn, 1, 0, true, QString()}));

    // The gateway hangs up: down until a link-test tick dials again, which
    // is the session's first reconnection.
    QList<Seen> changes;
    const QMetaObject::Connection watch = QObject::connect(
            &rig.core->link(), &gateway::GatewayLink::stateChanged, [&] { changes.append(seen()); });
    rig.peer.drop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return changes.size() == 4; }, 10000));
    EXPECT_EQ(changes, (QList<Seen>{{LinkDown, 1, 0, false, QStringLiteral("link down")},
                                    {LinkConnecting, 1, 1, false, QStringLiteral("link connecting")},
                                    {LinkAwaitingLogin, 1, 1, false, QStringLiteral("awaiting login")},
                                    {LinkLoggedIn, 2, 1, true, QString()}}));
    QObject::disconnect(watch);

    // A Start begins a session of its own: its dialling is no reconnection.
    ASSERT_TRUE(rig.startAndLogIn());
    EXPECT_EQ(seen(), (Seen{LinkLoggedIn, 3, 1, true, QString()}));

    ASSERT_TRUE(shutAndWait(*rig.core));
    EXPECT_EQ(seen(), (Seen{LinkStopped, 3, 1, false, QStringLiteral("link stopped")}));
}

// The endpoint is only an observer: a port that cannot be had is one line.
TEST(LinkMetrics, AnAddressThatDoesNotParseIsOneLine)
{
    LinkRig rig;
    MetricsPublisher publisher(*rig.core);
    EXPECT_EQ(publisher.start(QStringLiteral("not-an-address"), 9464), 0);
    EXPECT_EQ(messages(*rig.core),
              QStringList{QStringLiteral("监控端口无法监听(MetricsAddress=not-an-address, MetricsPort=9464): "
                                         "not-an-address is not an address. 监控未启用.")});
}

namespace {
int linkDown(const MetricsSnapshot &s)
{
    for (qsizetype i = 0; i < s.links.size(); ++i)
        if (s.links[i].state != LinkLoggedIn)
            return int(i);
    return -1;
}
} // namespace

// Two links: each has its own series, and the program is healthy only while
// both are logged in; a dropped one is named, counts its reconnection, and
// health comes back when it has logged in again by itself.
TEST(LinkMetrics, EveryLinkIsReportedAndHealthNeedsThemAll)
{
    msgtest::SimRig rig([](msgtest::MsgIni &i) {
        i.linkTestMs = 200;
        i.extra = QStringLiteral("Connections=2\r\n");
    });
    MetricsPublisher publisher(*rig.core);
    ASSERT_TRUE(rig.startAndLogIn());
    ASSERT_TRUE(msgtest::waitUntil([&] { return publisher.snapshot().healthy; }, 10000)) << rig.log();
    MetricsSnapshot s = publisher.snapshot();
    ASSERT_EQ(s.links.size(), 2);
    for (const LinkFigures &l : s.links) {
        EXPECT_EQ(l.state, LinkLoggedIn);
        EXPECT_EQ(l.logins, 1u);
        EXPECT_EQ(l.reconnections, 0u);
    }
    EXPECT_EQ(rig.core->linksUp(), 2);
    const QByteArray text = renderMetrics(s);
    EXPECT_TRUE(text.contains("cmpp2sp_link_state{link=\"1\"} 3\ncmpp2sp_link_state{link=\"2\"} 3\n")) << text.constData();
    EXPECT_TRUE(text.contains("cmpp2sp_healthy 1\n")) << text.constData();

    // The gateway drops one of them: that one is down and named, the other up.
    const QList<int> ids = rig.sim.loggedInSessionIds();
    ASSERT_EQ(ids.size(), 2);
    ASSERT_TRUE(rig.sim.dropSession(ids[0]));
    ASSERT_TRUE(msgtest::waitUntil([&] { return !publisher.snapshot().healthy; }, 5000));
    s = publisher.snapshot();
    const int down = linkDown(s);
    ASSERT_GE(down, 0);
    EXPECT_TRUE(s.unhealthyReason.startsWith(QStringLiteral("link %1: ").arg(down + 1)))
            << s.unhealthyReason.toStdString();
    EXPECT_EQ(s.links[1 - down].state, LinkLoggedIn);
    EXPECT_TRUE(rig.core->loggedInOnThisConnection()); // the other one still carries traffic

    // It logs in again on its next link test: healthy, one reconnection and a
    // second login on that link only.
    ASSERT_TRUE(msgtest::waitUntil([&] { return publisher.snapshot().healthy; }, 10000)) << rig.log();
    s = publisher.snapshot();
    EXPECT_EQ(s.links[down].logins, 2u);
    EXPECT_EQ(s.links[down].reconnections, 1u);
    EXPECT_EQ(s.links[1 - down].logins, 1u);
    EXPECT_EQ(s.links[1 - down].reconnections, 0u);

    ASSERT_TRUE(shutAndWait(*rig.core));
    s = publisher.snapshot();
    EXPECT_EQ(s.links[0].state, LinkStopped);
    EXPECT_EQ(s.links[1].state, LinkStopped);
    EXPECT_EQ(s.unhealthyReason, QStringLiteral("link 1: link stopped"));
}

// The store locked by another connection: recordings fail and are retried,
// which the retry counter shows and health reports; once the lock is gone
// the records go in and the program is healthy again.
TEST(LinkMetrics, RetriedRecordingsAreCountedAndFailingRecordingIsUnhealthy)
{
    msgtest::SimRig rig([](msgtest::MsgIni &i) { i.recordThreads = 1; });
    rig.configure([](ismg::IsmgConfig &c) { c.sendReports = false; });
    MetricsPublisher publisher(*rig.core);
    ASSERT_TRUE(rig.startAndLogIn());
    ASSERT_TRUE(msgtest::waitUntil([&] { return publisher.snapshot().healthy; }, 10000)) << rig.log();
    EXPECT_EQ(publisher.snapshot().recordingRetriesTotal, 0u);

    // The lock waits for a fetch or a recording that holds the store at this
    // moment; taken, it keeps every recording out.
    rig.db->exec(QStringLiteral("PRAGMA busy_timeout = 5000"));
    ASSERT_TRUE(rig.db->exec(QStringLiteral("BEGIN EXCLUSIVE")).isActive()) << "the store could not be locked";
    rig.sim.sendMo(2, 0, ismg::MoCoding::Ascii, QStringLiteral("locked out"));
    ASSERT_TRUE(msgtest::waitUntil([&] { return publisher.snapshot().recordingRetriesTotal >= 1; }, 30000))
            << rig.log();
    ASSERT_TRUE(msgtest::waitUntil([&] { return !publisher.snapshot().healthy; }, 5000)) << rig.log();
    EXPECT_EQ(publisher.snapshot().unhealthyReason, QStringLiteral("recording to the database fails"));
    EXPECT_TRUE(renderMetrics(publisher.snapshot()).contains("cmpp2sp_healthy 0\n"));

    rig.db->exec(QStringLiteral("COMMIT"));
    ASSERT_TRUE(msgtest::waitUntil([&] { return rig.db->count(QStringLiteral("CMPP2_Deliver")) == 2; }, 30000))
            << rig.log();
    ASSERT_TRUE(msgtest::waitUntil([&] { return publisher.snapshot().healthy; }, 5000)) << rig.log();
    const quint64 retries = publisher.snapshot().recordingRetriesTotal;
    EXPECT_GE(retries, 1u);
    const QByteArray text = renderMetrics(publisher.snapshot());
    EXPECT_TRUE(text.contains("cmpp2sp_recording_retries_total " + QByteArray::number(retries) + "\n"))
            << text.constData();

    // A counter: a new Start (a new recorder) does not take it back to 0.
    ASSERT_TRUE(rig.startAndLogIn());
    EXPECT_EQ(publisher.snapshot().recordingRetriesTotal, retries);
}
