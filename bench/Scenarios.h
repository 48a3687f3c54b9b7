// The measured scenarios. Each starts ismg-sim and cmpp2sp as processes of
// their own against a fresh store, prints the system's figures beside the
// baselines of the same run, and adds a line to the summary.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <memory>

namespace bench {

class BenchDb;
class Simulator;
class SpProcess;
struct SpSettings;

struct Options {
    QString simExe;     // tools/ismg-sim
    QString spExe;      // app/cmpp2sp
    QString workDir;    // homes, stores and logs of this run
    // The PostgreSQL database to work beside, in the form this run of a
    // scenario uses (ODBC or libpq string); empty: none. main() runs each
    // scenario once per form.
    QString pgAdmin;
    int outboundN = 100000;
    int inboundN = 100000;
    int idleSeconds = 30;
    int burstWindow = 16;  // unanswered DELIVERs the simulator allows
    int reportPercent = 50;
    int submitWindow = 1024; // unanswered SUBMITs of the protocol-limit sender
    int soakRows = 2000;
    int loopTime = 100;      // LoopTime of cmpp2sp in the outbound and inbound scenarios
    int flowN = 10000;       // queued rows of the flow-control scenario
    int flowLimit = 200;     // SUBMITs per second the simulator accepts there
    bool databaseLimit = true; // measure the per-row database baseline of outbound
    QString windowDisplay;     // outbound with cmpp2sp's window on this X display; empty: headless
    int campaignN = 1000000;   // rows queued before the campaign starts (SQLite)
    int campaignServerN = 20000; // the same on PostgreSQL, where a run of a million takes too long
    int campaignMaxRateN = 3000; // rows of the MaxRate=100 campaign (30 s at 100/s)
    int campaignMoRate = 500;  // DELIVERs per second while it drains
    int campaignMoSeconds = 60; // for this long
    int campaignReportDelayMs = 100; // a report this long after each SUBMIT_RESP
    int baselineCommits = 2000;      // synced commits of the store baseline
    int soakSeconds = 60;            // fault phase of the soak
    QList<int> links{1};     // the outbound scenario runs once per Connections value
    qint64 purgeN = 5000000;   // finished old rows of the purge scenario
    int purgeCampaignN = 100000; // campaign rows queued beside the purge
    // The CMPP version cmpp2sp and ismg-sim speak where they run as a pair
    // ("2.0" or "3.0"); the bench's own protocol-limit senders speak 2.0.
    QString version = QStringLiteral("2.0");
    // campaign-api: the campaign's rows on SQLite (PostgreSQL: campaignServerN),
    // the pace of the API's clients in messages a second (0: as fast as
    // answered) and which loads run beside it.
    int campaignApiN = 100000;
    double apiSingleRate = 5000;
    double apiBatchRate = 50000;
    QStringList apiLoads{QStringLiteral("none"), QStringLiteral("webhooks"), QStringLiteral("single"),
                         QStringLiteral("batch")};
    int consolePairs = 1;    // runs of the console scenario with and without, alternating which goes first
};

struct SummaryLine {
    QString scenario;
    QString store;
    QString figure;
    QString baseline;
    QString target;
    bool met = true;
};

class Summary {
public:
    void add(SummaryLine line) { m_lines.append(std::move(line)); }
    void print() const; // a Markdown table on stdout
    bool allMet() const;

private:
    QList<SummaryLine> m_lines;
};

// printf-style line on stdout, flushed.
void say(const QString &line);

// A fresh store in dir (SQLite) or a database pgName beside opt.pgAdmin.
std::unique_ptr<BenchDb> freshStore(const Options &opt, bool postgres, const QString &dir,
                                    const QString &pgName, QString *error);

// --- shared by the scenario files
QString num(double v, int decimals = 0);
QString mb(qint64 kb);
QString storeTag(const Options &opt, bool postgres); // "sqlite", "pg-libpq" or "pg-odbc", for directory names
QString storeLabel(const Options &opt, bool postgres); // "SQLite", "PostgreSQL/libpq" or "PostgreSQL/ODBC"
// CPU seconds (user + system) of every process of the PostgreSQL cluster
// behind `db` (the postmaster's children: backends and helpers); 0 for SQLite.
double serverCpuSeconds(BenchDb &db);
// ismg-sim and cmpp2sp logged in against `db`; false (with the reason
// printed) when the login did not happen.
bool startPair(const Options &opt, const QString &home, BenchDb &db, const SpSettings &base,
               const QStringList &simOptions, Simulator &sim, SpProcess &sp);

bool runOutbound(const Options &opt, bool postgres, Summary &summary);
// The campaign with reports (the headline), the same with each report right
// behind its answer, and the same with MaxRate=100 against a gateway that
// refuses more than 100 SUBMITs a second.
bool runCampaign(const Options &opt, bool postgres, Summary &summary);
bool runCampaignReportsAtOnce(const Options &opt, bool postgres, Summary &summary);
bool runCampaignMaxRate(const Options &opt, bool postgres, Summary &summary);
// Load run beside a campaign (the HTTP API's clients, a webhook receiver).
class CampaignCompanion {
public:
    virtual ~CampaignCompanion() = default;
    // Writes what cmpp2sp's home needs; the lines to add to its CMPP2.ini.
    virtual QString prepare(const QString &home) = 0;
    // At the login, with the MO DELIVERs; false when it could not start.
    virtual bool start() = 0;
    // When the simulator has sent the last MO DELIVER.
    virtual void stop() = 0;
    // Once every campaign row is finished, cmpp2sp still running.
    virtual void finish(BenchDb &db, Summary &summary) = 0;
};
struct CampaignFigures {
    bool ok = false;
    qint64 p50Us = 0, p99Us = 0, maxUs = 0, answered = 0; // MO DELIVER answers at the simulator
    double rowsPerSecond = 0;
    double cpuSeconds = 0; // of cmpp2sp
};
// The campaign of `rows` rows (0: the store's campaign size) with `companion`
// (may be null) beside it; its figures also in *figures.
bool runCampaignBeside(const Options &opt, bool postgres, const QString &name, int rows,
                       CampaignCompanion *companion, CampaignFigures *figures, Summary &summary);
// The campaign beside the HTTP API's load: none, webhooks, single requests, batch requests.
bool runCampaignBesideApi(const Options &opt, bool postgres, Summary &summary);
// The limits a durable store cannot beat, for SQLite and PostgreSQL: a plain
// batched insert (500 rows per transaction) and one synced commit.
bool runStoreBaselines(const Options &opt, bool postgres, Summary &summary);
// The bench's own sender against ismg-sim, campaignN SUBMITs, no database.
bool runProtocolBaseline(const Options &opt, Summary &summary);
// Outbound on SQLite headless, then with the window on a private Xvfb display.
bool runWindowBesideHeadless(const Options &opt, Summary &summary);
bool runInbound(const Options &opt, bool postgres, Summary &summary);
bool runFlow(const Options &opt, bool postgres, Summary &summary);
bool runIdle(const Options &opt, int loopTime, Summary &summary);
bool runSoak(const Options &opt, bool postgres, int seconds, Summary &summary);
// Outbound with 1, 2 and 3 cmpp2sp instances sharing one PostgreSQL queue,
// each with its own simulator, beside the protocol limit of the same run.
bool runInstances(const Options &opt, Summary &summary);
// Finished old rows purged and archived while a campaign runs, beside the campaign alone.
bool runPurge(const Options &opt, bool postgres, Summary &summary);

} // namespace bench
