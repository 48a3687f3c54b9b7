// The campaign beside the HTTP API: the same campaign with reports (ismg-sim
// reporting 100 ms after each answer, MO DELIVERs at a steady rate) on a fresh
// store each time, once alone and once beside each load an application puts
// on cmpp2sp's API while it runs: webhooks for every MO and report to a local
// receiver; single-message requests at a set rate over kept-alive connections;
// batch requests of 1,000 messages at a set rate. The load lasts as long as
// the MO DELIVERs. What an operator feels: whether DELIVERs are still answered
// at once (p99 < 5 ms at the simulator) while applications send and are told.
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <memory>

#include "bench/ApiLoad.h"
#include "bench/BenchDb.h"
#include "bench/Harness.h"
#include "bench/Scenarios.h"

namespace bench {

namespace {

// Webhooks are on in each load but None; Single and Batch add requests on top of them.
enum class Load { None, Webhooks, Single, Batch };

struct LoadKind {
    Load load;
    const char *name; // in --api-loads and the directory names
    const char *title;
};

// None stands first so that its figures are there to compare with when the other loads run.
const LoadKind kLoads[] = {
    {Load::None, "none", "alone"},
    {Load::Webhooks, "webhooks", "beside webhooks"},
    {Load::Single, "single", "beside single-message requests and webhooks"},
    {Load::Batch, "batch", "beside batch requests and webhooks"},
};

// Messages in one batch request; it also converts between messages and requests wherever a batch
// rate is set or reported.
constexpr int kBatchMessages = 1000;
constexpr int kSingleClients = 8;
constexpr int kBatchClients = 2;

// Binding to port 0 lets the system choose. The socket closes on return, which leaves the number
// for cmpp2sp to bind.
quint16 freePort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

// The application's side: its requests to the API and its webhook receiver.
class ApiCompanion : public CampaignCompanion {
public:
    // Keeps a reference to the options, which must outlive the companion.
    ApiCompanion(const Options &opt, Load load) : m_opt(opt), m_load(load) {}

    // Called before cmpp2sp starts, so the receiver is already listening and the token file is in
    // place when the process comes up.
    QString prepare(const QString &home) override
    {
        QString ini;
        // The run goes on without webhooks, but with rows in the store the summary line for the
        // events then fails.
        if (m_receiver.listen() == 0) {
            say(QStringLiteral("  the webhook receiver cannot listen: webhooks left out"));
        } else {
            const QString base = QStringLiteral("http://127.0.0.1:%1").arg(m_receiver.port.load());
            ini += QStringLiteral("MoWebhookUrl=%1/mo\nReportWebhookUrl=%1/report\nWebhookSecret=bench-secret\n")
                       .arg(base);
        }
        if (m_load == Load::Single || m_load == Load::Batch) {
            // Without requests to send, the port stays 0, no token file is written and no ApiPort
            // line is added.
            m_apiPort = freePort();
            QFile tokens(home + QStringLiteral("/ApiTokens"));
            if (tokens.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                // The same token that apiPost puts into the requests, under the name bench.
                tokens.write("bench " + QByteArray(kApiToken) + "\n");
                tokens.close();
                tokens.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
            }
            ini += QStringLiteral("ApiPort=%1\n").arg(m_apiPort);
        }
        return ini;
    }

    bool start() override
    {
        // The receiver has been listening since prepare(), so events that came before this moment
        // are subtracted later.
        m_eventsAtStart = m_receiver.events;
        m_startNs = nowNs();
        if (m_load == Load::Single)
            m_clients = std::make_unique<PacedClients>(m_apiPort, apiPost("/v1/messages", body(false)),
                                                       kSingleClients, m_opt.apiSingleRate);
        else if (m_load == Load::Batch)
            m_clients = std::make_unique<PacedClients>(m_apiPort, apiPost("/v1/messages/batch", body(true)),
                                                       kBatchClients, m_opt.apiBatchRate / kBatchMessages);
        if (m_clients)
            m_clients->start();
        // True for the webhook load as well, though it has no clients: runShape calls stop() only
        // after a true, and stop() measures the events of the period.
        return true;
    }

