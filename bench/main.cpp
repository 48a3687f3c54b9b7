// cmpp2-bench: runs the scenarios and prints the figures (see bench/README.md).
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstdio>

#include "bench/ScenarioList.h"

using namespace bench;

// Turns the command line into one Options value, builds the list of stores, then runs the named
// scenarios in the order given. Exit code 2 means a bad argument or a program that was not found,
// 1 that a scenario returned false, and 0 that all of them ran.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser p;
    // The help text is built from the same list that the names are looked up in, so a new scenario
    // shows up in both. The width of -17 pads names on the right: "idle" gets 13 spaces and the
    // descriptions line up.
    QString names;
    for (const Scenario &sc : scenarioList())
        names += QStringLiteral("\n  %1  %2").arg(QLatin1String(sc.name), -17).arg(QLatin1String(sc.help));
    p.setApplicationDescription(QStringLiteral(
        "Measures cmpp2sp against ismg-sim on loopback and prints each figure beside the\n"
        "limits measured in the same run. Scenarios:") + names);
    p.addHelpOption();
    // The default named here is plain text; the list actually used is set further down where no
    // scenario is given, and the two must be changed together.
    p.addPositionalArgument(QStringLiteral("scenario"),
                            QStringLiteral("Scenarios to run, several allowed (default: campaign "
                                           "campaign-now campaign-maxrate baselines protocol outbound "
                                           "inbound instances idle)."));
    // The numbers in brackets are only descriptions. The effective defaults are whatever Options
    // holds when an option is left out, so a changed default has to be changed here too.
    p.addOptions({
        {QStringLiteral("bin"), QStringLiteral("Build directory holding app/cmpp2sp and tools/ismg-sim."),
         QStringLiteral("DIR")},
        {QStringLiteral("work"), QStringLiteral("Directory for homes, stores and logs (default: a "
                                                "temporary one, removed at the end)."),
         QStringLiteral("DIR")},
        {QStringLiteral("pg"), QStringLiteral("ODBC string of a PostgreSQL database to work beside "
                                              "(default: $CMPP2_TEST_PG_ODBC); the scenarios then "
                                              "run on PostgreSQL through ODBC too."),
         QStringLiteral("ODBC")},
        {QStringLiteral("pg-libpq"), QStringLiteral("libpq string (URI or keywords) of the same kind of "
                                                    "database (default: $CMPP2_TEST_PG_LIBPQ); the scenarios "
                                                    "then run on PostgreSQL through libpq too."),
         QStringLiteral("CONNINFO")},
        {QStringLiteral("no-sqlite"), QStringLiteral("Run the per-store scenarios on PostgreSQL only.")},
        {QStringLiteral("no-odbc"), QStringLiteral("Leave out the ODBC form of PostgreSQL.")},
        {QStringLiteral("campaign-report-delay"), QStringLiteral("Milliseconds between an answer and its "
                                                                 "report in the campaign (100)."),
         QStringLiteral("MS")},
        {QStringLiteral("commits"), QStringLiteral("Synced commits of the store baseline (2000)."),
         QStringLiteral("N")},
        {QStringLiteral("n"), QStringLiteral("Queued rows of the outbound scenario (100000)."), QStringLiteral("N")},
        {QStringLiteral("inbound-n"), QStringLiteral("DELIVERs of the inbound scenario (100000)."),
         QStringLiteral("N")},
        {QStringLiteral("idle-seconds"), QStringLiteral("Length of the idle scenario (30)."),
         QStringLiteral("S")},
        {QStringLiteral("soak-seconds"), QStringLiteral("Length of the fault phase of the soak (60)."),
         QStringLiteral("S")},
        {QStringLiteral("loop-time"), QStringLiteral("LoopTime of cmpp2sp in outbound and inbound (100; "
                                                     "0 switches the submit loop off)."),
         QStringLiteral("MS")},
        {QStringLiteral("flow-n"), QStringLiteral("Queued rows of the flow-control scenario (10000)."),
         QStringLiteral("N")},
        {QStringLiteral("flow-limit"), QStringLiteral("SUBMITs per second ismg-sim accepts in the "
                                                      "flow-control scenario (200)."),
         QStringLiteral("N")},
        {QStringLiteral("soak-rows"), QStringLiteral("Queued rows of the soak (2000)."), QStringLiteral("N")},
        {QStringLiteral("campaign-n"), QStringLiteral("Rows queued for the campaign on SQLite (1000000)."),
         QStringLiteral("N")},
        {QStringLiteral("campaign-server-n"),
         QStringLiteral("Rows queued for the campaign on PostgreSQL (20000)."), QStringLiteral("N")},
        {QStringLiteral("campaign-maxrate-n"),
         QStringLiteral("Rows queued for campaign-maxrate on every store (3000)."), QStringLiteral("N")},
        {QStringLiteral("campaign-mo-rate"), QStringLiteral("DELIVERs per second during the campaign (500)."),
         QStringLiteral("N")},
        {QStringLiteral("campaign-mo-seconds"), QStringLiteral("How long the campaign's DELIVERs last (60)."),
         QStringLiteral("S")},
        {QStringLiteral("no-database-limit"),
         QStringLiteral("Skip the per-row database baseline of outbound (quicker tuning runs).")},
        {QStringLiteral("links"), QStringLiteral("Connections of cmpp2sp in the outbound scenario, one "
                                                 "run each, e.g. 1,2,4 (default 1)."),
         QStringLiteral("LIST")},
        {QStringLiteral("version"), QStringLiteral("CMPP version of cmpp2sp and ismg-sim: 2.0 (default) or 3.0."),
         QStringLiteral("V")},
    });
    p.addOption({QStringLiteral("console-pairs"),
                 QStringLiteral("Pairs of runs of the console scenario, the order alternating (1)."),
                 QStringLiteral("N")});
    p.addOption({QStringLiteral("purge-n"), QStringLiteral("Finished old rows of the purge scenario (5000000)."),
                 QStringLiteral("N")});
    p.addOption({QStringLiteral("purge-campaign-n"), QStringLiteral("Campaign rows beside the purge (100000)."),
                 QStringLiteral("N")});
    p.addOption({QStringLiteral("campaign-api-n"),
                 QStringLiteral("Rows of each campaign of campaign-api on SQLite (100000; PostgreSQL: "
                                "--campaign-server-n)."),
                 QStringLiteral("N")});
    p.addOption({QStringLiteral("api-single-rate"),
                 QStringLiteral("Single-message requests a second beside the campaign (5000; 0: as fast as answered)."),
                 QStringLiteral("N")});
    p.addOption({QStringLiteral("api-batch-rate"),
                 QStringLiteral("Messages a second in batch requests beside the campaign (50000; 0: as fast as "
                                "answered)."),
                 QStringLiteral("N")});
    p.addOption({QStringLiteral("api-loads"),
                 QStringLiteral("Runs of campaign-api (default none,webhooks,single,batch)."), QStringLiteral("LIST")});
    // Prints the help or an error and ends the program itself for --help or an unknown option;
    // nothing below runs then.
    p.process(app);

    Options opt;
    // Without --bin the build directory is taken to be the parent of the one holding this program:
    // from build/bench it looks for build/app/cmpp2sp and build/tools/ismg-sim.
    const QString bin = p.value(QStringLiteral("bin")).isEmpty()
                            ? QCoreApplication::applicationDirPath() + QStringLiteral("/..")
                            : p.value(QStringLiteral("bin"));
    // Absolute paths keep working if a child process is started in another directory, even when
    // --bin was given as a relative one.
    opt.spExe = QDir(bin).absoluteFilePath(QStringLiteral("app/cmpp2sp"));
    opt.simExe = QDir(bin).absoluteFilePath(QStringLiteral("tools/ismg-sim"));
    // Checked before any store or process is created, so a forgotten build ends here and not
    // halfway through a scenario.
    for (const QString &exe : {opt.spExe, opt.simExe})
        if (!QFileInfo(exe).isExecutable()) {
            say(QStringLiteral("cmpp2-bench: %1 is missing; build cmpp2sp and ismg-sim first").arg(exe));
            return 2;
        }
    // --no-odbc wins over --pg, and --pg over the environment. An empty result means no ODBC
    // store, so --pg with an empty value also switches off the one from the environment.
    const QString pgOdbc = p.isSet(QStringLiteral("no-odbc")) ? QString()
                           : p.isSet(QStringLiteral("pg"))    ? p.value(QStringLiteral("pg"))
                                                              : qEnvironmentVariable("CMPP2_TEST_PG_ODBC");
    const QString pgLibpq = p.isSet(QStringLiteral("pg-libpq")) ? p.value(QStringLiteral("pg-libpq"))
                                                                : qEnvironmentVariable("CMPP2_TEST_PG_LIBPQ");
    // Reads a count that must be above 0. An option left out, text that is no number, 0, a
    // negative value and one too large for int all give the fallback: --n 500 gives 500, --n 0
    // keeps the default. Options for which 0 has a meaning are therefore read without it.
    auto intValue = [&](const char *name, int fallback) {
        bool ok = false;
        const int v = p.value(QLatin1String(name)).toInt(&ok);
        return ok && v > 0 ? v : fallback;
    };
    opt.outboundN = intValue("n", opt.outboundN);
    opt.inboundN = intValue("inbound-n", opt.inboundN);
    opt.idleSeconds = intValue("idle-seconds", opt.idleSeconds);
    opt.soakSeconds = intValue("soak-seconds", opt.soakSeconds);
    opt.baselineCommits = intValue("commits", opt.baselineCommits);
    // Here 0 is a valid delay, so the value is clamped at 0; -5 becomes 0.
    if (p.isSet(QStringLiteral("campaign-report-delay")))
        opt.campaignReportDelayMs = qMax(0, p.value(QStringLiteral("campaign-report-delay")).toInt());
    opt.soakRows = intValue("soak-rows", opt.soakRows);
    opt.flowN = intValue("flow-n", opt.flowN);
    opt.flowLimit = intValue("flow-limit", opt.flowLimit);
    opt.campaignN = intValue("campaign-n", opt.campaignN);
    opt.campaignServerN = intValue("campaign-server-n", opt.campaignServerN);
    opt.campaignMaxRateN = intValue("campaign-maxrate-n", opt.campaignMaxRateN);
    opt.campaignMoRate = intValue("campaign-mo-rate", opt.campaignMoRate);
    opt.campaignMoSeconds = intValue("campaign-mo-seconds", opt.campaignMoSeconds);
    opt.databaseLimit = !p.isSet(QStringLiteral("no-database-limit"));
    // The value passes through int, so the largest count that can be asked for is 2147483647;
    // anything above it leaves the default in place.
    opt.purgeN = intValue("purge-n", int(opt.purgeN));
    opt.purgeCampaignN = intValue("purge-campaign-n", opt.purgeCampaignN);
    opt.campaignApiN = intValue("campaign-api-n", opt.campaignApiN);
    // 0 is kept because it asks for requests as fast as they are answered. Negative values become
    // 0 and so mean the same.
    if (p.isSet(QStringLiteral("api-single-rate")))
        opt.apiSingleRate = qMax(0.0, p.value(QStringLiteral("api-single-rate")).toDouble());
    if (p.isSet(QStringLiteral("api-batch-rate")))
        opt.apiBatchRate = qMax(0.0, p.value(QStringLiteral("api-batch-rate")).toDouble());
    if (p.isSet(QStringLiteral("api-loads")))
        opt.apiLoads = p.value(QStringLiteral("api-loads")).split(u',', Qt::SkipEmptyParts);
    opt.consolePairs = intValue("console-pairs", opt.consolePairs);
    // The default is cleared first, so the list replaces it. "1, 2,4" gives three entries, as
    // blanks are trimmed; "0", "33" or "x" ends the program with 2. A list without any entry, such
    // as ",", falls back to one connection.
    if (p.isSet(QStringLiteral("links"))) {
        opt.links.clear();
        for (const QString &part : p.value(QStringLiteral("links")).split(u',', Qt::SkipEmptyParts)) {
            bool ok = false;
            const int k = part.trimmed().toInt(&ok);
            if (!ok || k < 1 || k > 32) {
                say(QStringLiteral("cmpp2-bench: bad --links %1 (1-32, comma separated)")
                        .arg(p.value(QStringLiteral("links"))));
                return 2;
            }
            opt.links.append(k);
        }
        if (opt.links.isEmpty())
            opt.links = {1};
    }
    // Compared as text, so "3" is refused although "3.0" is accepted.
    if (p.isSet(QStringLiteral("version"))) {
        opt.version = p.value(QStringLiteral("version")).trimmed();
        if (opt.version != QLatin1String("2.0") && opt.version != QLatin1String("3.0")) {
            say(QStringLiteral("cmpp2-bench: bad --version %1 (2.0 or 3.0)").arg(opt.version));
            return 2;
        }
    }
    // intValue would turn 0 into the default, but here 0 switches the submit loop off and must get
    // through.
    if (p.isSet(QStringLiteral("loop-time")))
        opt.loopTime = qMax(0, p.value(QStringLiteral("loop-time")).toInt());

    // Lives until main returns and then removes its directory, so it has to be declared before the
    // scenarios that work in it. Stores and logs are kept only with --work; the temporary
    // directory then stays unused.
    QTemporaryDir temp(QDir::tempPath() + QStringLiteral("/cmpp2-bench-XXXXXX"));
    opt.workDir = p.isSet(QStringLiteral("work")) ? p.value(QStringLiteral("work")) : temp.path();
    QDir().mkpath(opt.workDir);

    QStringList scenarios = p.positionalArguments();
    if (scenarios.isEmpty())
        scenarios = {QStringLiteral("campaign"), QStringLiteral("campaign-now"), QStringLiteral("campaign-maxrate"),
                     QStringLiteral("baselines"), QStringLiteral("protocol"), QStringLiteral("outbound"),
                     QStringLiteral("inbound"), QStringLiteral("instances"), QStringLiteral("idle")};
    // The stores each per-store scenario runs on, in this order.
    struct Store {
        bool postgres;
        // Either a libpq or an ODBC string, handed on in Options::pgAdmin; empty for SQLite.
        QString admin;
    };
    // The order is SQLite, libpq, ODBC, and a store is entered only if it is wanted and has a
    // connection string. The list may end up empty; scenarios run per store then do nothing and
    // leave the exit code alone.
    QList<Store> stores;
    if (!p.isSet(QStringLiteral("no-sqlite")))
        stores.append({false, QString()});
    if (!pgLibpq.isEmpty())
        stores.append({true, pgLibpq});
    if (!pgOdbc.isEmpty())
        stores.append({true, pgOdbc});
    if (pgLibpq.isEmpty() && pgOdbc.isEmpty())
        say(QStringLiteral("(no PostgreSQL server: the PostgreSQL scenarios are skipped)"));

    say(QStringLiteral("cmpp2-bench: work directory %1").arg(opt.workDir));
    Summary summary;
    // Combined with &= and not &&, so the call on the right is always made: after a failed
    // scenario the remaining ones still run, and the failure is kept for the exit code.
    bool ok = true;
    for (const QString &name : scenarios) {
        const Scenario *scenario = nullptr;
        for (const Scenario &sc : scenarioList())
            if (name == QLatin1String(sc.name))
                scenario = &sc;
        if (!scenario) {
            say(QStringLiteral("cmpp2-bench: unknown scenario %1 (see --help)").arg(name));
            return 2;
        }
        // Decides how often a scenario runs: once without a store, once on PostgreSQL, or once for
        // each entry of stores.
        switch (scenario->stores) {
        case Scenario::Stores::None:
            ok &= scenario->run(opt, false, summary);
            break;
        case Scenario::Stores::PostgresOnce: {
            // With both forms configured libpq is taken, and ODBC only when there is no libpq
            // string.
            const QString admin = pgLibpq.isEmpty() ? pgOdbc : pgLibpq;
            // A skipped scenario is not a failure: ok keeps its value.
            if (admin.isEmpty()) {
                say(QStringLiteral("(%1: needs PostgreSQL; skipped)").arg(name));
                break;
            }
            Options o = opt;
            o.pgAdmin = admin;
            ok &= scenario->run(o, true, summary);
            break;
        }
        case Scenario::Stores::Each:
            for (const Store &store : stores) {
                // A fresh copy for each store keeps its pgAdmin out of the next run and out of
                // opt.
                Options o = opt;
                o.pgAdmin = store.admin;
                ok &= scenario->run(o, store.postgres, summary);
            }
            break;
        }
    }
    // Printed once after the last scenario, so the figures from all stores stand together,
    // including those of scenarios that failed after adding rows.
    summary.print();
    // Figures below a target are reported, not failed: only a broken run fails.
    return ok ? 0 : 1;
}
