/*
 * Collects answer times in a histogram and turns a snapshot of the program's figures into a health
 * verdict and a page in the Prometheus text format. The histogram is updated and read through
 * relaxed atomics, without a lock. judgeHealth writes its verdict into the snapshot and
 * renderMetrics only prints it, so the verdict must be reached before rendering. Rendering works
 * from the snapshot alone and appends everything to one buffer.
 */
#include "app/Metrics.h"

#include <cmath>

void LatencyHistogram::observe(double seconds)
{
    if (!(seconds >= 0)) // negative or NaN: a clock step, not a latency
        seconds = 0;
    // Finds the first bound not below the value, so a value equal to a bound belongs to that
    // bound's bucket, as the format's "le" (less or equal) demands. With bounds 1 and 2, a value
    // of 2 goes to index 1 and 2.5 to index 2, the extra bucket past the last bound. m_buckets
    // therefore needs one element more than Bounds.
    std::size_t i = 0;
    while (i < Bounds.size() && seconds > Bounds[i])
        ++i;
    m_buckets[i].fetch_add(1, std::memory_order_relaxed);
    // The sum is kept in whole nanoseconds so that an integer fetch_add suffices: 0.0025 s adds
    // 2500000. Bucket and sum are two separate steps, and a reader in between may see one without
    // the other.
    m_sumNanos.fetch_add(quint64(std::llround(seconds * 1e9)), std::memory_order_relaxed);
}

// Stored buckets hold separate counts; the result holds running totals. With two bounds and stored
// counts 3, 2 and 1, buckets become 3 and 5 and count becomes 6.
LatencyHistogram::Counts LatencyHistogram::counts() const
{
    Counts c;
    quint64 running = 0;
    for (std::size_t i = 0; i < Bounds.size(); ++i) {
        running += m_buckets[i].load(std::memory_order_relaxed);
        c.buckets[i] = running;
    }
    // The count is derived from the buckets already read, not from a counter of its own, so it
    // can't be smaller than the last bucket even while observe() runs.
    c.count = running + m_buckets[Bounds.size()].load(std::memory_order_relaxed);
    c.sumSeconds = double(m_sumNanos.load(std::memory_order_relaxed)) / 1e9;
    return c;
}

// The first problem found supplies the reason, so the order of the checks is their priority:
// journal, database recording, then links from the first on. Pessimistic from the start, it sets
// healthy to true only after every check has passed.
void judgeHealth(MetricsSnapshot &s)
{
    s.healthy = false;
    if (!s.journalProblem.isEmpty()) {
        s.unhealthyReason = QStringLiteral("journal Spool.db cannot be used: ") + s.journalProblem;
        return;
    }
    if (s.recordingFailing) {
        s.unhealthyReason = QStringLiteral("recording to the database fails");
        return;
    }
    // Without this check an empty list would pass through the loop below and be judged healthy.
    if (s.links.isEmpty()) {
        s.unhealthyReason = QStringLiteral("no link");
        return;
    }
    for (qsizetype i = 0; i < s.links.size(); ++i) {
        QString why;
        switch (s.links[i].state) {
        // This continue belongs to the for loop: a logged-in link is fine and the next one is
        // examined. The other cases break out of the switch and end in the return below.
        case LinkLoggedIn: continue;
        case LinkStopped: why = QStringLiteral("link stopped"); break;
        case LinkConnecting: why = QStringLiteral("link connecting"); break;
        case LinkAwaitingLogin: why = QStringLiteral("awaiting login"); break;
        case LinkDown: why = QStringLiteral("link down"); break;
        // A state without a case of its own counts as unhealthy and is reported by its number.
        default: why = QStringLiteral("link state %1").arg(s.links[i].state); break;
        }
        // The link's number, counted from 1, is given only when there are several: "link 2: link
        // down" against plain "link down".
        s.unhealthyReason = s.links.size() > 1 ? QStringLiteral("link %1: %2").arg(i + 1).arg(why) : why;
        return;
    }
    s.healthy = true;
    // Removes a reason the snapshot may still carry from before.
    s.unhealthyReason.clear();
}

