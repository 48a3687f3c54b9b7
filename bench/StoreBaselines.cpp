// The store's own limits, beside which the campaign's figures are read: how
// fast the database takes plain rows in batches (no procedures, no
// protocol), and how long one synced commit takes (what a store that keeps
// what it acknowledged can never beat per transaction).
#include <QDir>

#include "bench/Baselines.h"
#include "bench/BenchDb.h"
#include "bench/Scenarios.h"

namespace bench {

// Returns false if the store cannot be made or either measurement reports an error. In the second
// case the figures reached so far are still printed and added to the summary, marked as not ok.
bool runStoreBaselines(const Options &opt, bool postgres, Summary &summary)
{
    const QString dir = opt.workDir + QStringLiteral("/baselines-") + storeTag(opt, postgres);
    const int n = opt.outboundN;
    const int commits = opt.baselineCommits;
    QString error;
    say(QStringLiteral("\n== Store baselines, %1: %2 rows in batches of 500, %3 synced commits")
            .arg(storeLabel(opt, postgres))
            .arg(n)
            .arg(commits));
    auto db = freshStore(opt, postgres, dir, QStringLiteral("cmpp2_bench_baselines"), &error);
    if (!db) {
        say(QStringLiteral("  FAILED: store: ") + error);
        return false;
    }
    // The two limits are measured one after the other, so neither slows the other down. With
    // 100000 rows, batches of 500 make 200 commits.
    const Rate batch = batchInsertLimit(db->spec(), n, 500);
    const Rate commit = syncedCommitLimit(db->spec(), commits);
    // 2000 commits in 4 s give 4 * 1000 / 2000 = 2 ms each. If no commit succeeded the figure is
    // 0, which avoids dividing by zero.
    const double commitMs = commit.count > 0 ? commit.seconds * 1000 / commit.count : 0;
    say(QStringLiteral("  batched insert: %1 rows/s (%2 rows in %3 s)%4")
            .arg(num(batch.perSecond()))
            .arg(batch.count)
            .arg(num(batch.seconds, 2))
            .arg(batch.error.isEmpty() ? QString() : QStringLiteral("  [%1]").arg(batch.error)));
    say(QStringLiteral("  synced commit: %1 ms each (%2 commits/s)%3")
            .arg(num(commitMs, 3))
            .arg(num(commit.perSecond()))
            .arg(commit.error.isEmpty() ? QString() : QStringLiteral("  [%1]").arg(commit.error)));
    summary.add({QStringLiteral("Baseline: batched insert, 500 rows per commit"), db->label(),
                 QStringLiteral("%1 rows/s").arg(num(batch.perSecond())), QString(), QString(),
                 batch.error.isEmpty()});
    summary.add({QStringLiteral("Baseline: one synced commit"), db->label(), QStringLiteral("%1 ms").arg(num(commitMs, 3)),
                 QString(), QString(), commit.error.isEmpty()});
    return batch.error.isEmpty() && commit.error.isEmpty();
}

} // namespace bench

namespace bench {

// Takes its row count from campaignN, so --campaign-n sets the length of this run too, while --n
// has no effect on it.
bool runProtocolBaseline(const Options &opt, Summary &summary)
{
    say(QStringLiteral("\n== Protocol limit: %1 SUBMITs from the bench's own sender (window %2, no database)")
            .arg(opt.campaignN)
            .arg(opt.submitWindow));
    Simulator sim;
    QString error;
    // No store is created here, so the directory for the simulator's log is made sure of first;
    // mkpath also succeeds when it exists.
    QDir().mkpath(opt.workDir);
    if (!sim.start(opt.simExe, {QStringLiteral("--quiet")}, opt.workDir + QStringLiteral("/protocol.log"), &error)) {
        say(QStringLiteral("  FAILED: ") + error);
        return false;
    }
    const Rate r = protocolSubmitLimit(sim.port(), opt.campaignN, opt.submitWindow);
    // The result is already held in r, so the simulator can go before anything is printed, whether
    // or not the measurement failed.
    sim.quit();
    say(QStringLiteral("  %1 msg/s (%2 in %3 s)%4")
            .arg(num(r.perSecond()))
            .arg(r.count)
            .arg(num(r.seconds, 2))
            .arg(r.error.isEmpty() ? QString() : QStringLiteral("  [%1]").arg(r.error)));
    // The dash stands in the store column because no database takes part.
    summary.add({QStringLiteral("Baseline: protocol limit"), QStringLiteral("-"),
                 QStringLiteral("%1 msg/s").arg(num(r.perSecond())), QString(), QString(), r.error.isEmpty()});
    return r.error.isEmpty();
}

} // namespace bench
