// The metrics text against literal lines, the latency histogram's buckets, and
// the endpoint scraped over real HTTP.
#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>

#include "app/MetricsServer.h"

namespace {

// Every literal line expected further down is worked out from these numbers, so a value changed
// here must change there too. Tests that need another state take a copy and alter single fields.
MetricsSnapshot sample()
{
    MetricsSnapshot s;
    // The three figures come out as state, logins and reconnections: {3, 2, 1} becomes link="1"
    // with state 3, 2 logins and 1 reconnection. The link label is the position in the list,
    // counted from 1.
    s.links = {LinkFigures{3, 2, 1}, LinkFigures{4, 1, 0}};
    s.submitsSentTotal = 120;
    // The key becomes the result label and the value its count; 117 + 3 adds up to the 120 submits
    // above.
    s.submitAnswersByResult = {{0, 117}, {8, 3}};
    s.throttled = true;
    s.throttleEnteredTotal = 1;
    s.windowInUse = 4;
    s.windowSize = 16;
    s.rowsFetchedTotal = 125;
    s.deliverMessagesTotal = 7;
    s.deliverReportsTotal = 110;
    s.deliverOtherTotal = 1;
    LatencyHistogram h;
    h.observe(0.0004);
    h.observe(0.001); // on a bound: counts in that bucket
    h.observe(0.02);
    h.observe(7.0);   // above every bound: only +Inf
    s.deliverAnswerLatency = h.counts();
    s.journalBacklog = 5;
    s.recordingFailuresTotal = 2;
    s.recordingRetriesTotal = 3;
    // The expected line carries all ten digits, so a number formatter that shortens it to
    // 1.786e+09 would fail the test.
    s.processStartTime = 1786000000;
    s.healthy = true;
    s.retentionOn = true;
    // The zero is deliberate: a table with nothing purged must still get its line.
    s.purgedRowsByTable = {{"CMPP2_Report", 12}, {"CMPP2_SendQueue", 0}};
    s.archivedRowsByTable = {{"CMPP2_Report", 12}};
    // 30 days are 2592000 seconds; this is 61 seconds more.
    s.oldestFinishedRowSeconds = 2592061;
    return s;
}

// Plain copies of what a test compares, so they stay valid after the network objects are gone. A
// status of 0 means that no HTTP status arrived.
struct Reply {
    int status = 0;
    QByteArray contentType;
    QByteArray body;
};

// Fetches one path and blocks until the answer is in. The path is glued straight to the port, so
// it must start with a slash.
Reply get(quint16 port, const QString &path)
{
    QNetworkAccessManager nam;
    QNetworkReply *r = nam.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path))));
    QSignalSpy done(r, &QNetworkReply::finished);
    // The spy's wait looks for a new emission, so waiting on a reply that has already finished
    // would run into the timeout. The wait also turns the event loop, which the request needs to
    // get anywhere.
    if (!r->isFinished()) {
        EXPECT_TRUE(done.wait(10000)) << path.toStdString();
    }
    // Error answers such as 404 and 503 fill these fields too, which lets the tests compare their
    // status and body.
    Reply out{r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
              r->header(QNetworkRequest::ContentTypeHeader).toByteArray(), r->readAll()};
    return out;
}

} // namespace

