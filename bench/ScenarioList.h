// Every scenario cmpp2-bench knows, by the name given on its command line.
// A new scenario is one entry appended to the list in ScenarioList.cpp.
#pragma once

#include <QList>
#include <functional>

#include "bench/Scenarios.h"

namespace bench {

struct Scenario {
    enum class Stores {
        Each,         // once per store: SQLite, PostgreSQL/libpq, PostgreSQL/ODBC
        None,         // once, no store of ours
        PostgresOnce, // once on PostgreSQL (through libpq when it can)
    };
    const char *name;
    const char *help;
    Stores stores;
    // postgres: whether this run is on PostgreSQL (opt.pgAdmin says which form).
    std::function<bool(const Options &opt, bool postgres, Summary &summary)> run;
};

const QList<Scenario> &scenarioList();

} // namespace bench