namespace {

class Writer {
public:
    // Writes the two heading lines of a metric. It has to come before that metric's samples, which
    // must follow as one group.
    void family(const char *name, const char *type, const char *help)
    {
        m_out += "# HELP ";
        m_out += name;
        m_out += ' ';
        m_out += help;
        m_out += "\n# TYPE ";
        m_out += name;
        m_out += ' ';
        m_out += type;
        m_out += '\n';
    }
    // The value comes as finished text, so integers and fractions share this path. Without labels
    // the braces are left out as well.
    void sample(const char *name, const QByteArray &labels, const QByteArray &value)
    {
        m_out += name;
        if (!labels.isEmpty())
            m_out += '{' + labels + '}';
        m_out += ' ' + value + '\n';
    }
    void sample(const char *name, quint64 value) { sample(name, {}, QByteArray::number(value)); }
    void one(const char *name, const char *type, const char *help, quint64 value)
    {
        family(name, type, help);
        sample(name, value);
    }
    // Moves the text out without copying it; the writer is not to be used afterwards.
    QByteArray take() { return std::move(m_out); }

private:
    QByteArray m_out;
};

// table="NAME", escaped as the text format wants: the names come from the
// database's procedure, which may be an SP's own.
QByteArray tableLabel(const QString &table)
{
    QByteArray value = table.toUtf8();
    // Backslashes must be doubled first. Done after the quotes, this step would also double the
    // backslash just put before a quote, and the quote would then end the label value early.
    value.replace('\\', "\\\\").replace('"', "\\\"").replace('\n', "\\n");
    return "table=\"" + value + '"';
}

// 15 significant digits without trailing zeros: "0.001", "2.5", "1".
QByteArray number(double v) { return QByteArray::number(v, 'g', 15); }

} // namespace

