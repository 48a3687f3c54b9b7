// The whole path on each store: a message posted over HTTP is sent to the
// gateway simulator, its status report reaches the application's webhook
// signed and naming the message, and the query shows it delivered; an MO
// from the simulator reaches the MO webhook.
#include <QJsonArray>
#include <QTcpServer>

#include "app/ApiLauncher.h"
#include "tests/api/HttpClient.h"
#include "tests/api/WebhookReceiver.h"
#include "tests/core/StoreBackend.h"

using namespace msgtest;

namespace {

quint16 freePort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

const QByteArray kToken = "e2e-token-0123456789";

} // namespace

class ApiEndToEnd : public OnEachStore {};

TEST_P(ApiEndToEnd, PostSendReportWebhookAndQuery)
{
    apitest::WebhookReceiver receiver("whsec-e2e-secret");
    const quint16 apiPort = freePort();
    SimRig rig(onThisStore([&](MsgIni &i) {
        i.extra = QStringLiteral("ApiPort=%1\r\nMoWebhookUrl=%2\r\nReportWebhookUrl=%3\r\nWebhookSecret=whsec-e2e-secret\r\n")
                      .arg(apiPort)
                      .arg(receiver.url(QStringLiteral("/mo")), receiver.url(QStringLiteral("/report")));
    }));
    rig.configure([](ismg::IsmgConfig &c) {
        c.reportDelayMs = 200;
        c.reportStat = "DELIVRD";
    });
    rig.home.write(QStringLiteral("ApiTokens"), "app " + kToken + "\n");
    QFile::setPermissions(rig.home.file(QStringLiteral("ApiTokens")), QFile::ReadOwner | QFile::WriteOwner);
    ASSERT_TRUE(rig.startAndLogIn()) << rig.log();
    const auto launcher = ApiLauncher::startIfConfigured(*rig.core, nullptr);
    ASSERT_TRUE(launcher);
    ASSERT_EQ(launcher->apiPort(), apiPort) << rig.log();
    // The webhook cursors are set before any traffic.
    ASSERT_TRUE(waitUntil([&] { return rig.db->count(QStringLiteral("CMPP2_Webhook_Cursor")) == 2; })) << rig.log();

    apitest::HttpClient http(apiPort);
    const apitest::Answer sent = http.request(
        "POST", "/v1/messages", R"({"to":"13912345678","text":"验证码 1234","report":true,"service_id":"AUTH"})", kToken);
    ASSERT_EQ(sent.status, 202) << sent.body.toStdString();
    const qint64 id = sent.json().value(QStringLiteral("ids")).toArray().at(0).toInteger();

    ASSERT_TRUE(waitUntil([&] { return rig.sim.submits().size() == 1; })) << rig.log();
    const ismg::SubmitRecord &submit = rig.sim.submits().at(0);
    EXPECT_EQ(submit.destTerminalIds.value(0), QByteArray("13912345678"));
    EXPECT_EQ(submit.registeredDelivery, 1);
    EXPECT_EQ(submit.serviceId, QByteArray("AUTH"));
    EXPECT_EQ(submit.msgFmt, 15);
    EXPECT_EQ(submit.text, QByteArray("\xD1\xE9\xD6\xA4\xC2\xEB 1234")); // GBK of 验证码 1234

    ASSERT_TRUE(waitUntil([&] { return !receiver.acceptedOfType(QStringLiteral("report")).isEmpty(); }, 20000))
        << rig.log();
    const QJsonObject report = receiver.acceptedOfType(QStringLiteral("report")).first();
    EXPECT_EQ(report.value(QStringLiteral("id")).toInteger(), id);
    EXPECT_EQ(report.value(QStringLiteral("stat")).toString(), QStringLiteral("DELIVRD"));
    EXPECT_EQ(report.value(QStringLiteral("to")).toString(), QStringLiteral("13912345678"));
    EXPECT_FALSE(report.value(QStringLiteral("event_id")).toString().isEmpty());
    EXPECT_EQ(receiver.badSignatures, 0);

    const QJsonObject state = http.request("GET", "/v1/messages/" + QByteArray::number(id), {}, kToken).json();
    EXPECT_EQ(state.value(QStringLiteral("state")).toString(), QStringLiteral("delivered"));
    EXPECT_EQ(state.value(QStringLiteral("msg_id")).toString(), report.value(QStringLiteral("msg_id")).toString());
    EXPECT_FALSE(state.value(QStringLiteral("sent_at")).toString().isEmpty());

    rig.sim.sendMo(1, 0, ismg::MoCoding::Gbk, QStringLiteral("退订"));
    ASSERT_TRUE(waitUntil([&] { return !receiver.acceptedOfType(QStringLiteral("mo")).isEmpty(); }, 20000))
        << rig.log();
    const QJsonObject mo = receiver.acceptedOfType(QStringLiteral("mo")).first();
    EXPECT_EQ(mo.value(QStringLiteral("text")).toString(), QStringLiteral("退订"));
    EXPECT_EQ(mo.value(QStringLiteral("from")).toString(), QStringLiteral("13800138000"));
    EXPECT_EQ(receiver.badSignatures, 0);
}

INSTANTIATE_TEST_SUITE_P(, ApiEndToEnd, ::testing::Values(Db::Sqlite, Db::Postgres), storetest::dbName);
