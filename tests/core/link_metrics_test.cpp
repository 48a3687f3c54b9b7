// What the metrics endpoint is told about the link: its state as the
// endpoint numbers it, logins, reconnections, and the health verdict, through
// a session that logs in, loses its gateway, gets it back and is shut.
#include <gtest/gtest.h>

#include "app/MetricsPublisher.h"
#include "tests/core/CoreFixture.h"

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
        return Seen{s.linkState, s.loginsTotal, s.reconnectionsTotal, s.healthy, s.unhealthyReason};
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
