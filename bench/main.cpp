// cmpp2-bench: runs the scenarios and prints the figures (see bench/README.md).
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstdio>

#include "bench/Scenarios.h"

using namespace bench;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral(
        "Measures cmpp2sp against ismg-sim on loopback and prints each figure beside the\n"
        "limits measured in the same run. Scenarios: outbound, window, campaign, inbound, idle,\n"
        "flow, soak, instances (PostgreSQL only)."));
    p.addHelpOption();
    p.addPositionalArgument(QStringLiteral("scenario"),
                            QStringLiteral("outbound, window, campaign, inbound, idle, flow, soak or instances; "
                                           "several allowed "
                                           "(default: outbound inbound idle)."));
    p.addOptions({
        {QStringLiteral("bin"), QStringLiteral("Build directory holding app/cmpp2sp and tools/ismg-sim."),
         QStringLiteral("DIR")},
        {QStringLiteral("work"), QStringLiteral("Directory for homes, stores and logs (default: a "
                                                "temporary one, removed at the end)."),
         QStringLiteral("DIR")},
        {QStringLiteral("pg"), QStringLiteral("ODBC string of a PostgreSQL database to work beside "
                                              "(default: $CMPP2_TEST_PG_ODBC); the scenarios then "
                                              "run on PostgreSQL too."),
         QStringLiteral("ODBC")},
        {QStringLiteral("no-sqlite"), QStringLiteral("Run outbound and inbound on PostgreSQL only.")},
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
        {QStringLiteral("campaign-n"), QStringLiteral("Rows queued for the campaign (1000000)."), QStringLiteral("N")},
        {QStringLiteral("campaign-mo-rate"), QStringLiteral("DELIVERs per second during the campaign (500)."),
         QStringLiteral("N")},
        {QStringLiteral("campaign-mo-seconds"), QStringLiteral("How long the campaign's DELIVERs last (60)."),
         QStringLiteral("S")},
        {QStringLiteral("no-database-limit"),
         QStringLiteral("Skip the per-row database baseline of outbound (quicker tuning runs).")},
        {QStringLiteral("links"), QStringLiteral("Connections of cmpp2sp in the outbound scenario, one "
                                                 "run each, e.g. 1,2,4 (default 1)."),
         QStringLiteral("LIST")},
    });
    p.addOption({QStringLiteral("purge-n"), QStringLiteral("Finished old rows of the purge scenario (5000000)."),
                 QStringLiteral("N")});
    p.addOption({QStringLiteral("purge-campaign-n"), QStringLiteral("Campaign rows beside the purge (100000)."),
                 QStringLiteral("N")});
    p.process(app);

    Options opt;
    const QString bin = p.value(QStringLiteral("bin")).isEmpty()
                            ? QCoreApplication::applicationDirPath() + QStringLiteral("/..")
                            : p.value(QStringLiteral("bin"));
    opt.spExe = QDir(bin).absoluteFilePath(QStringLiteral("app/cmpp2sp"));
    opt.simExe = QDir(bin).absoluteFilePath(QStringLiteral("tools/ismg-sim"));
    for (const QString &exe : {opt.spExe, opt.simExe})
        if (!QFileInfo(exe).isExecutable()) {
            say(QStringLiteral("cmpp2-bench: %1 is missing; build cmpp2sp and ismg-sim first").arg(exe));
            return 2;
        }
    opt.pgAdmin = p.isSet(QStringLiteral("pg")) ? p.value(QStringLiteral("pg"))
                                                : qEnvironmentVariable("CMPP2_TEST_PG_ODBC");
    auto intValue = [&](const char *name, int fallback) {
        bool ok = false;
        const int v = p.value(QLatin1String(name)).toInt(&ok);
        return ok && v > 0 ? v : fallback;
    };
    opt.outboundN = intValue("n", opt.outboundN);
    opt.inboundN = intValue("inbound-n", opt.inboundN);
    opt.idleSeconds = intValue("idle-seconds", opt.idleSeconds);
    const int soakSeconds = intValue("soak-seconds", 60);
    opt.soakRows = intValue("soak-rows", opt.soakRows);
    opt.flowN = intValue("flow-n", opt.flowN);
    opt.flowLimit = intValue("flow-limit", opt.flowLimit);
    opt.campaignN = intValue("campaign-n", opt.campaignN);
    opt.campaignMoRate = intValue("campaign-mo-rate", opt.campaignMoRate);
    opt.campaignMoSeconds = intValue("campaign-mo-seconds", opt.campaignMoSeconds);
    opt.databaseLimit = !p.isSet(QStringLiteral("no-database-limit"));
    opt.purgeN = intValue("purge-n", int(opt.purgeN));
    opt.purgeCampaignN = intValue("purge-campaign-n", opt.purgeCampaignN);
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
    if (p.isSet(QStringLiteral("loop-time")))
        opt.loopTime = qMax(0, p.value(QStringLiteral("loop-time")).toInt());

    QTemporaryDir temp(QDir::tempPath() + QStringLiteral("/cmpp2-bench-XXXXXX"));
    opt.workDir = p.isSet(QStringLiteral("work")) ? p.value(QStringLiteral("work")) : temp.path();
    QDir().mkpath(opt.workDir);

    QStringList scenarios = p.positionalArguments();
    if (scenarios.isEmpty())
        scenarios = {QStringLiteral("outbound"), QStringLiteral("inbound"), QStringLiteral("idle")};
    QList<bool> stores;
    if (!p.isSet(QStringLiteral("no-sqlite")))
        stores << false;
    if (!opt.pgAdmin.isEmpty())
        stores << true;
    else
        say(QStringLiteral("(no PostgreSQL server: the PostgreSQL scenarios are skipped)"));

    say(QStringLiteral("cmpp2-bench: work directory %1").arg(opt.workDir));
    Summary summary;
    bool ok = true;
    for (const QString &s : scenarios) {
        if (s == QLatin1String("outbound")) {
            for (bool pg : stores)
                ok &= runOutbound(opt, pg, summary);
        } else if (s == QLatin1String("window")) {
            ok &= runWindowBesideHeadless(opt, summary);
        } else if (s == QLatin1String("campaign")) {
            for (bool pg : stores)
                ok &= runCampaign(opt, pg, summary);
        } else if (s == QLatin1String("inbound")) {
            for (bool pg : stores)
                ok &= runInbound(opt, pg, summary);
        } else if (s == QLatin1String("flow")) {
            for (bool pg : stores)
                ok &= runFlow(opt, pg, summary);
        } else if (s == QLatin1String("idle")) {
            ok &= runIdle(opt, 1000, summary);
            ok &= runIdle(opt, 100, summary);
        } else if (s == QLatin1String("instances")) {
            if (opt.pgAdmin.isEmpty())
                say(QStringLiteral("(instances: needs PostgreSQL; skipped)"));
            else
                ok &= runInstances(opt, summary);
        } else if (s == QLatin1String("purge")) {
            for (bool pg : stores)
                ok &= runPurge(opt, pg, summary);
        } else if (s == QLatin1String("soak")) {
            for (bool pg : stores)
                ok &= runSoak(opt, pg, soakSeconds, summary);
        } else {
            say(QStringLiteral("cmpp2-bench: unknown scenario %1").arg(s));
            return 2;
        }
    }
    summary.print();
    // Figures below a target are reported, not failed: only a broken run fails.
    return ok ? 0 : 1;
}
