/*
 * Runs the bench's measured scenarios and prints their figures. A scenario typically measures its
 * baselines first, makes a fresh store, starts the simulator and cmpp2sp through startPair, then
 * polls the database with plain COUNT queries until the expected rows are there. Statistics and
 * CPU readings are taken while the processes still run; cmpp2sp is then stopped before the
 * simulator. Return values tell whether a run could be carried out in time, while a missed target
 * shows up in the Summary that the caller passes through the scenarios.
 */
#include "bench/Scenarios.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <memory>
#include <vector>
#include "bench/Baselines.h"
#include "bench/BenchDb.h"
#include "bench/Harness.h"

namespace bench {

void say(const QString &line)
{
    const QByteArray b = line.toUtf8() + '\n';
    std::fwrite(b.constData(), 1, size_t(b.size()), stdout);
    // stdout is block-buffered when it goes to a pipe or file; without the flush, lines would stay
    // unseen during polls that may last half an hour.
    std::fflush(stdout);
}

// Fixed notation, never an exponent: 1234.6 with 0 decimals gives "1235".
QString num(double v, int decimals) { return QString::number(v, 'f', decimals); }
// Dividing by 1024.0 keeps the fraction: 2560 kB gives "2.5 MB".
QString mb(qint64 kb) { return num(kb / 1024.0, 1) + QStringLiteral(" MB"); }

namespace {

// An error is appended to the figure instead of replacing it, so a run that timed out still shows
// the partial rate it reached.
QString rateText(const Rate &r, const char *unit)
{
    QString t = QStringLiteral("%1 %2/s (%3 in %4 s)")
                    .arg(num(r.perSecond()), QLatin1String(unit))
                    .arg(r.count)
                    .arg(num(r.seconds, 2));
    if (!r.error.isEmpty())
        t += QStringLiteral("  [%1]").arg(r.error);
    return t;
}

// The bench's own sender against a fresh simulator: N SUBMITs with up to
// opt.submitWindow unanswered, no database. Printed; false when it could not run.
bool measureSubmitProtocolLimit(const Options &opt, const QString &dir, int n, Rate *protocol)
{
    // The log lies beside dir, not in it (outbound-sqlite-protocol.log), so dir need not exist
    // yet. *protocol is written only once the simulator has started; an error of the sender itself
    // travels inside the Rate and still returns true.
    Simulator sim;
    QString error;
    if (!sim.start(opt.simExe, {QStringLiteral("--quiet")}, dir + QStringLiteral("-protocol.log"), &error)) {
        say(QStringLiteral("  FAILED: ") + error);
        return false;
    }
    *protocol = protocolSubmitLimit(sim.port(), n, opt.submitWindow);
    sim.quit();
    say(QStringLiteral("  protocol limit (bench sender, window %1, no database): %2")
            .arg(opt.submitWindow)
            .arg(rateText(*protocol, "msg")));
    return true;
}

} // namespace

// The simulator has to start first, because its port goes into the settings that writeHome writes
// before cmpp2sp is launched. On success both processes are running and logged in, and the caller
// has to end them, cmpp2sp first.
bool startPair(const Options &opt, const QString &home, BenchDb &db, const SpSettings &base,
               const QStringList &simOptions, Simulator &sim, SpProcess &sp)
{
    QString error;
    // The same opt.version goes to the simulator here and to cmpp2sp's settings below, so that
    // both ends speak one protocol version.
    const QStringList options = simOptions + QStringList{QStringLiteral("--version"), opt.version};
    if (!sim.start(opt.simExe, options, home + QStringLiteral("/ismg-sim.log"), &error)) {
        say(QStringLiteral("  FAILED: ") + error);
        return false;
    }
    // A copy, so that the port, version and connection string of this run do not leak into the
    // caller's settings.
    SpSettings s = base;
    s.port = sim.port();
    s.version = opt.version;
    // A negative loopTime means the scenario has no wish of its own and takes opt.loopTime;
    // runIdle sets its own value.
    if (s.loopTime < 0)
        s.loopTime = opt.loopTime;
    s.adoConn = db.adoConn();
    // The short circuit keeps cmpp2sp from starting on a home that could not be written; either
    // failure leaves its reason in error.
    if (!writeHome(home, s, &error) || !sp.start(opt.spExe, home, &error)) {
        say(QStringLiteral("  FAILED: ") + error);
        return false;
    }
    // The wait asks for any LOGIN line, so a refused login can end it before the 30 s are over.
    // Whatever does not begin with "LOGIN ok", an empty result included, is a failure.
    const QByteArray login = sim.waitFor("LOGIN ", 30000);
    if (!login.startsWith("LOGIN ok")) {
        say(QStringLiteral("  FAILED: cmpp2sp did not log in (%1); see %2/cmpp2sp.out")
                .arg(QString::fromUtf8(login), home));
        return false;
    }
    // The last component of home is passed as the name: ".../outbound-sqlite" gives
    // "outbound-sqlite".
    sp.profileIfAsked(QFileInfo(home).fileName());
    return true;
}

namespace {

// The disk's synced-commit latency varies several-fold from minute to minute
// on a shared virtual disk: printed so that SQLite figures can be read against it.
void diskProbe(const QString &dir)
{
    // runOutbound probes before freshStore has created the directory, so it is made here.
    QDir().mkpath(dir);
    const Rate j = journalCommitLimit(dir + QStringLiteral("/Spool-probe.db"), 300, 1);
    // Seconds over commits, in microseconds: 300 commits in 0.6 s print as 2000 us. A count of
    // zero prints 0 instead of dividing by it.
    say(QStringLiteral("  disk: synced SQLite commit %1 us (journal alone, 300 commits)%2")
            .arg(num(j.count > 0 ? j.seconds * 1e6 / j.count : 0))
            .arg(j.error.isEmpty() ? QString() : QStringLiteral("  [%1]").arg(j.error)));
}

} // namespace

// The form of the connection string decides: one that parses to the Postgres backend goes through
// libpq, and storeTag and storeLabel name any other ODBC.
static bool viaLibpq(const Options &opt)
{
    return store::parseConnectionString(opt.pgAdmin, QString()).backend == store::Backend::Postgres;
}

// The tag becomes part of the work directory, which keeps the homes and logs of the libpq and ODBC
// runs of one scenario apart.
QString storeTag(const Options &opt, bool postgres)
{
    return !postgres ? QStringLiteral("sqlite") : viaLibpq(opt) ? QStringLiteral("pg-libpq") : QStringLiteral("pg-odbc");
}

QString storeLabel(const Options &opt, bool postgres)
{
    return !postgres       ? QStringLiteral("SQLite")
           : viaLibpq(opt) ? QStringLiteral("PostgreSQL/libpq")
                           : QStringLiteral("PostgreSQL/ODBC");
}

// Asks the server for the pid of our own backend, takes that process's parent as the postmaster,
// then adds up the postmaster and its direct children found in /proc. The server must therefore
// run on this machine, with its pids visible here. The sum covers the processes alive during the
// scan.
double serverCpuSeconds(BenchDb &db)
{
    if (!db.isPostgres())
        return 0;
    const qint64 backend = db.scalar(QStringLiteral("SELECT pg_backend_pid()"));
    // Returns -1 when the process is gone or has no PPid line, so a process that ends during the
    // scan matches no postmaster.
    auto parentOf = [](qint64 pid) -> qint64 {
        QFile f(QStringLiteral("/proc/%1/status").arg(pid));
        if (!f.open(QIODevice::ReadOnly))
            return -1;
        // Files in /proc report size 0, so the text is read whole and then split. A line
        // "PPid:\t1234" loses its first 5 characters and the tab, leaving 1234.
        for (const QByteArray &line : f.readAll().split('\n'))
            if (line.startsWith("PPid:"))
                return line.mid(5).trimmed().toLongLong();
        return -1;
    };
    const qint64 postmaster = backend > 0 ? parentOf(backend) : -1;
    // Besides the -1 of a failed lookup this rejects 0 and 1: taking pid 1 as the postmaster would
    // add up every process whose parent is init.
    if (postmaster <= 1)
        return 0;
    double total = 0;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        // Names such as "self" do not convert and are skipped through ok.
        if (ok && (pid == postmaster || parentOf(pid) == postmaster))
            total += readProc(pid).cpuSeconds;
    }
    return total;
}