// Each expected piece is searched for as a substring, so families may come in any order, but the
// lines inside one piece must follow each other directly.
TEST(Metrics, TextHoldsEveryFamilyWithLiteralLines)
{
    const QByteArray text = renderMetrics(sample());
    // The closing newline in each piece matters: without it "120" would also match "1200".
    // Histogram buckets are cumulative: 0.0004 and 0.001 give 2 from le="0.001" on, 0.02 raises
    // that to 3 at le="0.025", and 7.0 appears only in +Inf, making 4. The sum is 0.0004 + 0.001 +
    // 0.02 + 7.0 = 7.0214.
    const char *const lines[] = {
        "# TYPE cmpp2sp_link_state gauge\ncmpp2sp_link_state{link=\"1\"} 3\ncmpp2sp_link_state{link=\"2\"} 4\n",
        "# TYPE cmpp2sp_logins_total counter\ncmpp2sp_logins_total{link=\"1\"} 2\ncmpp2sp_logins_total{link=\"2\"} 1\n",
        "# TYPE cmpp2sp_reconnections_total counter\ncmpp2sp_reconnections_total{link=\"1\"} 1\n"
        "cmpp2sp_reconnections_total{link=\"2\"} 0\n",
        "cmpp2sp_submits_sent_total 120\n",
        "cmpp2sp_submit_answers_total{result=\"0\"} 117\ncmpp2sp_submit_answers_total{result=\"8\"} 3\n",
        "cmpp2sp_flow_control_active 1\n",
        "cmpp2sp_flow_control_entered_total 1\n",
        "cmpp2sp_window_in_use 4\n",
        "cmpp2sp_window_size 16\n",
        "cmpp2sp_rows_fetched_total 125\n",
        "cmpp2sp_delivers_total{kind=\"message\"} 7\n"
        "cmpp2sp_delivers_total{kind=\"report\"} 110\n"
        "cmpp2sp_delivers_total{kind=\"other\"} 1\n",
        "# TYPE cmpp2sp_deliver_answer_seconds histogram\n"
        "cmpp2sp_deliver_answer_seconds_bucket{le=\"0.001\"} 2\n"
        "cmpp2sp_deliver_answer_seconds_bucket{le=\"0.0025\"} 2\n"
        "cmpp2sp_deliver_answer_seconds_bucket{le=\"0.005\"} 2\n"
        "cmpp2sp_deliver_answer_seconds_bucket{le=\"0.01\"} 2\n"
        "cmpp2sp_deliver_answer_seconds_bucket{le=\"0.025\"} 3\n"
        "cmpp2sp_deliver_answer_seconds_bucket{le=\"0.05\"} 3\n"
        "cmpp2sp_deliver_answer_seconds_bucket{le=\"0.1\"} 3\n"
        "cmpp2sp_deliver_answer_seconds_bucket{le=\"0.25\"} 3\n"
        "cmpp2sp_deliver_answer_seconds_bucket{le=\"0.5\"} 3\n"
        "cmpp2sp_deliver_answer_seconds_bucket{le=\"1\"} 3\n"
        "cmpp2sp_deliver_answer_seconds_bucket{le=\"2.5\"} 3\n"
        "cmpp2sp_deliver_answer_seconds_bucket{le=\"+Inf\"} 4\n"
        "cmpp2sp_deliver_answer_seconds_sum 7.0214\n"
        "cmpp2sp_deliver_answer_seconds_count 4\n",
        "cmpp2sp_journal_backlog 5\n",
        "cmpp2sp_recording_failures_total 2\n",
        "cmpp2sp_recording_retries_total 3\n",
        "cmpp2sp_healthy 1\n",
        "# TYPE process_start_time_seconds gauge\nprocess_start_time_seconds 1786000000\n",
    };
    for (const char *expected : lines)
        EXPECT_TRUE(text.contains(expected)) << "missing:\n" << expected << "\nin:\n" << text.constData();
}

TEST(Metrics, RetentionFamiliesOnlyWhenKeepDaysIsSet)
{
    MetricsSnapshot s = sample();
    // The name holds one quote and one backslash. Both must be escaped in a label value, or the
    // quote would end the label early; the text therefore shows a backslash before each of them.
    s.purgedRowsByTable.insert(QStringLiteral("sp\"own\\table"), 1); // a name from an SP's own procedure
    const QByteArray text = renderMetrics(s);
    const char *const lines[] = {
        "# TYPE cmpp2sp_purged_rows_total counter\n"
        "cmpp2sp_purged_rows_total{table=\"CMPP2_Report\"} 12\n"
        "cmpp2sp_purged_rows_total{table=\"CMPP2_SendQueue\"} 0\n"
        "cmpp2sp_purged_rows_total{table=\"sp\\\"own\\\\table\"} 1\n",
        "# TYPE cmpp2sp_archived_rows_total counter\ncmpp2sp_archived_rows_total{table=\"CMPP2_Report\"} 12\n",
        "# TYPE cmpp2sp_oldest_finished_row_age_seconds gauge\ncmpp2sp_oldest_finished_row_age_seconds 2592061\n",
    };
    for (const char *expected : lines)
        EXPECT_TRUE(text.contains(expected)) << "missing:\n" << expected << "\nin:\n" << text.constData();

    // -1 stands for an unknown age, and the whole family is left out instead of showing a negative
    // age.
    s.oldestFinishedRowSeconds = -1; // no purge has said yet
    EXPECT_FALSE(renderMetrics(s).contains("cmpp2sp_oldest_finished_row_age_seconds"));
    // The map of purged rows is still filled here, so the flag alone decides whether the family
    // appears.
    s.retentionOn = false;
    EXPECT_FALSE(renderMetrics(s).contains("cmpp2sp_purged_rows_total"));
}

