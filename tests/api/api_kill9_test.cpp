// The running program killed with -9 while webhook events wait for a
// receiver that refuses them: after a restart every event is posted and
// accepted once, and a message the API had answered 202 is in the queue.
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSet>
#include <QTcpServer>
#include <QTest>
#include <gtest/gtest.h>

#include "tests/api/HttpClient.h"
#include "tests/api/WebhookReceiver.h"
#include "tests/common/TempDir.h"
#include "tools/ismg-sim/IsmgGateway.h"

namespace {

const QString Program = QStringLiteral(CMPP2_BINARY_DIR "/app/cmpp2sp");
const QByteArray kToken = "kill-token-0123456789";

quint16 freePort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

struct Running {
    QProcess process;
    void start(const QString &home)
    {
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(Program, {QStringLiteral("--headless"), QStringLiteral("--home"), home});
    }
    ~Running()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
};

qint64 scalar(const QString &path, const QString &sql)
{
    qint64 n = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("kill9-check"));
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery q(db);
            q.exec(QStringLiteral("PRAGMA busy_timeout = 5000"));
            if (q.exec(sql) && q.next())
                n = q.value(0).toLongLong();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("kill9-check"));
    return n;
}

} // namespace

TEST(ApiKill9, PendingWebhookEventsAndAcceptedMessagesSurvive)
{
    ismg::IsmgGateway sim;
    ASSERT_TRUE(sim.listen());
    apitest::WebhookReceiver receiver("whsec-kill9-secret");
    for (int i = 0; i < 1000; ++i)
        receiver.script << 503;
    TestHome home;
    const quint16 apiPort = freePort();
    home.write(QStringLiteral("CMPP2.ini"),
               QStringLiteral("[Option]\r\nIP=127.0.0.1\r\nPort=%1\r\nSPCorpID=901234\r\nPasswd=secret\r\n"
                              "AdoConn=sqlite:CMPP2.db\r\nCheckTime=10000\r\nLoopTime=100000\r\n"
                              "ApiPort=%2\r\nMoWebhookUrl=%3\r\nWebhookSecret=whsec-kill9-secret\r\n")
                   .arg(sim.port())
                   .arg(apiPort)
                   .arg(receiver.url(QStringLiteral("/mo")))
                   .toUtf8());
    home.write(QStringLiteral("ApiTokens"), "app " + kToken + "\n");
    QFile::setPermissions(home.file(QStringLiteral("ApiTokens")), QFile::ReadOwner | QFile::WriteOwner);

    auto first = std::make_unique<Running>();
    first->start(home.path());
    ASSERT_TRUE(QTest::qWaitFor([&] { return sim.loggedInCount() == 1; }, 20000))
        << first->process.readAll().toStdString();
    // The webhook cursor is set before the MO come.
    const QString store = home.file(QStringLiteral("CMPP2.db"));
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return scalar(store, QStringLiteral("SELECT COUNT(*) FROM CMPP2_Webhook_Cursor")) == 1;
    }, 20000));

    {
        apitest::HttpClient http(apiPort);
        const apitest::Answer a =
            http.request("POST", "/v1/messages", R"({"to":"13700137000","text":"kept"})", kToken);
        ASSERT_EQ(a.status, 202) << a.body.toStdString();
    }
    sim.sendMo(20, 0, ismg::MoCoding::Ascii, QStringLiteral("before the kill"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return receiver.requests >= 2; }, 20000))
        << first->process.readAll().toStdString();
    EXPECT_TRUE(receiver.accepted.isEmpty());
    first->process.kill(); // SIGKILL
    ASSERT_TRUE(first->process.waitForFinished(5000));
    first.reset();
    EXPECT_EQ(scalar(store, QStringLiteral("SELECT COUNT(*) FROM CMPP2_SendQueue WHERE Dest_terminal_Id = '13700137000'")),
              1);

    receiver.script.clear();
    Running second;
    second.start(home.path());
    ASSERT_TRUE(QTest::qWaitFor([&] { return receiver.accepted.size() >= 20; }, 60000))
        << second.process.readAll().toStdString();
    QTest::qWait(500); // nothing more comes
    QSet<QString> ids;
    for (const QJsonObject &e : receiver.accepted) {
        ids.insert(e.value(QStringLiteral("event_id")).toString());
        EXPECT_EQ(e.value(QStringLiteral("text")).toString(), QStringLiteral("before the kill"));
    }
    EXPECT_EQ(receiver.accepted.size(), 20);
    EXPECT_EQ(ids.size(), 20);
    EXPECT_EQ(receiver.badSignatures, 0);
}