// The directory is made for PostgreSQL too, since cmpp2sp's home and the logs go there. SQLite
// keeps its store in dir and ignores pgName. Callers test the result for null before using it and
// print *error.
std::unique_ptr<BenchDb> freshStore(const Options &opt, bool postgres, const QString &dir,
                                    const QString &pgName, QString *error)
{
    QDir().mkpath(dir);
    return postgres ? BenchDb::postgres(opt.pgAdmin, pgName, error) : BenchDb::sqlite(dir, error);
}

// --- outbound

bool runOutbound(const Options &opt, bool postgres, Summary &summary)
{
    // Measures the two baselines once, then the whole system once for each value in opt.links,
    // each time on a newly filled store. False means that something could not start or that a run
    // timed out, not that a target was missed.
    const int n = opt.outboundN;
    const bool windowed = !opt.windowDisplay.isEmpty();
    const QString tag = storeTag(opt, postgres) + (windowed ? QStringLiteral("-window") : QString());
    const QString dir = opt.workDir + QStringLiteral("/outbound-") + tag;
    QString error;
    // Placeholders are filled by number, not by position: the three single calls take %1 to %3,
    // and the last call fills %4 and %5 together, although %4 stands first in the text.
    say(QStringLiteral("\n== Outbound throughput%4, %1, N=%2 (Window 16, DelayTime -1, LoopTime %3, CMPP %5)")
            .arg(storeLabel(opt, postgres))
            .arg(n)
            .arg(opt.loopTime)
            .arg(windowed ? QStringLiteral(" in the window (Xvfb)") : QString(), opt.version));

    if (!postgres)
        diskProbe(dir);

    // (a) the protocol limit
    Rate protocol;
    if (!measureSubmitProtocolLimit(opt, dir, n, &protocol))
        return false;

    // (b) the database limit
    Rate database;
    // The baseline gets a store and a queue of its own, so the rows it works through are not
    // missing from the system's runs. When it is switched off, database keeps its initial value
    // and the ratio below falls back to the protocol limit.
    if (opt.databaseLimit) {
        auto db = freshStore(opt, postgres, dir + QStringLiteral("/dblimit"),
                             QStringLiteral("cmpp2_bench_dblimit"), &error);
        if (!db || !db->fillQueue(n, 0, &error)) {
            say(QStringLiteral("  FAILED: database limit: ") + error);
            return false;
        }
        database = databaseSubmitLimit(db->spec(), n);
    }
    say(QStringLiteral("  database limit (fetch + mark + history, one connection, no network): %1")
            .arg(rateText(database, "msg")));

    // the system, once per number of links
    bool allDone = true;
    for (const int links : opt.links) {
        // One link keeps the plain names; other counts add a suffix, so 4 links run in
        // "outbound-sqlite-links4" and no run shares a home with another.
        const QString runDir = links == 1 ? dir : dir + QStringLiteral("-links%1").arg(links);
        const QString pgName = links == 1 ? QStringLiteral("cmpp2_bench_outbound")
                                          : QStringLiteral("cmpp2_bench_outbound_links%1").arg(links);
        auto db = freshStore(opt, postgres, runDir, pgName, &error);
        if (!db || !db->fillQueue(n, 0, &error)) {
            say(QStringLiteral("  FAILED: store: ") + error);
            return false;
        }
        // Declared after the store, and the simulator before cmpp2sp: on an early return they are
        // destroyed in reverse, cmpp2sp's object first and the store last.
        Simulator sim;
        SpProcess sp;
        // Has to come before startPair, which launches the process.
        sp.setDisplay(opt.windowDisplay);
        SpSettings settings = scenarioSpSettings();
        settings.connections = links;
        if (!startPair(opt, runDir, *db, settings, {QStringLiteral("--quiet")}, sim, sp))
            return false;
        // The clock starts once startPair has seen the login, so launching the processes is not
        // counted.
        const qint64 start = nowNs();
        PeakWatch peak;
        qint64 recorded = 0;
        // Up to 30 minutes, asking every 200 ms and sampling memory and threads along the way. The
        // interval can lengthen the measured time: 200 ms on a 5 s run is 4%.
        const bool done = pollUntil(
            30 * 60 * 1000, 200,
            [&] {
                recorded = db->scalar(QStringLiteral(
                    "SELECT COUNT(*) FROM CMPP2_Submit WHERE Msg_Id IS NOT NULL"));
                return recorded >= n;
            },
            [&] { peak.sample(sp.pid()); });
        // The time is taken here, before the CPU reading, the disk probe and the shutdown, so none
        // of them lowers the rate. After a timeout the rate covers the rows recorded so far.
        Rate system{recorded, secondsSince(start), done ? QString() : QStringLiteral("timed out")};
        // CPU time tells the program's own cost apart from what a busy machine adds.
        const double cpuSeconds = readProc(sp.pid()).cpuSeconds;
        // A second probe right after the run shows whether the disk's commit latency moved since
        // the one at the start.
        if (!postgres)
            diskProbe(runDir);
        // The simulator must still be up to give its statistics, and it quits last so that cmpp2sp
        // still has its gateway while it shuts down.
        const QJsonObject st = sim.stats();
        const int spExit = sp.stop();
        const int simExit = sim.quit();
        const QString linksText = links == 1 ? QString() : QStringLiteral(", Connections=%1").arg(links);
        // CPU cost per row in microseconds: 2.5 CPU s over 100000 rows is 25 us.
        say(QStringLiteral("  cmpp2sp%1 (login to the last Msg_Id recorded): %2; %3 CPU s (%4 us a row)")
                .arg(linksText, rateText(system, "msg"), num(cpuSeconds, 2),
                     num(recorded > 0 ? cpuSeconds * 1e6 / double(recorded) : 0.0)));
        say(QStringLiteral("    simulator: %1 SUBMITs read, %2 answered, %3 logins; cmpp2sp peak RSS %4, "
                           "peak threads %5; exit codes cmpp2sp %6, ismg-sim %7")
                .arg(st.value(QStringLiteral("submits")).toInteger())
                .arg(st.value(QStringLiteral("submit_resps_sent")).toInteger())
                .arg(st.value(QStringLiteral("logins_ok")).toInteger())
                .arg(mb(peak.peakRssKb))
                .arg(peak.peakThreads)
                .arg(spExit)
                .arg(simExit));

        // The slower baseline is the ceiling the system is held against. With protocol 80000,
        // database 25000 and system 20000 msg/s, ratio is 0.80 and protocolRatio 0.25.
        const bool databaseLower = opt.databaseLimit && database.perSecond() < protocol.perSecond();
        const double lower = databaseLower ? database.perSecond() : protocol.perSecond();
        const double ratio = lower > 0 ? system.perSecond() / lower : 0;
        const double protocolRatio = protocol.perSecond() > 0 ? system.perSecond() / protocol.perSecond() : 0;
        const QString lowerName = databaseLower ? QStringLiteral("database") : QStringLiteral("protocol");
        const int target = postgres ? 5000 : 20000;
        say(QStringLiteral("  ratio to the lower limit (%1): %2; to the protocol baseline: %3; target %4 msg/s")
                .arg(lowerName, num(ratio, 2), num(protocolRatio, 2))
                .arg(target));
        const QString label = db->label() + (windowed ? QStringLiteral(", window") : QString());
        // Met needs all rows recorded in time, the target rate and a clean exit of cmpp2sp. The
        // ratios and the simulator's exit code are for reading and are not judged.
        summary.add({QStringLiteral("Outbound, N=%1%2").arg(n).arg(linksText), label,
                     QStringLiteral("%1 msg/s, ratio %2").arg(num(system.perSecond()), num(ratio, 2)),
                     QStringLiteral("protocol %1, database %2 msg/s")
                         .arg(num(protocol.perSecond()), num(database.perSecond())),
                     QStringLiteral(">= %1 msg/s").arg(target),
                     done && system.perSecond() >= target && spExit == 0});
        // The bound is 102400 kB and applies to memory; the thread count is just reported. The
        // test uses the exact value, so 102399 kB prints as "100.0 MB" and still passes.
        summary.add({QStringLiteral("Outbound peak memory / threads%1").arg(linksText), label,
                     QStringLiteral("%1 / %2").arg(mb(peak.peakRssKb)).arg(peak.peakThreads), QString(),
                     QStringLiteral("< 100 MB"), peak.peakRssKb < 100 * 1024});
        // Only a timeout turns this false; the remaining link counts still run.
        allDone &= done;
    }
    return allDone;
}