    void stop() override
    {
        // Time and events are taken before the clients are stopped, because stopping them waits
        // for the answers still out.
        m_seconds = secondsSince(m_startNs);
        m_eventsDuring = m_receiver.events - m_eventsAtStart;
        if (m_clients) {
            m_tally = m_clients->stop();
            // The tally runs until the last answer, so the clients' own time is the one that fits
            // it.
            m_seconds = m_clients->seconds();
        }
    }

    void finish(BenchDb &db, Summary &summary) override
    {
        // Every MO and report recorded so far is posted in the end: waited for a while.
        const QString stored = QStringLiteral("SELECT (SELECT COUNT(*) FROM CMPP2_Deliver) + "
                                              "(SELECT COUNT(*) FROM CMPP2_Report)");
        qint64 rows = 0;
        const qint64 waitStart = nowNs();
        // Looks every 500 ms for at most 60 s. The rows are counted anew each time, since more may
        // be recorded during the wait.
        pollUntil(60000, 500, [&] {
            rows = db.scalar(stored);
            return m_receiver.events >= rows;
        });
        const double caughtUp = secondsSince(waitStart);
        // The receiver's thread has ended after this, so the counts printed below no longer
        // change.
        m_receiver.finish();
        // Turns accepted requests into messages: 300 batches accepted in 60 s are 300,000
        // messages, or 5,000 a second.
        const qint64 perRequest = m_load == Load::Batch ? kBatchMessages : 1;
        const QString label = db.label();
        say(QStringLiteral("  webhooks: %1 events during the MO DELIVERs (%2/s); after them %3 events received "
                           "(%4 distinct) of %5 MO and report rows, %6 s later")
                .arg(m_eventsDuring)
                .arg(num(m_seconds > 0 ? m_eventsDuring / m_seconds : 0))
                .arg(m_receiver.events.load())
                .arg(m_receiver.distinctEvents())
                .arg(rows)
                .arg(num(caughtUp, 1)));
        // Judged by distinct ids, so an event posted twice does not stand in for one that is
        // missing.
        summary.add({QStringLiteral("Campaign beside the API: webhook events"), label,
                     QStringLiteral("%1/s while the MO came; %2 of %3 in the end")
                         .arg(num(m_seconds > 0 ? m_eventsDuring / m_seconds : 0))
                         .arg(m_receiver.distinctEvents())
                         .arg(rows),
                     QString(), QStringLiteral("every event"), m_receiver.distinctEvents() >= rows});
        // The webhook load sends no requests and has nothing more to report.
        if (!m_clients)
            return;
        const double perSecond = m_seconds > 0 ? m_tally.accepted * perRequest / m_seconds : 0;
        const double target = m_load == Load::Batch ? m_opt.apiBatchRate : m_opt.apiSingleRate;
        const QString what = m_load == Load::Batch ? QStringLiteral("batch requests of %1").arg(kBatchMessages)
                                                   : QStringLiteral("single-message requests");
        say(QStringLiteral("  API: %1 %2 accepted, %3 refused in %4 s: %5 messages/s (paced at %6/s); "
                           "request p50 %7 us, p99 %8 us")
                .arg(m_tally.accepted)
                .arg(what)
                .arg(m_tally.refused)
                .arg(num(m_seconds, 1))
                .arg(num(perSecond))
                .arg(target > 0 ? num(target) : QStringLiteral("no limit"))
                .arg(m_tally.percentileUs(50))
                .arg(m_tally.percentileUs(99)));
        // Passes when nothing was refused and at least 95 % of the pace was reached, such as 4,750
        // of 5,000 messages a second. Without a pace only refusals count.
        summary.add({QStringLiteral("Campaign beside the API: %1").arg(what), label,
                     QStringLiteral("%1 msg/s; request p99 %2 us").arg(num(perSecond)).arg(m_tally.percentileUs(99)),
                     QString(), target > 0 ? QStringLiteral("paced at %1/s").arg(num(target)) : QString(),
                     m_tally.refused == 0 && (target <= 0 || perSecond >= 0.95 * target)});
    }

private:
    // The batch repeats the single message, with a comma before each copy but the first, so both
    // loads send the same content.
    static QByteArray body(bool batch)
    {
        const QByteArray one = R"({"to":"13800138000","text":"bench","report":true})";
        if (!batch)
            return one;
        QByteArray all = R"({"messages":[)";
        for (int i = 0; i < kBatchMessages; ++i)
            all += (i ? "," : "") + one;
        return all + "]}";
    }

