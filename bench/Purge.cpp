// Retention under load: a store holding many finished rows older than
// KeepDays, purged (and archived) by cmpp2sp while a campaign with status
// reports runs, beside the same campaign without a purge. What an operator
// feels: how fast the old rows go, and whether DELIVERs are still answered
// at once and the queue still drains at its rate while they go.
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include "bench/BenchDb.h"
#include "bench/Harness.h"
#include "bench/Scenarios.h"

namespace bench {
namespace {

// `n` finished rows 40 days old, a quarter in each of CMPP2_SendQueue,
// CMPP2_Submit, CMPP2_Report (each matched to its submission) and
// CMPP2_Deliver, in one statement per table.
bool fillFinished(BenchDb &db, qint64 n, bool firstFill, QString *error)
{
    // Integer division: n = 1000000 gives 250000 rows per table, and a remainder of up to 3 is
    // dropped.
    const qint64 k = n / 4;
    const bool pg = db.isPostgres();
    const QString old = pg ? QStringLiteral("(localtimestamp(0) - interval '40 days')")
                           : QStringLiteral("datetime('now', 'localtime', '-40 days')");
    // Either way the statements can select a column i running from 1 to k: PostgreSQL generates
    // the series, SQLite takes it from the recursive query s put in front of each INSERT.
    const QString series = pg ? QStringLiteral("generate_series(1, %1) AS s(i)").arg(k)
                              : QStringLiteral("s");
    const QString with = pg ? QString()
                            : QStringLiteral("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s "
                                             "WHERE i < %1) ").arg(k);
    // The IDs are written explicitly as 1 to k, and the same i serves as Msg_Id in CMPP2_Submit
    // and MT_Msg_Id in CMPP2_Report, which is what matches them. Passing the values to one arg()
    // call replaces them in a single pass, so a percent sign in the message text is not taken for
    // a placeholder.
    const QStringList statements = {
        with + QStringLiteral("INSERT INTO CMPP2_SendQueue (ID, Service_Id, Src_Id, Dest_terminal_Id, Msg_Content, "
                              "MT_Status, MT_SequenceID, MT_SendCount, MT_Date, MT_QueueDate) SELECT i, 'BENCH', "
                              "'10660001', '13800000000', '%1', 2, i, 1, %2, %2 FROM %3")
                   .arg(BenchDb::messageText(), old, series),
        with + QStringLiteral("INSERT INTO CMPP2_Submit (ID, MT_SequenceID, MT_SendCount, MT_Date, Msg_Id, "
                              "Dest_terminal_Id, Msg_Content, Stat, Stat_Date) SELECT i, i, 1, %1, i, "
                              "'13800000000', '%2', 'DELIVRD', %1 FROM %3")
                   .arg(old, BenchDb::messageText(), series),
        with + QStringLiteral("INSERT INTO CMPP2_Report (Msg_Id, MT_Msg_Id, Stat, Dest_terminal_Id, Recv_Date) "
                              "SELECT i, i, 'DELIVRD', '13800000000', %1 FROM %2")
                   .arg(old, series),
        with + QStringLiteral("INSERT INTO CMPP2_Deliver (Msg_Id, Src_terminal_Id, Msg_Content, Recv_Date) "
                              "SELECT i, '13900000000', 'TD', %1 FROM %2")
                   .arg(old, series),
    };
    auto conn = store::Connection::open(db.spec(), error, nullptr, store::Connection::OpenMode::MustExist);
    if (!conn)
        return false;
    // Declared after conn, so the query is destroyed before the connection it uses.
    QSqlQuery q(QSqlDatabase::database(conn->name()));
    for (const QString &sql : statements)
        if (!q.exec(sql)) {
            *error = q.lastError().text();
            return false;
        }
    // Explicit IDs don't advance a PostgreSQL sequence; without this the next queue row would get
    // an ID that is already taken. After k = 250000 the next one is 250001. On a later fill the
    // sequence already stands above the campaigns' rows, and setting it back to k would hand out
    // their IDs again.
    if (pg && firstFill && !q.exec(QStringLiteral("SELECT setval('cmpp2_sendqueue_id_seq', %1)").arg(k))) {
        *error = q.lastError().text();
        return false;
    }
    // A store in service has its statistics; rows loaded in one go have none yet.
    if (pg && !q.exec(QStringLiteral("ANALYZE"))) {
        *error = q.lastError().text();
        return false;
    }
    return true;
}

// Figures keep their defaults when the event never came: sendRate 0 if the queue did not drain,
// purgeSeconds -1 if no purge line was seen. The DELIVER times are the simulator's own
// measurements.
struct CampaignRun {
    bool ok = false;
    double sendRate = 0;       // rows answered per second, from the login
    qint64 p99Us = 0, maxUs = 0, answered = 0;
    double purgeSeconds = -1;  // from the login to the purge's line
    QString purgeLine;
};

// The campaign of `rows` queue rows with IDs above `firstId`, with DELIVERs
// at `moRate`/s, cmpp2sp's home given the extra CMPP2.ini lines.
CampaignRun campaign(const Options &opt, BenchDb &db, const QString &home, qint64 firstId, int rows,
                     const QString &extraIni, bool waitForPurge)
{
    // Runs one campaign from start to shutdown on a store whose queue the caller has already
    // filled. sp is declared after sim, so on an early return it is destroyed first.
    CampaignRun run;
    QString error;
    Simulator sim;
    SpProcess sp;
    if (!sim.start(opt.simExe, {QStringLiteral("--quiet")}, home + QStringLiteral("/ismg-sim.log"), &error)) {
        say(QStringLiteral("  FAILED: ") + error);
        return run;
    }
    SpSettings s = scenarioSpSettings();
    s.port = sim.port();
    // scenarioSpSettings() leaves loopTime at -1, so it has to be filled in here.
    s.loopTime = opt.loopTime;
    s.adoConn = db.adoConn();
    QFile ini(home + QStringLiteral("/CMPP2.ini"));
    // The order matters: writeHome() writes CMPP2.ini, the extra lines are appended to it, and
    // close() flushes them to disk before cmpp2sp starts and reads the file.
    if (!writeHome(home, s, &error) || !ini.open(QIODevice::Append) || ini.write(extraIni.toUtf8()) < 0
        || (ini.close(), !sp.start(opt.spExe, home, &error))) {
        say(QStringLiteral("  FAILED: ") + (error.isEmpty() ? ini.errorString() : error));
        return run;
    }
    // A refused login and a timeout, which gives an empty line, both fail this test.
    if (!sim.waitFor("LOGIN ", 30000).startsWith("LOGIN ok")) {
        say(QStringLiteral("  FAILED: cmpp2sp did not log in; see %1/cmpp2sp.out").arg(home));
        return run;
    }
    const qint64 loggedIn = nowNs();
    // For example 200 DELIVERs/s for 60 s make 12000. The rate is also the fourth argument of
    // burst, which paces them.
    const int deliverCount = opt.campaignMoRate * opt.campaignMoSeconds;
    sim.command(QStringLiteral("burst %1 %2 %3 %4")
                    .arg(deliverCount)
                    .arg(opt.burstWindow)
                    .arg(opt.reportPercent)
                    .arg(opt.campaignMoRate)
                    .toUtf8());
    QJsonObject burst;
    qint64 recorded = 0;
    double drained = 0;
    // Counts only this campaign's answered rows: the old rows have Msg_Id set too, but their IDs
    // are not above firstId.
    const QString count = QStringLiteral("SELECT COUNT(*) FROM CMPP2_Submit WHERE ID > %1 AND Msg_Id IS NOT NULL")
                              .arg(firstId);
    // Waits up to an hour for the last row, the burst result and, if asked, the purge. With a
    // check every 500 ms, the times taken inside can be late by about that much.
    const bool done = pollUntil(60 * 60 * 1000, 500, [&] {
        // newLines() returns each line once, so what is found must be kept in variables outside
        // the step.
        for (const QByteArray &line : sim.tail().newLines())
            if (line.startsWith("BURST done "))
                burst = QJsonDocument::fromJson(line.mid(11)).object();
        for (const QByteArray &line : sp.output().newLines()) {
            const QString text = QString::fromUtf8(line);
            // The first text reports a finished purge, the second a failed one. Either ends the
            // wait, so purgeSeconds >= 0 does not mean success; the caller checks the rows left.
            // Only the first such line counts.
            if (run.purgeSeconds < 0
                && (text.contains(QStringLiteral("已清理")) || text.contains(QStringLiteral("清理已完成的记录失败")))) {
                run.purgeSeconds = secondsSince(loggedIn);
                run.purgeLine = text.trimmed();
            }
        }
        // Once all rows are recorded the count is no longer queried, which fixes the drain time
        // and spares the store while the purge goes on.
        if (recorded < rows) {
            recorded = db.scalar(count);
            if (recorded >= rows)
                drained = secondsSince(loggedIn);
        }
        return recorded >= rows && !burst.isEmpty() && (!waitForPurge || run.purgeSeconds >= 0);
    });
    // cmpp2sp stops first, while its gateway is still there to talk to.
    sp.stop();
    sim.quit();
    run.ok = done;
    run.sendRate = drained > 0 ? rows / drained : 0;
    run.p99Us = burst.value(QStringLiteral("p99_us")).toInteger();
    run.maxUs = burst.value(QStringLiteral("max_us")).toInteger();
    run.answered = burst.value(QStringLiteral("answered")).toInteger();
    return run;
}

} // namespace

// Returns false when the store can't be filled or a campaign doesn't finish. A missed target shows
// only in the summary.
bool runPurge(const Options &opt, bool postgres, Summary &summary)
{
    const qint64 n = opt.purgeN;
    const int rows = opt.purgeCampaignN;
    const QString dir = opt.workDir + QStringLiteral("/purge-") + storeTag(opt, postgres);
    say(QStringLiteral("\n== Purge, %1: %2 finished rows 40 days old, KeepDays=30 with an archive and without, "
                       "beside a campaign of %3 rows and %4 DELIVERs/s")
            .arg(storeLabel(opt, postgres))
            .arg(n)
            .arg(rows)
            .arg(opt.campaignMoRate));
    QString error;
    auto db = freshStore(opt, postgres, dir, QStringLiteral("cmpp2_bench_purge"), &error);
    qint64 fillStart = nowNs();
    // The finished rows go in first so that they hold IDs 1 to n / 4 and the campaign's rows come
    // above them.
    if (!db || !fillFinished(*db, n, true, &error) || !db->fillQueue(rows, 1, &error)) {
        say(QStringLiteral("  FAILED: store: ") + error);
        return false;
    }
    say(QStringLiteral("  store filled in %1 s").arg(num(secondsSince(fillStart), 1)));

    // The same campaign without a purge first, on the same store: the old rows stay.
    const CampaignRun plain = campaign(opt, *db, dir, n / 4, rows, QString(), false);
    say(QStringLiteral("  without a purge: %1 msg/s, DELIVER p99 %2 us, max %3 us")
            .arg(num(plain.sendRate))
            .arg(plain.p99Us)
            .arg(plain.maxUs));
    if (!plain.ok) {
        say(QStringLiteral("  FAILED: the campaign without a purge did not finish"));
        return false;
    }
    const QString label = db->label();
    bool ok = true;
    // With the archive, then (the old rows loaded again) without it.
    for (const bool archived : {true, false}) {
        // Read before any new rows are queued, so that everything above it belongs to the coming
        // campaign. The reloaded old rows reuse the low IDs and don't disturb it.
        const qint64 firstId = db->scalar(QStringLiteral("SELECT MAX(ID) FROM CMPP2_SendQueue"));
        if (!archived) {
            fillStart = nowNs();
            if (!fillFinished(*db, n, false, &error)) {
                say(QStringLiteral("  FAILED: store: ") + error);
                return false;
            }
            say(QStringLiteral("  old rows loaded again in %1 s").arg(num(secondsSince(fillStart), 1)));
        }
        if (firstId < 0 || !db->fillQueue(rows, 1, &error)) {
            say(QStringLiteral("  FAILED: store: ") + error);
            return false;
        }
        // At 40 days the old rows are past the 30 kept; the campaigns' rows, queued during this
        // run, are not.
        const QString ini = archived ? QStringLiteral("KeepDays=30\nArchiveDir=%1/archive\n").arg(dir)
                                     : QStringLiteral("KeepDays=30\n");
        const CampaignRun purged = campaign(opt, *db, dir, firstId, rows, ini, true);
        // Measured from the login, so any delay before the purge begins counts against it. 1000000
        // rows in 20 s are 50000 rows/s, just enough to pass.
        const double purgeRate = purged.purgeSeconds > 0 ? double(n) / purged.purgeSeconds : 0;
        const qint64 left =
                db->scalar(QStringLiteral("SELECT COUNT(*) FROM CMPP2_SendQueue WHERE ID <= %1").arg(n / 4));
        const QString how = archived ? QStringLiteral("archived") : QStringLiteral("no archive");
        // The last two values go in together, so a percent sign in the purge line can't be taken
        // for the %9 placeholder.
        say(QStringLiteral("  with the purge (%9): %1 msg/s, DELIVER p99 %2 us, max %3 us; purge of %4 rows took "
                           "%5 s (%6 rows/s), %7 old queue rows left; \"%8\"")
                .arg(num(purged.sendRate))
                .arg(purged.p99Us)
                .arg(purged.maxUs)
                .arg(n)
                .arg(num(purged.purgeSeconds, 1))
                .arg(num(purgeRate))
                .arg(left)
                .arg(purged.purgeLine, how));
        summary.add({QStringLiteral("Purge of %1 finished rows, %2, during a campaign").arg(n).arg(how), label,
                     QStringLiteral("%1 rows/s").arg(num(purgeRate)), QString(), QStringLiteral(">= 50000 rows/s"),
                     purged.ok && left == 0 && purgeRate >= 50000});
        // A p99 of 0 means no burst result arrived, and must not pass as a fast one.
        summary.add({QStringLiteral("Purge (%1): DELIVER answer p99 meanwhile").arg(how), label,
                     QStringLiteral("p99 %1 us (without a purge %2 us)").arg(purged.p99Us).arg(plain.p99Us),
                     QString(), QStringLiteral("p99 < 5000 us"), purged.p99Us > 0 && purged.p99Us < 5000});
        // With 2000 msg/s without a purge, at least 1800 are needed.
        summary.add({QStringLiteral("Purge (%1): campaign send rate meanwhile").arg(how), label,
                     QStringLiteral("%1 msg/s").arg(num(purged.sendRate)),
                     QStringLiteral("%1 msg/s without a purge").arg(num(plain.sendRate)),
                     QStringLiteral("within 10%"), purged.ok && purged.sendRate >= 0.9 * plain.sendRate});
        ok = ok && purged.ok;
    }
    return ok;
}

} // namespace bench
