// The API's and the webhooks' lines in /metrics: written only when they are
// on, as literal Prometheus text that promtool accepts.
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include "app/Metrics.h"

TEST(ApiMetrics, RequestsByRouteAndStatusAndTheWebhookBacklog)
{
    MetricsSnapshot s;
    EXPECT_FALSE(renderMetrics(s).contains("cmpp2sp_api_"));
    EXPECT_FALSE(renderMetrics(s).contains("cmpp2sp_webhook_"));

    s.apiEnabled = true;
    s.apiRequests.insert({"/v1/messages", 202}, 12);
    s.apiRequests.insert({"/v1/messages", 422}, 3);
    s.apiRequests.insert({"/v1/messages/{id}", 200}, 5);
    s.webhooksEnabled = true;
    s.webhookPending = 7;
    s.webhookSentTotal = 120;
    s.webhookFailedTotal = 1;
    s.webhookOldestPendingSeconds = 2.5;
    const QByteArray text = renderMetrics(s);
    for (const char *line : {
             "# TYPE cmpp2sp_api_requests_total counter\n",
             "cmpp2sp_api_requests_total{path=\"/v1/messages\",status=\"202\"} 12\n",
             "cmpp2sp_api_requests_total{path=\"/v1/messages\",status=\"422\"} 3\n",
             "cmpp2sp_api_requests_total{path=\"/v1/messages/{id}\",status=\"200\"} 5\n",
             "cmpp2sp_webhook_events_pending 7\n",
             "cmpp2sp_webhook_events_sent_total 120\n",
             "cmpp2sp_webhook_events_failed_total 1\n",
             "cmpp2sp_webhook_oldest_pending_seconds 2.5\n"})
        EXPECT_TRUE(text.contains(line)) << line;

    const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
    if (promtool.isEmpty())
        GTEST_SKIP() << "promtool is missing (Debian package prometheus)";
    QProcess check;
    check.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
    ASSERT_TRUE(check.waitForStarted());
    check.write(text);
    check.closeWriteChannel();
    ASSERT_TRUE(check.waitForFinished(30000));
    EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardOutput().toStdString()
                                   << check.readAllStandardError().toStdString();
}
