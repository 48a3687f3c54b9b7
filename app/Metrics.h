// What a monitoring system may know about a running program: plain values
// that the controller copies out of the link, the outbox, the inbox and the
// recorder, and that the metrics endpoint turns into Prometheus text. Nothing
// in here is a setting or a secret.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <array>
#include <atomic>

// Answer latency of DELIVERs: filled by the thread that answers (one relaxed
// atomic add per bucket boundary crossed, no lock), read by whoever publishes.
class LatencyHistogram {
public:
    // Upper bounds in seconds; the +Inf bucket is implicit.
    static constexpr std::array<double, 11> Bounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                      0.1,   0.25,   0.5,   1.0,  2.5};

    struct Counts {
        // Cumulative, as Prometheus wants them: buckets[i] = observations <= Bounds[i].
        std::array<quint64, Bounds.size()> buckets{};
        quint64 count = 0;      // also the +Inf bucket
        double sumSeconds = 0;
    };

    void observe(double seconds);
    Counts counts() const;

private:
    // Per-bucket (not cumulative) counts; the last slot is above every bound.
    std::array<std::atomic<quint64>, Bounds.size() + 1> m_buckets{};
    std::atomic<quint64> m_sumNanos{0};
};

enum LinkStateValue { LinkStopped = 0, LinkConnecting = 1, LinkAwaitingLogin = 2, LinkLoggedIn = 3, LinkDown = 4 };

// One gateway link's figures; published with the label link="N", N counting
// the links from 1 as the log lines' "[连接N]" do.
struct LinkFigures {
    int state = LinkStopped;  // a LinkStateValue
    quint64 logins = 0;        // CMPP_CONNECT_RESP with Status 0
    quint64 reconnections = 0; // the link reopened after a drop
};

struct MetricsSnapshot {
    QList<LinkFigures> links; // every configured link (Connections), in order
    quint64 submitsSentTotal = 0;   // SUBMITs handed whole to a connected socket
    QMap<quint32, quint64> submitAnswersByResult; // SUBMIT_RESP Result -> count
    bool throttled = false;         // the gateway's flow control (Result 8) holds us back
    quint64 throttleEnteredTotal = 0;
    int windowInUse = 0;            // SUBMITs sent and not yet answered
    int windowSize = 0;
    quint64 rowsFetchedTotal = 0;   // rows CMPP2_GETMESSAGE returned
    quint64 deliverMessagesTotal = 0;
    quint64 deliverReportsTotal = 0;
    quint64 deliverOtherTotal = 0;  // DELIVERs neither message nor report (undecodable)
    LatencyHistogram::Counts deliverAnswerLatency;
    quint64 journalBacklog = 0;     // journalled, not yet in the database
    quint64 recordingFailuresTotal = 0;
    quint64 recordingRetriesTotal = 0;
    qint64 processStartTime = 0;    // seconds since the epoch
    bool recordingFailing = false;  // the last recording attempt failed
    QString journalProblem;         // why the journal (Spool.db) cannot be used; empty when it works
    bool healthy = false;
    QString unhealthyReason;        // one line; shown by /healthz only
    // Retention (KeepDays): rows deleted and archived since the start, by
    // table; the age of the oldest finished row kept (-1: not known yet).
    bool retentionOn = false;
    QMap<QString, quint64> purgedRowsByTable;
    QMap<QString, quint64> archivedRowsByTable;
    qint64 oldestFinishedRowSeconds = -1;

    // The HTTP API and its webhooks (ApiPort, MoWebhookUrl, ReportWebhookUrl):
    // nothing of them is written while both are off.
    bool apiEnabled = false;
    QMap<QPair<QByteArray, int>, quint64> apiRequests; // (route, status) -> count
    bool webhooksEnabled = false;
    qint64 webhookPending = 0;
    quint64 webhookSentTotal = 0;
    quint64 webhookFailedTotal = 0;
    double webhookOldestPendingSeconds = 0;
};

// The /healthz rule: healthy when recording works and every configured link
// is logged in. Connections=N asks for N links: a monitor should hear when
// one of them stays down, even while the others carry the traffic (the
// per-link series in /metrics say which). Sets healthy and unhealthyReason
// from journalProblem, recordingFailing and the links, in that order:
// whenever recording cannot work, that is the reason; else the first link
// that is not logged in ("link down"; "link 2: link down" with several).
void judgeHealth(MetricsSnapshot &s);

// Prometheus text exposition format 0.0.4.
QByteArray renderMetrics(const MetricsSnapshot &s);