// --- several instances on one database

bool runInstances(const Options &opt, Summary &summary)
{
    // Drains the same number of rows with 1, 2 and 3 instances, so the rates show what sharing a
    // queue gains. Beyond speed it checks that the instances do not send a row twice.
    const int n = opt.outboundN;
    const QString dir = opt.workDir + QStringLiteral("/instances");
    QString error;
    say(QStringLiteral("\n== Outbound with several instances on one PostgreSQL queue (%3), N=%1 "
                       "(Window 16, DelayTime -1, LoopTime %2, one simulator per instance)")
            .arg(n)
            .arg(opt.loopTime)
            .arg(storeLabel(opt, true)));

    Rate protocol;
    if (!measureSubmitProtocolLimit(opt, dir, n, &protocol))
        return false;

    bool allDone = true;
    for (int count = 1; count <= 3; ++count) {
        // The rounds reuse one database name, but each begins with a fresh store holding n queued
        // rows; only the directory differs.
        auto db = freshStore(opt, true, dir + QStringLiteral("/x%1").arg(count),
                             QStringLiteral("cmpp2_bench_instances"), &error);
        if (!db || !db->fillQueue(n, 0, &error)) {
            say(QStringLiteral("  FAILED: store: ") + error);
            return false;
        }
        // Held through pointers, so the objects stay where they are when the vector grows. sps
        // comes second and is therefore destroyed first.
        std::vector<std::unique_ptr<Simulator>> sims;
        std::vector<std::unique_ptr<SpProcess>> sps;
        // Started before the processes, unlike in runOutbound: the first instance already drains
        // the queue while the next ones log in. The times here therefore include start-up, and the
        // rates are not directly comparable with that scenario.
        const qint64 start = nowNs();
        for (int i = 0; i < count; ++i) {
            sims.push_back(std::make_unique<Simulator>());
            sps.push_back(std::make_unique<SpProcess>());
            SpSettings settings = scenarioSpSettings();
            // Instances on one queue get distinct ids, and homes such as x2/i1 and x2/i2, so their
            // settings and logs do not overwrite each other.
            settings.instanceId = QStringLiteral("bench-%1").arg(i + 1);
            const QString home = dir + QStringLiteral("/x%1/i%2").arg(count).arg(i + 1);
            QDir().mkpath(home);
            if (!startPair(opt, home, *db, settings, {QStringLiteral("--quiet")}, *sims.back(), *sps.back()))
                return false;
        }
        qint64 recorded = 0;
        const bool done = pollUntil(30 * 60 * 1000, 200, [&] {
            recorded = db->scalar(QStringLiteral("SELECT COUNT(*) FROM CMPP2_Submit WHERE Msg_Id IS NOT NULL"));
            return recorded >= n;
        });
        const Rate system{recorded, secondsSince(start), done ? QString() : QStringLiteral("timed out")};
        // Each row once: the simulators together read exactly N SUBMITs.
        qint64 submits = 0;
        // Read before anything is stopped, since the simulators have to answer.
        for (auto &sim : sims)
            submits += sim->stats().value(QStringLiteral("submits")).toInteger();
        bool exitedWell = true;
        // &= does not short-circuit, so every instance is stopped even after one has exited badly.
        for (auto &sp : sps)
            exitedWell &= sp->stop() == 0;
        for (auto &sim : sims)
            sim->quit();
        say(QStringLiteral("  %1 instance(s): %2; SUBMITs read by the simulators %3; cmpp2sp exit codes %4")
                .arg(count)
                .arg(rateText(system, "msg"))
                .arg(submits)
                .arg(exitedWell ? QStringLiteral("0") : QStringLiteral("not all 0")));
        // The sum must equal n exactly: 100003 SUBMITs for 100000 rows means three too many were
        // sent, and the line is not met however fast the run was.
        summary.add({QStringLiteral("Outbound, %1 instance(s) on one queue, N=%2").arg(count).arg(n),
                     db->label(),
                     QStringLiteral("%1 msg/s, %2 SUBMITs").arg(num(system.perSecond())).arg(submits),
                     QStringLiteral("protocol %1 msg/s").arg(num(protocol.perSecond())),
                     QStringLiteral("every row once"), done && submits == n && exitedWell});
        allDone &= done;
    }
    return allDone;
}

