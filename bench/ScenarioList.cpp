/*
 * Holds the table of scenarios a benchmark run can choose from. Each entry joins a name and a
 * one-line description to the stores it applies to and the function that runs it. All functions
 * are called with the options, a flag for PostgreSQL and the summary that collects results. Those
 * with exactly these parameters are listed directly; the others are wrapped in a lambda that drops
 * the flag or adds an argument.
 */
#include "bench/ScenarioList.h"

#include "bench/ConsoleBeside.h"

namespace bench {

const QList<Scenario> &scenarioList()
{
    using S = Scenario::Stores;
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const QList<Scenario> list = {
        {"campaign", "the headline: a backlog with reports, 100 ms report delay, MO at a steady rate", S::Each,
         runCampaign},
        {"campaign-now", "the campaign with each report right behind its answer", S::Each,
         runCampaignReportsAtOnce},
        {"campaign-maxrate", "the campaign with MaxRate=100 against ismg-sim --flow-limit 100", S::Each,
         runCampaignMaxRate},
        {"baselines", "batched insert and synced commit of the store itself", S::Each, runStoreBaselines},
        {"protocol", "the protocol limit: the bench's own sender, no database", S::None,
         [](const Options &opt, bool, Summary &summary) { return runProtocolBaseline(opt, summary); }},
        {"outbound", "a queued backlog sent and recorded, beside the protocol and database limits", S::Each,
         runOutbound},
        {"window", "outbound headless, then with the window on a private Xvfb display", S::None,
         [](const Options &opt, bool, Summary &summary) { return runWindowBesideHeadless(opt, summary); }},
        {"console", "outbound with the web console open and reading every line, beside none", S::None,
         [](const Options &opt, bool, Summary &summary) { return runConsoleBeside(opt, summary); }},
        {"inbound", "a DELIVER burst answered and recorded", S::Each, runInbound},
        {"flow", "a gateway that refuses beyond --flow-limit SUBMITs a second", S::Each, runFlow},
        {"idle", "CPU of an idle program (LoopTime 1000 and 100)", S::None,
         [](const Options &opt, bool, Summary &summary) {
             // The first result is stored and tested last, so the LoopTime 100 run takes place
             // even when the 1000 run failed; `a && runIdle(...)` would skip it.
             const bool a = runIdle(opt, 1000, summary);
             return runIdle(opt, 100, summary) && a;
         }},
        {"instances", "1, 2 and 3 instances sharing one PostgreSQL queue", S::PostgresOnce,
         [](const Options &opt, bool, Summary &summary) { return runInstances(opt, summary); }},
        {"campaign-api", "the campaign alone and beside webhooks, single and batch requests of the HTTP API",
         S::Each, runCampaignBesideApi},
        {"purge", "old finished rows purged and archived while a campaign runs, beside the campaign alone",
         S::Each, runPurge},
        {"soak", "faults while sending: the database and the link taken away", S::Each,
         [](const Options &opt, bool postgres, Summary &summary) {
             return runSoak(opt, postgres, opt.soakSeconds, summary);
         }},
    };
    return list;
}

} // namespace bench
