// The campaign: a large backlog queued before the start, draining while the
// gateway sends MO messages and status reports at a steady rate. What an
// operator feels: how soon the first SUBMIT leaves after the login, whether
// DELIVERs are still answered at once while the backlog drains, and whether
// memory stays flat however large the backlog is.
#include <QJsonDocument>
#include <QJsonObject>

#include "bench/BenchDb.h"
#include "bench/Harness.h"
#include "bench/Scenarios.h"

namespace bench {

bool runCampaign(const Options &opt, bool postgres, Summary &summary)
{
    const int n = opt.campaignN;
    const int moRate = opt.campaignMoRate;
    const int deliverCount = moRate * opt.campaignMoSeconds;
    const QString dir = opt.workDir + QStringLiteral("/campaign-") + storeTag(postgres);
    QString error;
    say(QStringLiteral("\n== Campaign, %1: %2 rows queued, %3 DELIVERs/s for %4 s (window %5, %6% reports)")
            .arg(postgres ? QStringLiteral("PostgreSQL/ODBC") : QStringLiteral("SQLite"))
            .arg(n)
            .arg(moRate)
            .arg(opt.campaignMoSeconds)
            .arg(opt.burstWindow)
            .arg(opt.reportPercent));

    auto db = freshStore(opt, postgres, dir, QStringLiteral("cmpp2_bench_campaign"), &error);
    const qint64 fillStart = nowNs();
    if (!db || !db->fillQueue(n, 0, &error)) {
        say(QStringLiteral("  FAILED: store: ") + error);
        return false;
    }
    say(QStringLiteral("  queue filled in %1 s").arg(num(secondsSince(fillStart), 1)));

    Simulator sim;
    SpProcess sp;
    if (!startPair(opt, dir, *db, scenarioSpSettings(), {QStringLiteral("--quiet")},
                   sim, sp))
        return false;
    const qint64 loggedIn = nowNs();
    PeakWatch peak;

    // The first SUBMIT: the simulator counts what it read.
    double firstSubmitSeconds = -1;
    pollUntil(30000, 10, [&] {
        if (sim.stats().value(QStringLiteral("submits")).toInteger() == 0)
            return false;
        firstSubmitSeconds = secondsSince(loggedIn);
        return true;
    });
    say(QStringLiteral("  first SUBMIT %1 s after the login")
            .arg(firstSubmitSeconds < 0 ? QStringLiteral("(none within 30)") : num(firstSubmitSeconds, 3)));

    sim.command(QStringLiteral("burst %1 %2 %3 %4")
                    .arg(deliverCount)
                    .arg(opt.burstWindow)
                    .arg(opt.reportPercent)
                    .arg(moRate)
                    .toUtf8());
    QJsonObject burst;
    qint64 recorded = 0;
    double drainedSeconds = 0;
    // Counting a million rows is itself work for the store: every 2 s.
    const bool done = pollUntil(
        6 * 60 * 60 * 1000, 2000,
        [&] {
            for (const QByteArray &line : sim.tail().newLines())
                if (line.startsWith("BURST done "))
                    burst = QJsonDocument::fromJson(line.mid(11)).object();
            if (recorded < n) {
                recorded = db->scalar(QStringLiteral("SELECT COUNT(*) FROM CMPP2_Submit WHERE Msg_Id IS NOT NULL"));
                if (recorded >= n)
                    drainedSeconds = secondsSince(loggedIn);
            }
            return recorded >= n && !burst.isEmpty();
        },
        [&] { peak.sample(sp.pid()); });
    const double cpuSeconds = readProc(sp.pid()).cpuSeconds;
    const int spExit = sp.stop();
    const int simExit = sim.quit();

    const qint64 p50 = burst.value(QStringLiteral("p50_us")).toInteger();
    const qint64 p99 = burst.value(QStringLiteral("p99_us")).toInteger();
    const qint64 maxUs = burst.value(QStringLiteral("max_us")).toInteger();
    const qint64 answered = burst.value(QStringLiteral("answered")).toInteger();
    const qint64 nonZero = burst.value(QStringLiteral("nonzero")).toInteger()
                           + burst.value(QStringLiteral("bad")).toInteger();
    say(QStringLiteral("  DELIVERs: %1 of %2 answered (%3 not with Result 0), p50 %4 us, p99 %5 us, max %6 us")
            .arg(answered)
            .arg(deliverCount)
            .arg(nonZero)
            .arg(p50)
            .arg(p99)
            .arg(maxUs));
    say(QStringLiteral("  rows: %1 of %2 answered and recorded%3 (%4 msg/s from the login); "
                       "%5 CPU s; peak RSS %6, peak threads %7; exit codes cmpp2sp %8, ismg-sim %9")
            .arg(recorded)
            .arg(n)
            .arg(done ? QStringLiteral(" after %1 s").arg(num(drainedSeconds, 1)) : QStringLiteral(" (TIMED OUT)"))
            .arg(num(drainedSeconds > 0 ? n / drainedSeconds : 0))
            .arg(num(cpuSeconds, 1))
            .arg(mb(peak.peakRssKb))
            .arg(peak.peakThreads)
            .arg(spExit)
            .arg(simExit));

    const QString label = db->label();
    summary.add({QStringLiteral("Campaign, %1 rows + %2 DELIVER/s").arg(n).arg(moRate), label,
                 QStringLiteral("DELIVER p99 %1 us, max %2 us; %3/%4 answered").arg(p99).arg(maxUs).arg(answered).arg(
                         deliverCount),
                 QString(), QStringLiteral("p99 < 5000 us, max < 50000 us"),
                 answered == deliverCount && nonZero == 0 && p99 > 0 && p99 < 5000 && maxUs < 50000});
    summary.add({QStringLiteral("Campaign rows sent and recorded"), label,
                 QStringLiteral("%1/%2 in %3 s").arg(recorded).arg(n).arg(num(drainedSeconds, 1)), QString(),
                 QStringLiteral("all"), done && recorded >= n && spExit == 0});
    summary.add({QStringLiteral("Campaign peak memory"), label, mb(peak.peakRssKb), QString(),
                 QStringLiteral("< 100 MB"), peak.peakRssKb > 0 && peak.peakRssKb < 100 * 1024});
    summary.add({QStringLiteral("Campaign first SUBMIT after the login"), label,
                 firstSubmitSeconds < 0 ? QStringLiteral("none") : QStringLiteral("%1 s").arg(num(firstSubmitSeconds, 3)),
                 QString(), QStringLiteral("< 2 s"), firstSubmitSeconds >= 0 && firstSubmitSeconds < 2});
    return done;
}

} // namespace bench