// --- inbound

bool runInbound(const Options &opt, bool postgres, Summary &summary)
{
    // Lets the simulator send a burst of DELIVERs and follows it twice: until the burst is
    // answered, and until the records behind the good answers are in the database. The two times
    // differ when cmpp2sp answers before it has stored.
    const int n = opt.inboundN;
    const QString tag = storeTag(opt, postgres);
    const QString dir = opt.workDir + QStringLiteral("/inbound-") + tag;
    QString error;
    say(QStringLiteral("\n== Inbound intake, %1, N=%2 DELIVERs (%3% reports, window %4, LoopTime %5, CMPP %6)")
            .arg(storeLabel(opt, postgres))
            .arg(n)
            .arg(opt.reportPercent)
            .arg(opt.burstWindow)
            .arg(opt.loopTime)
            .arg(opt.version));
    // Serves both the baseline's and the system's burst. A missing key reads as 0, so an empty
    // object prints zeros.
    auto latencies = [](const QJsonObject &b) {
        return QStringLiteral("p50 %1 us, p99 %2 us, max %3 us")
            .arg(b.value(QStringLiteral("p50_us")).toInteger())
            .arg(b.value(QStringLiteral("p99_us")).toInteger())
            .arg(b.value(QStringLiteral("max_us")).toInteger());
    };

    // (a) the protocol limit: the bench answers at once
    QJsonObject protocolBurst;
    Rate protocol;
    {
        // The block ends this simulator before the system's own is started, so the two never run
        // side by side.
        Simulator sim;
        if (!sim.start(opt.simExe, {QStringLiteral("--quiet")}, dir + QStringLiteral("-protocol.log"),
                       &error)) {
            say(QStringLiteral("  FAILED: ") + error);
            return false;
        }
        protocol = protocolDeliverLimit(sim, n, opt.burstWindow, opt.reportPercent, &protocolBurst);
        sim.quit();
    }
    say(QStringLiteral("  protocol limit (bench answers at once, no database): %1; %2")
            .arg(rateText(protocol, "DELIVER"), latencies(protocolBurst)));

    // (b) the database limit, and the journal alone
    Rate database;
    {
        auto db = freshStore(opt, postgres, dir + QStringLiteral("/dblimit"),
                             QStringLiteral("cmpp2_bench_dblimit"), &error);
        if (!db) {
            say(QStringLiteral("  FAILED: database limit: ") + error);
            return false;
        }
        database = databaseDeliverLimit(db->spec(), n, opt.reportPercent);
    }
    say(QStringLiteral("  database limit (receive procedures, one connection, no network): %1")
            .arg(rateText(database, "record")));
    if (!postgres) {
        // The two ends of the range: a commit for each record, and one commit shared by as many
        // records as the simulator leaves unanswered at once.
        for (const int batch : {1, opt.burstWindow}) {
            const Rate j = journalCommitLimit(dir + QStringLiteral("/dblimit/Spool-bench.db"), 2000, batch);
            say(QStringLiteral("  journal alone (synced commits of %1 record(s)): %2 commits/s, %3 us per commit%4")
                    .arg(batch)
                    .arg(num(j.perSecond()))
                    .arg(num(j.count > 0 ? j.seconds * 1e6 / j.count : 0))
                    .arg(j.error.isEmpty() ? QString() : QStringLiteral("  [%1]").arg(j.error)));
        }
    }

    // the system
    auto db = freshStore(opt, postgres, dir, QStringLiteral("cmpp2_bench_inbound"), &error);
    if (!db) {
        say(QStringLiteral("  FAILED: store: ") + error);
        return false;
    }
    Simulator sim;
    SpProcess sp;
    if (!startPair(opt, dir, *db, scenarioSpSettings(), {QStringLiteral("--quiet")}, sim, sp))
        return false;
    PeakWatch peak;
    // One sample ahead of the burst, so there is a reading even if the poll ends quickly.
    peak.sample(sp.pid());
    // With the defaults this sends "burst 100000 16 50": the number of DELIVERs, the window and
    // the percentage of reports.
    sim.command(QStringLiteral("burst %1 %2 %3").arg(n).arg(opt.burstWindow).arg(opt.reportPercent).toUtf8());
    const qint64 start = nowNs();
    QJsonObject burst;
    double burstSeconds = 0;
    // okAnswers is also the state of the poll below: -1 until the burst's result line has arrived,
    // then the number of records to wait for.
    qint64 stored = 0, okAnswers = -1;
    const bool done = pollUntil(
        30 * 60 * 1000, 100,
        [&] {
            // While the burst runs, the poll reads just the simulator's output, which keeps COUNT
            // queries from loading the store during the latency measurement.
            if (okAnswers < 0) {
                for (const QByteArray &line : sim.tail().newLines())
                    if (line.startsWith("BURST done ")) {
                        // "BURST done " is 11 characters long; the rest of the line is a JSON
                        // object.
                        burst = QJsonDocument::fromJson(line.mid(11)).object();
                        burstSeconds = secondsSince(start);
                        // Only DELIVERs answered with Result 0 are expected in the store: 100000
                        // answered, 20 of them nonzero and none bad, leaves 99980 to wait for.
                        okAnswers = burst.value(QStringLiteral("answered")).toInteger()
                                    - burst.value(QStringLiteral("nonzero")).toInteger()
                                    - burst.value(QStringLiteral("bad")).toInteger();
                    }
                if (okAnswers < 0)
                    return false;
            }
            // Messages and reports land in different tables, so their counts are added.
            stored = db->scalar(QStringLiteral("SELECT (SELECT COUNT(*) FROM CMPP2_Deliver) + "
                                               "(SELECT COUNT(*) FROM CMPP2_Report)"));
            return stored >= okAnswers;
        },
        [&] { peak.sample(sp.pid()); });
    const double allStoredSeconds = secondsSince(start);
    const int spExit = sp.stop();
    const int simExit = sim.quit();

    const qint64 answered = burst.value(QStringLiteral("answered")).toInteger();
    // This rate is the simulator's own; burstSeconds is taken when the poll sees the line and can
    // be up to an interval late.
    const double perSecond = burst.value(QStringLiteral("per_second")).toDouble();
    const qint64 p99 = burst.value(QStringLiteral("p99_us")).toInteger();
    say(QStringLiteral("  cmpp2sp: %1 DELIVERs/s answered (%2 answered, %3 with Result != 0, %4 unanswered) "
                       "in %5 s; %6")
            .arg(num(perSecond))
            .arg(answered)
            .arg(burst.value(QStringLiteral("nonzero")).toInteger())
            .arg(burst.value(QStringLiteral("unanswered")).toInteger())
            .arg(num(burstSeconds, 2), latencies(burst)));
    say(QStringLiteral("    all %1 in the database after %2 s%3; peak RSS %4, peak threads %5; "
                       "exit codes cmpp2sp %6, ismg-sim %7")
            .arg(stored)
            .arg(num(allStoredSeconds, 2))
            .arg(done ? QString() : QStringLiteral(" (TIMED OUT)"))
            .arg(mb(peak.peakRssKb))
            .arg(peak.peakThreads)
            .arg(spExit)
            .arg(simExit));
    // p99 > 0 keeps a burst that delivered no latency figures from passing as a fast one.
    summary.add({QStringLiteral("Inbound, N=%1").arg(n), db->label(),
                 QStringLiteral("%1 DELIVER/s, p99 %2 us, all stored after %3 s")
                     .arg(num(perSecond))
                     .arg(p99)
                     .arg(num(allStoredSeconds, 1)),
                 QStringLiteral("protocol %1/s p99 %2 us; database %3 records/s")
                     .arg(num(protocol.perSecond()))
                     .arg(protocolBurst.value(QStringLiteral("p99_us")).toInteger())
                     .arg(num(database.perSecond())),
                 QStringLiteral("p99 < 5000 us"), done && p99 > 0 && p99 < 5000 && spExit == 0});
    summary.add({QStringLiteral("Inbound peak memory / threads"), db->label(),
                 QStringLiteral("%1 / %2").arg(mb(peak.peakRssKb)).arg(peak.peakThreads), QString(),
                 QStringLiteral("< 100 MB"), peak.peakRssKb < 100 * 1024});
    return done;
}

