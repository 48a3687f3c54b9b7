// The link's answers to DELIVERs, against the simulator: a handler that
// holds a read event's replies (as one waiting for its journal commit does)
// sends them later, whole and in order, on the connection the DELIVERs came
// on; once that connection has ended they go nowhere, not on the next one.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "link/GatewayLink.h"
#include "tools/ismg-sim/GatewayPackets.h"
#include "tools/ismg-sim/IsmgGateway.h"

using gateway::GatewayLink;
using gateway::LinkEvent;

namespace {

// One DELIVER_RESP as the simulator read it.
struct Answer {
    quint32 sequenceId;
    int result;
    bool ok; // length, Sequence_Id and Msg_Id echo as the simulator expects
    bool operator==(const Answer &o) const = default;
};
void PrintTo(const Answer &a, std::ostream *os) { *os << a.sequenceId << "/" << a.result << "/" << a.ok; }

// A handler that keeps every read event's replies until the test sends them.
struct HoldingRig : gateway::IncomingHandler {
    ismg::IsmgGateway sim;
    GatewayLink link;
    QList<gateway::DeliverReplies> held;
    QList<QByteArray> delivered; // Msg_Ids, in the order handed on
    QList<Answer> answers;
    int linkTestsAnswered = 0;

    HoldingRig()
        : link([this] { return std::pair<QString, int>(QStringLiteral("127.0.0.1"), sim.port()); },
               [] { return QDateTime::currentDateTime(); })
    {
        sim.listen();
        gateway::LinkSettings s;
        s.spCorpId = sim.config().spId;
        s.secret = sim.config().secret;
        s.minReconnectMs = 0;
        link.setSettings(s);
        link.setHandler(this);
        QObject::connect(&sim, &ismg::IsmgGateway::deliverRespChecked,
                         [this](quint32 seq, int result, bool ok, const QString &, qint64) {
                             answers.append({seq, result, ok});
                         });
        QObject::connect(&link, &GatewayLink::notice, [this](LinkEvent n, qint64) {
            if (n == LinkEvent::LinkTestAnswered)
                ++linkTestsAnswered;
        });
    }
    bool openAndWaitUp()
    {
        link.open({});
        return QTest::qWaitFor([&] { return link.isUp() && sim.hasLoggedInClient(); }, 10000);
    }
    // A DELIVER of an MO message from the simulator; its Sequence_Id.
    quint32 deliver(char tag)
    {
        ismg::DeliverFields f;
        f.msgId = QByteArray(8, tag);
        f.destId = "1065800";
        f.serviceId = "MO";
        f.srcTerminalId = "13800138000";
        f.content = QByteArray("hi ") + tag;
        return sim.sendDeliver(f);
    }
    bool waitDelivered(int n)
    {
        return QTest::qWaitFor([&] { return delivered.size() >= n; }, 10000);
    }
    // Everything our side wrote before this has reached the simulator once
    // the link test written behind it is answered.
    bool roundTrip()
    {
        const int before = linkTestsAnswered;
        link.linkTestTick();
        return QTest::qWaitFor([&] { return linkTestsAnswered > before; }, 10000);
    }

    void readEventStarted() override {}
    void submitAnswered(quint32, const cmpp::Decoded<cmpp::SubmitResp> &, const gateway::InFlight *) override {}
    void deliverReceived(const cmpp::Deliver &d, bool) override
    {
        delivered.append(QByteArray(reinterpret_cast<const char *>(d.msgId.bytes.data()), 8));
    }
    void readEventFinished(gateway::DeliverReplies replies) override { held.append(std::move(replies)); }
};

} // namespace

// Nothing is answered before the handler says so; then every DELIVER gets its
// answer with the Result of its read event's save (9: not saved), echoing
// its Msg_Id, in the order the DELIVERs came.
TEST(DeliverReplies, SentOnlyWhenTheHandlerSaysAndInOrder)
{
    HoldingRig rig;
    ASSERT_TRUE(rig.openAndWaitUp());
    const quint32 a = rig.deliver('a');
    const quint32 b = rig.deliver('b');
    const quint32 c = rig.deliver('c');
    ASSERT_TRUE(rig.waitDelivered(3));
    EXPECT_EQ(rig.delivered, (QList<QByteArray>{QByteArray(8, 'a'), QByteArray(8, 'b'), QByteArray(8, 'c')}));
    qsizetype owed = 0;
    for (const gateway::DeliverReplies &r : rig.held)
        owed += r.size();
    EXPECT_EQ(owed, 3);

    ASSERT_TRUE(rig.roundTrip());
    EXPECT_TRUE(rig.answers.isEmpty()); // held: nothing went out

    // The first read event's replies say "not saved", the rest "saved".
    QList<Answer> expected;
    const QList<quint32> sequences{a, b, c};
    qsizetype next = 0;
    for (qsizetype i = 0; i < rig.held.size(); ++i) {
        const bool saved = i > 0;
        EXPECT_TRUE(rig.held[i].send(saved));
        for (qsizetype k = 0; k < rig.held[i].size(); ++k)
            expected.append({sequences[next++], saved ? 0 : 9, true});
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.answers.size() >= 3; }, 10000));
    EXPECT_EQ(rig.answers.mid(0, 3), expected);
}

// The connection the DELIVERs came on ends (the gateway drops it, or ends
// the session with CMPP_TERMINATE right behind them) and the link logs in
// again before the handler sends: nothing goes out on the new connection.
TEST(DeliverReplies, OwedOnAConnectionThatEndedGoNowhere)
{
    const struct Case {
        const char *name;
        std::function<void(ismg::IsmgGateway &)> end;
    } cases[] = {
            {"dropped", [](ismg::IsmgGateway &sim) { sim.dropConnections(); }},
            {"terminated", [](ismg::IsmgGateway &sim) { sim.sendTerminate(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HoldingRig rig;
        ASSERT_TRUE(rig.openAndWaitUp());
        rig.deliver('a');
        rig.deliver('b');
        ASSERT_TRUE(rig.waitDelivered(2));
        c.end(rig.sim);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !rig.link.isConnected(); }, 10000));
        ASSERT_TRUE(rig.openAndWaitUp());

        for (const gateway::DeliverReplies &r : rig.held)
            EXPECT_FALSE(r.send(true));
        ASSERT_TRUE(rig.roundTrip());
        EXPECT_TRUE(rig.answers.isEmpty());
    }
}

// The answers are in the version the link speaks: the 3.0 simulator takes
// only a DELIVER_RESP of its own size (a 4-byte Result).
TEST(DeliverReplies, AnswersAreInTheLinksVersion)
{
    HoldingRig rig;
    ismg::IsmgConfig config = rig.sim.config();
    config.version = cmpp::Version::V3_0;
    rig.sim.setConfig(config);
    gateway::LinkSettings s = rig.link.settings();
    s.version = cmpp::Version::V3_0;
    rig.link.setSettings(s);
    ASSERT_TRUE(rig.openAndWaitUp());
    const quint32 seq = rig.deliver('z');
    ASSERT_TRUE(rig.waitDelivered(1));
    ASSERT_EQ(rig.held.size(), 1);
    EXPECT_TRUE(rig.held[0].send(false));
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.answers.size() == 1; }, 10000));
    EXPECT_EQ(rig.answers[0], (Answer{seq, 9, true}));
}