// Both odd values are still counted, as observations of 0: count 2, both in the first bucket, sum
// 0. A NaN added to the sum would make it NaN for good, and a negative one would make it fall.
TEST(Metrics, HistogramIgnoresNegativeAndNaNAsZero)
{
    LatencyHistogram h;
    h.observe(-1.0);
    h.observe(std::nan(""));
    const LatencyHistogram::Counts c = h.counts();
    EXPECT_EQ(c.count, 2u);
    EXPECT_EQ(c.buckets[0], 2u);
    EXPECT_EQ(c.sumSeconds, 0.0);
}

class MetricsEndpoint : public ::testing::Test {
protected:
    MetricsServer server;
    quint16 port = 0;
    void SetUp() override
    {
        QString error;
        // Port 0 lets the system pick a free port, so test programs running side by side don't
        // collide. The returned number is the real port, and 0 means that listening failed.
        port = server.listen(QHostAddress::LocalHost, 0, &error);
        ASSERT_NE(port, 0) << error.toStdString();
    }
};

TEST_F(MetricsEndpoint, ScrapePassesPromtoolAndCountersMove)
{
    MetricsSnapshot s = sample();
    server.publish(s);
    const Reply first = get(port, QStringLiteral("/metrics"));
    EXPECT_EQ(first.status, 200);
    // Compared as a whole, because the version parameter tells a Prometheus scraper which text
    // format follows.
    EXPECT_EQ(first.contentType, "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_TRUE(first.body.contains("cmpp2sp_submits_sent_total 120\n"));

    ++s.submitsSentTotal;
    ++s.deliverMessagesTotal;
    // The second scrape must show the newly published snapshot: 120 becomes 121 and 7 becomes 8.
    server.publish(s);
    const Reply second = get(port, QStringLiteral("/metrics"));
    EXPECT_TRUE(second.body.contains("cmpp2sp_submits_sent_total 121\n"));
    EXPECT_TRUE(second.body.contains("cmpp2sp_delivers_total{kind=\"message\"} 8\n"));

    const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
    // On a developer's machine a missing promtool skips just the lint, after the checks above have
    // run. With CI set to "true" it is a failure, so the lint can't drop out there unnoticed.
    if (promtool.isEmpty()) {
        if (qEnvironmentVariable("CI") == QLatin1String("true"))
            FAIL() << "promtool is missing (Debian package prometheus)";
        GTEST_SKIP() << "promtool is missing (Debian package prometheus): text format not linted";
    }
    QProcess check;
    check.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
    ASSERT_TRUE(check.waitForStarted());
    check.write(second.body);
    // promtool reads the metrics from standard input up to its end; without closing the channel it
    // would go on waiting for more.
    check.closeWriteChannel();
    ASSERT_TRUE(check.waitForFinished(30000));
    EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardOutput().constData()
                                   << check.readAllStandardError().constData();
}

TEST_F(MetricsEndpoint, HealthFollowsThePublishedFlag)
{
    // Nothing has been published yet, and that must count as unhealthy.
    Reply r = get(port, QStringLiteral("/healthz"));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "starting\n");

    MetricsSnapshot s = sample();
    server.publish(s);
    r = get(port, QStringLiteral("/healthz"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok\n");

    s.healthy = false;
    s.links = {LinkFigures{LinkDown, 1, 0}};
    // The newline comes back as a space in the body.
    s.unhealthyReason = QStringLiteral("link down\nsince 10:00"); // still one line
    server.publish(s);
    r = get(port, QStringLiteral("/healthz"));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "link down since 10:00\n");

    // The reason text is still set, yet the answer is 200 again: the flag decides, not the text.
    s.healthy = true;
    server.publish(s);
    EXPECT_EQ(get(port, QStringLiteral("/healthz")).status, 200);
}

TEST_F(MetricsEndpoint, OtherPathsAre404)
{
    // Published first, so a 404 can't come from an empty server. The paths include near misses
    // such as /metricsx and /metrics/x, which a mere prefix match would let through.
    server.publish(sample());
    for (const char *path : {"/", "/metricsx", "/metrics/x", "/settings", "/healthz/x", "/CMPP2.ini"})
        EXPECT_EQ(get(port, QLatin1String(path)).status, 404) << path;
}