// --- flow control

bool runFlow(const Options &opt, bool postgres, Summary &summary)
{
    // Checks that cmpp2sp settles at the gateway's pace: refused rows must in the end be accepted,
    // and the rate must neither stay well below the limit nor exceed it by much.
    const int n = opt.flowN;
    const int limit = opt.flowLimit;
    const QString dir = opt.workDir + QStringLiteral("/flow-") + storeTag(opt, postgres);
    QString error;
    say(QStringLiteral("\n== Flow control, %1, N=%2 rows, ismg-sim --flow-limit %3 (Window 16, DelayTime -1)")
            .arg(storeLabel(opt, postgres))
            .arg(n)
            .arg(limit));
    auto db = freshStore(opt, postgres, dir, QStringLiteral("cmpp2_bench_flow"), &error);
    if (!db || !db->fillQueue(n, 0, &error)) {
        say(QStringLiteral("  FAILED: store: ") + error);
        return false;
    }
    Simulator sim;
    SpProcess sp;
    if (!startPair(opt, dir, *db, scenarioSpSettings(),
                   {QStringLiteral("--quiet"), QStringLiteral("--flow-limit"), QString::number(limit)}, sim, sp))
        return false;
    const qint64 start = nowNs();
    // A row refused with Result 8 goes back to the queue and is sent again, so
    // CMPP2_Submit may hold several submissions of one row: count rows.
    qint64 accepted = 0, errors = 0;
    // Rows in the error table count as finished, so a lasting refusal does not hold the poll until
    // its timeout: 9990 accepted and 10 errors end it at n=10000. The summary still demands that
    // all n were accepted.
    const bool done = pollUntil(
        30 * 60 * 1000, 200,
        [&] {
            accepted = db->scalar(QStringLiteral(
                "SELECT COUNT(DISTINCT ID) FROM CMPP2_Submit WHERE Msg_Id IS NOT NULL"));
            errors = db->scalar(QStringLiteral("SELECT COUNT(*) FROM CMPP2_Submit_Error"));
            return accepted + errors >= n;
        });
    const double seconds = secondsSince(start);
    const qint64 flowErrors = db->scalar(QStringLiteral("SELECT COUNT(*) FROM CMPP2_Submit_Error WHERE ErrorCode = 8"));
    const QJsonObject st = sim.stats();
    const int spExit = sp.stop();
    const int simExit = sim.quit();
    // Answer counts keyed by the Result code as text, hence the lookups of "0" and "8".
    const QJsonObject results = st.value(QStringLiteral("submit_results")).toObject();
    const double rate = seconds > 0 ? accepted / seconds : 0;
    say(QStringLiteral("  cmpp2sp: %1 of %2 rows accepted in %3 s = %4 accepted/s (limit %5/s)%6")
            .arg(accepted)
            .arg(n)
            .arg(num(seconds, 2), num(rate, 1))
            .arg(limit)
            .arg(done ? QString() : QStringLiteral(" (TIMED OUT)")));
    say(QStringLiteral("    CMPP2_Submit_Error: %1 rows, %2 with ErrorCode 8; simulator: %3 SUBMITs read, "
                       "%4 answered Result 0, %5 answered Result 8; exit codes cmpp2sp %6, ismg-sim %7")
            .arg(errors)
            .arg(flowErrors)
            .arg(st.value(QStringLiteral("submits")).toInteger())
            .arg(results.value(QStringLiteral("0")).toInteger())
            .arg(results.value(QStringLiteral("8")).toInteger())
            .arg(spExit)
            .arg(simExit));
    // With a limit of 200/s the rate must lie between 180 and 220; 10000 rows accepted in 50 s
    // give exactly 200.
    const bool withinTenPercent = rate >= 0.9 * limit && rate <= 1.1 * limit;
    summary.add({QStringLiteral("Flow control, N=%1").arg(n), db->label(),
                 QStringLiteral("%1/%2 accepted, %3 accepted/s, %4 Result 8 errors left, %5 Result 8 answers")
                     .arg(accepted)
                     .arg(n)
                     .arg(num(rate, 1))
                     .arg(flowErrors)
                     .arg(results.value(QStringLiteral("8")).toInteger()),
                 QStringLiteral("gateway limit %1/s").arg(limit),
                 QStringLiteral("all accepted, no Result 8 errors, rate within 10% of the limit"),
                 done && accepted == n && flowErrors == 0 && withinTenPercent && spExit == 0});
    return done;
}