QByteArray renderMetrics(const MetricsSnapshot &s)
{
    Writer w;
    // One series per link, labelled link="1", "2", ...
    auto perLink = [&](const char *name, const char *type, const char *help, auto value) {
        // The heading is written even when there are no links. Links are numbered from 1 here as
        // in judgeHealth, so a reason and a series name the same link.
        w.family(name, type, help);
        for (qsizetype i = 0; i < s.links.size(); ++i)
            w.sample(name, "link=\"" + QByteArray::number(i + 1) + '"', QByteArray::number(value(s.links[i])));
    };
    perLink("cmpp2sp_link_state", "gauge",
            "Gateway link state: 0 stopped, 1 connecting, 2 awaiting login, 3 logged in, 4 link down.",
            [](const LinkFigures &l) { return quint64(qMax(0, l.state)); });
    perLink("cmpp2sp_logins_total", "counter", "Logins the gateway accepted.",
            [](const LinkFigures &l) { return l.logins; });
    perLink("cmpp2sp_reconnections_total", "counter", "Links reopened after a drop.",
            [](const LinkFigures &l) { return l.reconnections; });
    w.one("cmpp2sp_submits_sent_total", "counter", "CMPP_SUBMIT packets sent.", s.submitsSentTotal);

    w.family("cmpp2sp_submit_answers_total", "counter", "CMPP_SUBMIT_RESP received, by Result.");
    // Only results present in the map get a series; before the first answer the heading stands
    // alone.
    for (auto it = s.submitAnswersByResult.cbegin(); it != s.submitAnswersByResult.cend(); ++it)
        w.sample("cmpp2sp_submit_answers_total", "result=\"" + QByteArray::number(it.key()) + '"',
                 QByteArray::number(it.value()));

    w.one("cmpp2sp_flow_control_active", "gauge",
          "1 while the gateway's flow control holds submissions back.", s.throttled ? 1 : 0);
    w.one("cmpp2sp_flow_control_entered_total", "counter", "Times flow control began.",
          s.throttleEnteredTotal);
    // Negative figures are raised to 0 before the cast, since -1 as a quint64 would be printed as
    // 18446744073709551615.
    w.one("cmpp2sp_window_in_use", "gauge", "Submissions sent and not yet answered.",
          quint64(qMax(0, s.windowInUse)));
    w.one("cmpp2sp_window_size", "gauge", "Submissions allowed in flight.",
          quint64(qMax(0, s.windowSize)));
    w.one("cmpp2sp_rows_fetched_total", "counter", "Queue rows fetched from the database.",
          s.rowsFetchedTotal);

    // The kinds are fixed, so all three series are written even while they are 0.
    w.family("cmpp2sp_delivers_total", "counter", "CMPP_DELIVER received, by kind.");
    w.sample("cmpp2sp_delivers_total", "kind=\"message\"", QByteArray::number(s.deliverMessagesTotal));
    w.sample("cmpp2sp_delivers_total", "kind=\"report\"", QByteArray::number(s.deliverReportsTotal));
    w.sample("cmpp2sp_delivers_total", "kind=\"other\"", QByteArray::number(s.deliverOtherTotal));

    const char *hist = "cmpp2sp_deliver_answer_seconds";
    w.family(hist, "histogram", "Time from a CMPP_DELIVER's arrival to its CMPP_DELIVER_RESP.");
    const LatencyHistogram::Counts &h = s.deliverAnswerLatency;
    // The buckets are already running totals from counts() and are printed as they are. The +Inf
    // bucket must equal the _count sample, hence h.count serves for both.
    for (std::size_t i = 0; i < LatencyHistogram::Bounds.size(); ++i)
        w.sample("cmpp2sp_deliver_answer_seconds_bucket",
                 "le=\"" + number(LatencyHistogram::Bounds[i]) + '"', QByteArray::number(h.buckets[i]));
    w.sample("cmpp2sp_deliver_answer_seconds_bucket", "le=\"+Inf\"", QByteArray::number(h.count));
    w.sample("cmpp2sp_deliver_answer_seconds_sum", {}, number(h.sumSeconds));
    w.sample("cmpp2sp_deliver_answer_seconds_count", h.count);

    w.one("cmpp2sp_journal_backlog", "gauge",
          "Acknowledged DELIVERs and answers journalled but not yet in the database.",
          s.journalBacklog);
    w.one("cmpp2sp_recording_failures_total", "counter", "Database recordings that failed.",
          s.recordingFailuresTotal);
    w.one("cmpp2sp_recording_retries_total", "counter", "Database recordings tried again.",
          s.recordingRetriesTotal);
    // Prints the verdict as found in the snapshot; nothing is judged here.
    w.one("cmpp2sp_healthy", "gauge", "1 when every link is logged in and recording works.",
          s.healthy ? 1 : 0);
    w.family("process_start_time_seconds", "gauge", "Start time of the process since the epoch in seconds.");
    w.sample("process_start_time_seconds", {}, QByteArray::number(s.processStartTime));
    // The series of an optional feature are left out while it is off, rather than shown as 0.
    if (s.retentionOn) {
        w.family("cmpp2sp_purged_rows_total", "counter", "Finished rows deleted by retention (KeepDays), by table.");
        for (auto it = s.purgedRowsByTable.cbegin(); it != s.purgedRowsByTable.cend(); ++it)
            w.sample("cmpp2sp_purged_rows_total", tableLabel(it.key()), QByteArray::number(it.value()));
        w.family("cmpp2sp_archived_rows_total", "counter",
                 "Rows written to the archive (ArchiveDir) before their deletion, by table.");
        for (auto it = s.archivedRowsByTable.cbegin(); it != s.archivedRowsByTable.cend(); ++it)
            w.sample("cmpp2sp_archived_rows_total", tableLabel(it.key()), QByteArray::number(it.value()));
        // A negative age leaves the series out; printed as 0 it would look like a row finished
        // just now.
        if (s.oldestFinishedRowSeconds >= 0)
            w.one("cmpp2sp_oldest_finished_row_age_seconds", "gauge",
                  "Age of the oldest finished row the store keeps, as the last purge saw it.",
                  quint64(s.oldestFinishedRowSeconds));
    }
    if (s.apiEnabled) {
        // The map's key is a pair of route and status, so one route has a series for each status
        // it has answered with.
        w.family("cmpp2sp_api_requests_total", "counter", "HTTP API requests answered, by route and status.");
        for (auto it = s.apiRequests.cbegin(); it != s.apiRequests.cend(); ++it)
            w.sample("cmpp2sp_api_requests_total",
                     "path=\"" + it.key().first + "\",status=\"" + QByteArray::number(it.key().second) + '"',
                     QByteArray::number(it.value()));
    }
    if (s.webhooksEnabled) {
        w.one("cmpp2sp_webhook_events_pending", "gauge", "Webhook events not yet delivered.",
              quint64(qMax<qint64>(0, s.webhookPending)));
        w.one("cmpp2sp_webhook_events_sent_total", "counter", "Webhook events the receiver accepted.",
              s.webhookSentTotal);
        w.one("cmpp2sp_webhook_events_failed_total", "counter", "Webhook events given up after 24 hours.",
              s.webhookFailedTotal);
        // Written with family and sample because one() takes whole numbers only, and this age may
        // have a fraction.
        w.family("cmpp2sp_webhook_oldest_pending_seconds", "gauge", "Age of the oldest undelivered webhook event.");
        w.sample("cmpp2sp_webhook_oldest_pending_seconds", {}, number(s.webhookOldestPendingSeconds));
    }
    return w.take();
}
