// Gateways that misbehave on purpose: one that hangs up after reading the
// login, an impostor that does not know the shared secret, one that speaks
// before the login is accepted, one that floods us with link tests and reads
// none of our answers, and a link-test period of 1 ms with the gateway down
// and up.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTimer>

#include "tests/core/CoreFixture.h"

using namespace coretest;

namespace {

QByteArray padded(const QByteArray &text, int size)
{
    return text + QByteArray(size - text.size(), '\0');
}

// A CMPP_DELIVER body written out field by field: Msg_Id, Dest_Id,
// Service_Id, TP_pid, TP_udhi, Msg_Fmt, Src_terminal_Id,
// Registered_Delivery, Msg_Length, Msg_Content, Reserved.
QByteArray deliverBody(bool report)
{
    QByteArray content = "forged";
    if (report) // Msg_Id, Stat, Submit_time, Done_time, Dest_terminal_Id, SMSC_sequence
        content = hex("11 22 33 44 55 66 77 88") + "DELIVRD" + "2612151200" + "2612151201"
                + padded("13800000000", 21) + be32(1);
    return hex("01 02 03 04 05 06 07 08") + padded("10086", 21) + padded("HELP", 10)
            + QByteArray("\0\0\x0F", 3) + padded("13800000000", 21) + QByteArray(1, char(report ? 1 : 0))
            + QByteArray(1, char(content.size())) + content + QByteArray(8, '\0');
}

// Rows in the store's inbound tables, read after Shut has drained the recorder.
qint64 storedInboundRows(const CoreHome &home)
{
    qint64 n = 0;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("inbound"));
        db.setDatabaseName(home.file(QStringLiteral("CMPP2.db")));
        EXPECT_TRUE(db.open());
        for (const char *table : {"CMPP2_Deliver", "CMPP2_Report"}) {
            QSqlQuery q(db);
            EXPECT_TRUE(q.exec(QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(table))));
            if (q.next())
                n += q.value(0).toLongLong();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("inbound"));
    return n;
}

} // namespace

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

// A link-test period of 1 ms (below CheckTime's floor: set through the
// test hook) with the gateway down: connection attempts keep a second apart.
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

// A link-test period of 1 ms with a healthy gateway: answers that take longer
// than 1 ms do not count as missing, so the link stays up.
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

// Before the login is accepted the peer has proven nothing: an impostor that
// reads our CONNECT and sends a DELIVER (a message or a status report) before
// its answer gets no DELIVER_RESP, and nothing of it is stored. The link is
// closed with one line naming the packet, and the Start ends as failed.
TEST(HostileGateway, DeliverBeforeTheLoginIsNeitherAnsweredNorStored)
{
    for (const bool report : {false, true}) {
        SCOPED_TRACE(report ? "status report" : "message");
        LinkRig rig;
        rig.home.write(QStringLiteral("BadWord.DB"), "");
        rig.peer.authenticator = QByteArray(16, '\xEE');
        rig.peer.beforeLoginAnswer = packet(0x00000005, 77, deliverBody(report));
        QSignalSpy aborted(rig.core.get(), &Controller::startAborted);
        rig.core->start();
        ASSERT_TRUE(aborted.wait(10000));
        EXPECT_TRUE(QTest::qWaitFor([&] { return rig.peer.disconnects == 1; }, 5000));
        EXPECT_TRUE(messages(*rig.core).contains(
                QStringLiteral("网关在登陆成功前发来数据包(Command_Id=0x00000005),未予处理,断开连接.")));
        EXPECT_EQ(rig.peer.commands(), QList<quint32>{0x00000001}); // no DELIVER_RESP
        EXPECT_EQ(rig.core->deliverCount() + rig.core->reportCount(), 0);
        EXPECT_EQ(rig.core->counters().delivers(), 0u);
        ASSERT_TRUE(shutAndWait(*rig.core));
        EXPECT_EQ(storedInboundRows(rig.home), 0);
    }
}

