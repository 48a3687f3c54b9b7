// The campaign with reports, the headline scenario: a large backlog queued
// before the start, every row asking for a status report (Registered_Delivery
// 1), the gateway reporting on each accepted row shortly after its answer
// and sending MO messages at a steady rate meanwhile. What an operator
// feels: how soon every row has both its Msg_Id and its Stat, whether
// DELIVERs are still answered at once while the backlog drains, whether
// memory stays flat, and what each 1,000 rows cost in CPU here and in the
// database server.
#include <QJsonDocument>
#include <QJsonObject>

#include "bench/BenchDb.h"
#include "bench/Harness.h"
#include "bench/Scenarios.h"

namespace bench {
namespace {

// What sets one variant of the campaign apart; the run functions at the end fill it in and
// runShape does the rest. The two pointers are borrowed, may be null and must outlive the run.
struct CampaignShape {
    QString name;     // for the summary and the directory
    int reportDelayMs = 100;
    int maxRate = 0;   // MaxRate of cmpp2sp (0: none)
    int flowLimit = 0; // --flow-limit of ismg-sim (0: none)
    int rows = 0;      // 0: the store's campaign size
    CampaignCompanion *companion = nullptr; // load beside it (campaign-api)
    CampaignFigures *figures = nullptr;     // where the figures go too
};

// Fills a fresh store, starts the simulator and cmpp2sp, then waits in one loop for two
// independent ends: the backlog having Msg_Id and Stat, and the MO burst being over. Returns
// whether both came in time; whether the limits were met goes to the summary instead, so a slow
// run can still return true.
bool runShape(const Options &opt, bool postgres, const CampaignShape &shape, Summary &summary)
{
    // A row count in the shape wins over the options, which have one size for PostgreSQL and
    // another for SQLite.
    const int n = shape.rows > 0 ? shape.rows : postgres ? opt.campaignServerN : opt.campaignN;
    const int moRate = opt.campaignMoRate;
    // The burst is given as a count: 50 a second for 60 s makes 3,000 DELIVERs.
    const int deliverCount = moRate * opt.campaignMoSeconds;
    const QString dir = opt.workDir + QStringLiteral("/%1-").arg(shape.name) + storeTag(opt, postgres);
    QString error;
    say(QStringLiteral("\n== %1, %2: %3 rows queued with reports (report %4 ms after each answer), "
                       "%5 MO DELIVERs/s for %6 s (window %7)%8")
            .arg(shape.name, storeLabel(opt, postgres))
            .arg(n)
            .arg(shape.reportDelayMs)
            .arg(moRate)
            .arg(opt.campaignMoSeconds)
            .arg(opt.burstWindow)
            .arg(shape.maxRate > 0 ? QStringLiteral(", MaxRate=%1 against --flow-limit %2")
                                         .arg(shape.maxRate)
                                         .arg(shape.flowLimit)
                                   : QString()));

    auto db = freshStore(opt, postgres, dir, QStringLiteral("cmpp2_bench_campaign"), &error);
    // Taken after the store is made, so the time printed covers the filling alone.
    const qint64 fillStart = nowNs();
    if (!db || !db->fillQueue(n, 1, &error)) {
        say(QStringLiteral("  FAILED: store: ") + error);
        return false;
    }
    say(QStringLiteral("  queue filled in %1 s").arg(num(secondsSince(fillStart), 1)));

    QStringList simOptions{QStringLiteral("--quiet"), QStringLiteral("--report-delay-ms"),
                           QString::number(shape.reportDelayMs)};
    if (shape.flowLimit > 0)
        simOptions << QStringLiteral("--flow-limit") << QString::number(shape.flowLimit);
    SpSettings settings = scenarioSpSettings();
    settings.maxRate = shape.maxRate;
    // Has to come before startPair, since the lines it returns, with the ports the companion has
    // picked, are part of the settings cmpp2sp is started with.
    if (shape.companion)
        settings.extraIni = shape.companion->prepare(dir);
    Simulator sim;
    SpProcess sp;
    // Read after the filling and before the start, so the difference taken later leaves out the
    // cost of queueing the rows.
    const double serverCpuBefore = serverCpuSeconds(*db);
    if (!startPair(opt, dir, *db, settings, simOptions, sim, sp))
        return false;
    // The drain rate counts from here, so the time to start both processes does not lower it.
    const qint64 loggedIn = nowNs();
    PeakWatch peak;

    // MO only: the reports come from the rows themselves.
    sim.command(QStringLiteral("burst %1 %2 0 %3").arg(deliverCount).arg(opt.burstWindow).arg(moRate).toUtf8());
    // True while the companion still has to be stopped. Both places that stop it test this, so it
    // is stopped at most once, and not at all when start() returned false.
    bool besideRunning = shape.companion && shape.companion->start();
    QJsonObject burst;
    // Stays empty until the simulator's closing line has been parsed; the loop below takes an
    // empty object to mean that the burst is still going on.
    qint64 finished = 0;
    // Stays 0 when the backlog does not drain in time, and the rates below are then shown as 0.
    double drainedSeconds = 0;
    // Counting a million rows is itself work for the store: every 2 s. A
    // tuning run of a few seconds is counted often enough to time it.
    const int pollMs = n > 200000 ? 2000 : 250;
    // Gives up after six hours. Memory and threads are sampled through the last callback, so a
    // peak is the highest value sampled.
    const bool done = pollUntil(
        6 * 60 * 60 * 1000, pollMs,
        [&] {
            // The 11 characters skipped are the prefix itself with its trailing space; the JSON
            // object follows it.
            for (const QByteArray &line : sim.tail().newLines())
                if (line.startsWith("BURST done "))
                    burst = QJsonDocument::fromJson(line.mid(11)).object();
            if (besideRunning && !burst.isEmpty()) {
                shape.companion->stop(); // the load lasts as long as the MO DELIVERs
                besideRunning = false;
            }
            // No longer counted once all n are there, which spares the store while the burst goes
            // on. A failed query gives -1 and is tried again at the next poll.
            if (finished < n) {
                // The campaign's own rows: rows queued beside it come after them.
                finished = db->scalar(QStringLiteral("SELECT COUNT(*) FROM CMPP2_Submit WHERE Msg_Id IS NOT NULL "
                                                     "AND Stat IS NOT NULL AND ID <= %1")
                                          .arg(n));
                // Noticed at a poll, so the time can be late by about one interval: 2 s for a
                // large run, 250 ms for a small one.
                if (finished >= n)
                    drainedSeconds = secondsSince(loggedIn);
            }
            return finished >= n && !burst.isEmpty();
        },
        [&] { peak.sample(sp.pid()); });
    // Reached with the load still on when the wait timed out before the burst ended.
    if (besideRunning)
        shape.companion->stop();
    // Runs while cmpp2sp is still up, because the companion may wait for work that process has yet
    // to finish. It is called even if start() returned false.
    if (shape.companion)
        shape.companion->finish(*db, summary);
    // Read before sp.stop(), as the figures belong to a live process. They cover its whole life,
    // login and companion work included.
    const double cpuSeconds = readProc(sp.pid()).cpuSeconds;
    const double serverCpu = serverCpuSeconds(*db) - serverCpuBefore;
    const QJsonObject stats = sim.stats();
    // The counts are keyed by the Result code as text; a missing key at either level reads as 0.
    const qint64 flowRefusals = stats.value(QStringLiteral("submit_results")).toObject().value(QStringLiteral("8")).toInteger();
    const int spExit = sp.stop();
    const int simExit = sim.quit();

    // After a time-out without a closing line these all read as 0, which is why the check on p99
    // below also asks for more than 0.
    const qint64 p50 = burst.value(QStringLiteral("p50_us")).toInteger();
    const qint64 p99 = burst.value(QStringLiteral("p99_us")).toInteger();
    const qint64 maxUs = burst.value(QStringLiteral("max_us")).toInteger();
    const qint64 answered = burst.value(QStringLiteral("answered")).toInteger();
    const qint64 nonZero = burst.value(QStringLiteral("nonzero")).toInteger()
                           + burst.value(QStringLiteral("bad")).toInteger();
    // With 50,000 rows the factor is 0.02, so 4 s of CPU become 0.08 s per 1,000 rows.
    const double perThousand = 1000.0 / n;
    say(QStringLiteral("  MO DELIVERs: %1 of %2 answered (%3 not with Result 0), p50 %4 us, p99 %5 us, max %6 us "
                       "(at the simulator)")
            .arg(answered)
            .arg(deliverCount)
            .arg(nonZero)
            .arg(p50)
            .arg(p99)
            .arg(maxUs));
    say(QStringLiteral("  rows with Msg_Id and Stat: %1 of %2%3 (%4 rows/s from the login); reports sent %5; "
                       "Result 8 answers %6")
            .arg(finished)
            .arg(n)
            .arg(done ? QStringLiteral(" after %1 s").arg(num(drainedSeconds, 1)) : QStringLiteral(" (TIMED OUT)"))
            .arg(num(drainedSeconds > 0 ? n / drainedSeconds : 0))
            .arg(stats.value(QStringLiteral("reports_sent")).toInteger())
            .arg(flowRefusals));
    say(QStringLiteral("  CPU per 1,000 rows: cmpp2sp %1 s, database server %2; peak RSS %3, peak threads %4; "
                       "exit codes cmpp2sp %5, ismg-sim %6")
            .arg(num(cpuSeconds * perThousand, 3))
            .arg(postgres ? num(serverCpu * perThousand, 3) + QStringLiteral(" s")
                          : QStringLiteral("(SQLite works inside cmpp2sp)"))
            .arg(mb(peak.peakRssKb))
            .arg(peak.peakThreads)
            .arg(spExit)
            .arg(simExit));

    const QString label = db->label();
    const QString title = QStringLiteral("%1, %2 rows + %3 MO/s").arg(shape.name).arg(n).arg(moRate);
    // A drained backlog is not enough to pass: cmpp2sp must also have exited with 0.
    summary.add({title + QStringLiteral(": rows with Msg_Id and Stat"), label,
                 QStringLiteral("%1/%2, %3 rows/s").arg(finished).arg(n).arg(num(drainedSeconds > 0 ? n / drainedSeconds : 0)),
                 QString(), QStringLiteral("all"), done && finished >= n && spExit == 0});
    summary.add({title + QStringLiteral(": MO DELIVER answers"), label,
                 QStringLiteral("p50 %1 us, p99 %2 us, max %3 us; %4/%5 answered")
                     .arg(p50)
                     .arg(p99)
                     .arg(maxUs)
                     .arg(answered)
                     .arg(deliverCount),
                 QString(), QStringLiteral("p99 < 5000 us, max < 50000 us"),
                 answered == deliverCount && nonZero == 0 && p99 > 0 && p99 < 5000 && maxUs < 50000});
    // For information: no limit is set, so this row passes in each run.
    summary.add({title + QStringLiteral(": CPU s per 1,000 rows"), label,
                 QStringLiteral("cmpp2sp %1, server %2")
                     .arg(num(cpuSeconds * perThousand, 3))
                     .arg(postgres ? num(serverCpu * perThousand, 3) : QStringLiteral("-")),
                 QString(), QString(), true});
    // Filled by position, so the order must follow the fields of CampaignFigures. The first value
    // is the same test as in the rows line of the summary.
    if (shape.figures)
        *shape.figures = CampaignFigures{done && finished >= n && spExit == 0, p50, p99, maxUs, answered,
                                         drainedSeconds > 0 ? n / drainedSeconds : 0, cpuSeconds};
    // The peak is in kB, so the limit is 102,400; a peak of 0 means that nothing was sampled and
    // fails.
    summary.add({title + QStringLiteral(": peak memory"), label, mb(peak.peakRssKb), QString(),
                 QStringLiteral("< 100 MB"), peak.peakRssKb > 0 && peak.peakRssKb < 100 * 1024});
    // Result 8 is expected from a simulator with a flow limit, so the other shapes get no such
    // line.
    if (shape.flowLimit > 0)
        summary.add({title + QStringLiteral(": Result 8 answers"), label, QString::number(flowRefusals), QString(),
                     QStringLiteral("0"), flowRefusals == 0});
    return done;
}

} // namespace

bool runCampaignBeside(const Options &opt, bool postgres, const QString &name, int rows,
                       CampaignCompanion *companion, CampaignFigures *figures, Summary &summary)
{
    // maxRate and flowLimit keep their 0, so the companion's load is measured without a rate limit
    // on the campaign. A null companion gives the plain campaign under another name.
    CampaignShape shape;
    shape.name = name;
    shape.reportDelayMs = opt.campaignReportDelayMs;
    shape.rows = rows;
    shape.companion = companion;
    shape.figures = figures;
    return runShape(opt, postgres, shape, summary);
}

bool runCampaign(const Options &opt, bool postgres, Summary &summary)
{
    CampaignShape shape;
    shape.name = QStringLiteral("Campaign");
    shape.reportDelayMs = opt.campaignReportDelayMs;
    return runShape(opt, postgres, shape, summary);
}

bool runCampaignReportsAtOnce(const Options &opt, bool postgres, Summary &summary)
{
    CampaignShape shape;
    shape.name = QStringLiteral("Campaign-reports-at-once");
    // With no delay a report can come right behind the answer that carries its Msg_Id, the
    // tightest order for matching the two.
    shape.reportDelayMs = 0;
    return runShape(opt, postgres, shape, summary);
}

bool runCampaignMaxRate(const Options &opt, bool postgres, Summary &summary)
{
    CampaignShape shape;
    shape.name = QStringLiteral("Campaign-MaxRate");
    shape.reportDelayMs = opt.campaignReportDelayMs;
    // The same figure on both sides leaves no margin: sending faster than the simulator allows
    // shows up as Result 8 answers, and one of them fails the summary line. 10,000 rows need at
    // least 100 s at this rate.
    shape.maxRate = 100;
    shape.flowLimit = 100;
    shape.rows = opt.campaignMaxRateN; // at 100/s a million rows would take hours
    return runShape(opt, postgres, shape, summary);
}

} // namespace bench
