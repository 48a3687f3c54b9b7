// Message tests run once per store: the SQLite file in the program directory,
// and a fresh PostgreSQL database of the test's own on the test cluster,
// reached through ODBC or libpq, as the suite lists (scripts/with-postgres.sh provides the cluster; without
// it the PostgreSQL case skips, except under CI=true where it fails).
#pragma once

#include <functional>

#include "tests/core/MsgFixture.h"
#include "tests/store/StoreFixture.h"

namespace msgtest {

using storetest::Db;

class OnEachStore : public ::testing::TestWithParam<Db> {
protected:
    void SetUp() override
    {
        if (!storetest::isPostgres(GetParam()))
            return;
        SKIP_WITHOUT_POSTGRES();
        QString error;
        ASSERT_TRUE(m_pg.create(&error)) << error.toStdString();
    }

    // AdoConn for this test's CMPP2.ini.
    QString adoConn() const
    {
        return storetest::isPostgres(GetParam()) ? m_pg.connectionString(GetParam()) : QStringLiteral("sqlite:CMPP2.db");
    }

    // A SimRig tweak that points the program at this test's store, then applies
    // the test's own changes.
    std::function<void(MsgIni &)> onThisStore(std::function<void(MsgIni &)> more = {}) const
    {
        return [conn = adoConn(), more](MsgIni &i) {
            i.adoConn = conn;
            if (more)
                more(i);
        };
    }

private:
    // Outlives the rig of the test body; dropped when the test ends.
    storetest::PgDatabase m_pg;
};

} // namespace msgtest