// Whatever comes before the login's answer ends the link unanswered, even
// when the right answer follows it: the Start fails and no session opens.
TEST(HostileGateway, AnyPacketBeforeTheLoginAnswerEndsTheLink)
{
    struct Case {
        const char *name;
        QByteArray packet;
        const char *line;
    } cases[] = {
        {"DELIVER", packet(0x00000005, 5, deliverBody(false)),
         "网关在登陆成功前发来数据包(Command_Id=0x00000005),未予处理,断开连接."},
        {"SUBMIT_RESP", packet(0x80000004, 1, hex("01 02 03 04 05 06 07 08 00")),
         "网关在登陆成功前发来数据包(Command_Id=0x80000004),未予处理,断开连接."},
        {"ACTIVE_TEST", packet(0x00000008, 6),
         "网关在登陆成功前发来数据包(Command_Id=0x00000008),未予处理,断开连接."},
        {"TERMINATE", packet(0x00000002, 7),
         "网关在登陆成功前发来数据包(Command_Id=0x00000002),未予处理,断开连接."},
        {"a command nobody defined", packet(0x0000ABCD, 8, "xyz"),
         "网关在登陆成功前发来数据包(Command_Id=0x0000ABCD),未予处理,断开连接."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LinkRig rig;
        rig.home.write(QStringLiteral("BadWord.DB"), "");
        rig.peer.beforeLoginAnswer = c.packet; // the right CONNECT_RESP comes behind it
        QSignalSpy aborted(rig.core.get(), &Controller::startAborted);
        QSignalSpy accepted(rig.core.get(), &Controller::loginAccepted);
        rig.core->start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return aborted.count() + accepted.count() > 0; }, 10000));
        EXPECT_EQ(aborted.count(), 1);
        EXPECT_EQ(accepted.count(), 0);
        EXPECT_FALSE(rig.core->loggedIn());
        EXPECT_TRUE(QTest::qWaitFor([&] { return rig.peer.disconnects == 1; }, 5000));
        EXPECT_EQ(rig.peer.commands(), QList<quint32>{0x00000001}); // nothing answered
        const QStringList log = messages(*rig.core);
        EXPECT_EQ(log.count(QString::fromUtf8(c.line)), 1) << log.join(u'\n').toStdString();
        EXPECT_FALSE(log.contains(QStringLiteral("网关回应:登陆成功.")));
    }
}

// A peer that writes link tests without end and reads none of our answers:
// once our answers cannot be written, its bytes stay in the kernel (and so
// with the peer) instead of in our memory, what we hold stays within one read
// buffer, and the link ends by the write-stall rule.
TEST(HostileGateway, LinkTestFloodFromAPeerThatReadsNothingStaysInTheKernel)
{
    LinkRig rig;
    rig.home.write(QStringLiteral("BadWord.DB"), "");
    ASSERT_TRUE(rig.startAndLogIn());
    gateway::GatewayLink &link = rig.core->link();
    gateway::LinkSettings settings = link.settings();
    settings.writeStallMs = 3000;
    link.setSettings(settings);

    QPointer<QTcpSocket> peer = rig.peer.conn;
    ASSERT_TRUE(peer);
    QObject::disconnect(peer, &QTcpSocket::readyRead, nullptr, nullptr);
    peer->setReadBufferSize(1); // reads nothing more: the kernel's buffers fill, then ours

    QByteArray chunk;
    for (int i = 0; i < 1 << 16; ++i)
        chunk += packet(0x00000008, quint32(i + 1));
    constexpr qint64 Cap = qint64(2) << 30;
    qint64 queued = 0;
    qint64 handedOver = 0;
    auto topUp = [&] {
        while (peer && peer->state() == QAbstractSocket::ConnectedState && peer->bytesToWrite() < (1 << 20)
               && queued < Cap) {
            peer->write(chunk);
            queued += chunk.size();
        }
    };
    QElapsedTimer clock;
    clock.start();
    QList<std::pair<qint64, qint64>> progress; // (ms, bytes handed to the kernel)
    QObject::connect(peer, &QTcpSocket::bytesWritten, peer, [&](qint64 n) {
        handedOver += n;
        progress.append({clock.elapsed(), handedOver});
        topUp();
    });

    qint64 mostHeld = 0;
    auto sample = [&] { mostHeld = qMax(mostHeld, link.bytesHeldIncoming()); };
    QObject::connect(link.socket(), &QTcpSocket::readyRead, peer, sample);
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, sample);
    sampler.start(2);

    qint64 stalledAtMs = -1;
    qint64 handedOverAtStall = 0;
    QObject::connect(&link, &gateway::GatewayLink::notice, peer, [&](gateway::LinkEvent n, qint64) {
        if (n != gateway::LinkEvent::WriteStalled || stalledAtMs >= 0)
            return;
        sample();
        stalledAtMs = clock.elapsed();
        handedOverAtStall = handedOver;
    });
    topUp();
    ASSERT_TRUE(QTest::qWaitFor([&] { return stalledAtMs >= 0; }, 60000));
    sampler.stop();

    EXPECT_FALSE(rig.core->loggedInOnThisConnection());
    EXPECT_LE(mostHeld, 4 * gateway::GatewayLink::ReadBufferBytes);
    // The stall timer ran 3 s with our reading stopped: in its last 1.5 s the
    // peer could hand the kernel nothing more (its buffers were full).
    qint64 before = 0;
    for (const auto &[ms, bytes] : progress)
        if (ms <= stalledAtMs - 1500)
            before = bytes;
    EXPECT_LT(handedOverAtStall - before, 256 * 1024)
            << "handed over " << handedOverAtStall << " bytes in all";
}
