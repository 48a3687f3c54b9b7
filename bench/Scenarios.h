// The measured scenarios. Each starts ismg-sim and cmpp2sp as processes of
// their own against a fresh store, prints the system's figures beside the
// baselines of the same run, and adds a line to the summary.
#pragma once

#include <QList>
#include <QString>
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
    QString pgAdmin;    // ODBC string of a PostgreSQL database to work beside; empty: none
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
    int campaignN = 1000000;   // rows queued before the campaign starts
    int campaignMoRate = 500;  // DELIVERs per second while it drains
    int campaignMoSeconds = 60; // for this long
    QList<int> links{1};     // the outbound scenario runs once per Connections value
    qint64 purgeN = 5000000;   // finished old rows of the purge scenario
    int purgeCampaignN = 100000; // campaign rows queued beside the purge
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
QString storeTag(bool postgres); // "sqlite" or "pg", for directory names
// ismg-sim and cmpp2sp logged in against `db`; false (with the reason
// printed) when the login did not happen.
bool startPair(const Options &opt, const QString &home, BenchDb &db, const SpSettings &base,
               const QStringList &simOptions, Simulator &sim, SpProcess &sp);

bool runOutbound(const Options &opt, bool postgres, Summary &summary);
bool runCampaign(const Options &opt, bool postgres, Summary &summary);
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