// --- idle

bool runIdle(const Options &opt, int loopTime, Summary &summary)
{
    // Measures the CPU time cmpp2sp uses with nothing to send, as the difference of two readings,
    // so the cost of starting and logging in stays out.
    const QString dir = opt.workDir + QStringLiteral("/idle-%1").arg(loopTime);
    QString error;
    say(QStringLiteral("\n== Idle cost, SQLite, empty queue, %1 s, LoopTime %2, CheckTime 60000")
            .arg(opt.idleSeconds)
            .arg(loopTime));
    auto db = freshStore(opt, false, dir, QString(), &error);
    if (!db) {
        say(QStringLiteral("  FAILED: store: ") + error);
        return false;
    }
    // Closes the bench's own connection so that it does not sit on the file during the
    // measurement. The object is still needed afterwards for adoConn() in startPair and label() in
    // the summary.
    db->close();
    Simulator sim;
    SpProcess sp;
    SpSettings s;
    s.loopTime = loopTime;
    if (!startPair(opt, dir, *db, s, {QStringLiteral("--quiet")}, sim, sp))
        return false;
    // A condition that never holds turns pollUntil into a plain wait, here of one second.
    pollUntil(1000, 1000, [] { return false; }); // let the start settle
    const ProcReading before = readProc(sp.pid());
    const qint64 start = nowNs();
    PeakWatch peak;
    pollUntil(opt.idleSeconds * 1000, 1000, [] { return false; }, [&] { peak.sample(sp.pid()); });
    // Must precede stop(), because the reading needs the live process.
    const ProcReading after = readProc(sp.pid());
    const double wall = secondsSince(start);
    const int spExit = sp.stop();
    sim.quit();
    const double cpu = after.cpuSeconds - before.cpuSeconds;
    // Share of a single core: 0.15 CPU s in 30 s is 0.5%. A process busy on several cores could go
    // above 100.
    const double pct = wall > 0 ? 100.0 * cpu / wall : 0;
    say(QStringLiteral("  cmpp2sp: %1 CPU s in %2 s = %3% of one core; RSS %4, threads %5; exit code %6")
            .arg(num(cpu, 2), num(wall, 1), num(pct, 2), mb(after.rssKb))
            .arg(after.threads)
            .arg(spExit));
    summary.add({QStringLiteral("Idle %1 s, LoopTime %2").arg(opt.idleSeconds).arg(loopTime),
                 db->label(), QStringLiteral("%1 CPU s (%2%)").arg(num(cpu, 2), num(pct, 2)),
                 QString(), QStringLiteral("< 1%"), pct < 1.0 && spExit == 0});
    return true;
}

// --- summary

void Summary::print() const
{
    say(QStringLiteral("\n| Scenario | Store | cmpp2sp | Baselines (same run) | Target | Met |"));
    say(QStringLiteral("|---|---|---|---|---|---|"));
    // One arg call fills all six cells in a single pass, so percent signs inside them, as in "<
    // 1%", are not taken for placeholders. Cell texts are not escaped: a "|" in one would split
    // its column.
    for (const SummaryLine &l : m_lines)
        say(QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 |")
                .arg(l.scenario, l.store, l.figure, l.baseline, l.target,
                     l.met ? QStringLiteral("yes") : QStringLiteral("**no**")));
}

// An empty summary counts as met, so a scenario that failed before adding its line has to be
// noticed through its return value.
bool Summary::allMet() const
{
    for (const SummaryLine &l : m_lines)
        if (!l.met)
            return false;
    return true;
}

} // namespace bench