    // The load is fixed for the companion's life and the counters serve one run, going through
    // prepare, start, stop and finish in that order.
    const Options &m_opt;
    Load m_load;
    WebhookReceiver m_receiver;
    quint16 m_apiPort = 0;
    std::unique_ptr<PacedClients> m_clients;
    RequestTally m_tally;
    qint64 m_startNs = 0;
    double m_seconds = 0;
    qint64 m_eventsAtStart = 0;
    qint64 m_eventsDuring = 0;
};

} // namespace

// Runs the chosen loads one after the other with the same number of rows, so that the latencies
// can be compared. Returns false when one of the runs did not finish, but the remaining loads are
// still run.
bool runCampaignBesideApi(const Options &opt, bool postgres, Summary &summary)
{
    const int rows = postgres ? opt.campaignServerN : opt.campaignApiN;
    say(QStringLiteral("\n== Campaign beside the HTTP API, %1: %2 rows each time; single requests paced at %3 "
                       "msg/s, batch at %4 msg/s (0: as fast as answered); one fresh store per run")
            .arg(storeLabel(opt, postgres))
            .arg(rows)
            .arg(num(opt.apiSingleRate))
            .arg(num(opt.apiBatchRate)));
    bool ok = true;
    CampaignFigures alone;
    bool haveAlone = false;
    for (const LoadKind &kind : kLoads) {
        // When the run alone is left out of the choice, the others go without a baseline.
        if (!opt.apiLoads.contains(QLatin1String(kind.name)))
            continue;
        // A new companion for each run, since its receiver and tally hold the counts of one run.
        // It stays null for the campaign alone.
        std::unique_ptr<ApiCompanion> companion;
        if (kind.load != Load::None)
            companion = std::make_unique<ApiCompanion>(opt, kind.load);
        CampaignFigures figures;
        const QString name = QStringLiteral("Campaign-api-%1").arg(QLatin1String(kind.name));
        const bool ran = runCampaignBeside(opt, postgres, name, rows, companion.get(), &figures, summary);
        // Combined after the run rather than in one expression with it, where an earlier failure
        // would skip the call.
        ok = ok && ran;
        // The baseline gets no line of its own here; runShape has already added its figures to the
        // summary.
        if (kind.load == Load::None) {
            alone = figures;
            haveAlone = true;
            continue;
        }
        // Sets the latencies beside the baseline, but passes or fails on p99 alone; a p99 of 0
        // means that the burst gave no figures.
        summary.add({QStringLiteral("Campaign %1: MO DELIVER answers").arg(QLatin1String(kind.title)),
                     storeLabel(opt, postgres),
                     QStringLiteral("p50 %1 us, p99 %2 us, max %3 us").arg(figures.p50Us).arg(figures.p99Us).arg(figures.maxUs),
                     haveAlone ? QStringLiteral("alone: p50 %1 us, p99 %2 us, max %3 us")
                                     .arg(alone.p50Us)
                                     .arg(alone.p99Us)
                                     .arg(alone.maxUs)
                               : QString(),
                     QStringLiteral("p99 < 5000 us"), figures.p99Us > 0 && figures.p99Us < 5000});
    }
    return ok;
}

} // namespace bench
