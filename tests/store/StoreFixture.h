// Databases for store tests: a SQLite file in a fresh program directory, or a
// fresh PostgreSQL database (dropped afterwards) reached through ODBC or
// through libpq.
#pragma once

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>
#include <gtest/gtest.h>
#include <memory>

#include "store/Database.h"

// Readable failures: "NULL", or the type and the text of a value.
inline void PrintTo(const QVariant &v, std::ostream *os)
{
    if (v.isNull())
        *os << "NULL";
    else
        *os << v.typeName() << ":\"" << v.toString().toStdString() << "\"";
}
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace storetest {

// Postgres: through ODBC (psqlODBC); Libpq: the same server through libpq.
enum class Db { Sqlite, Postgres, Libpq };
inline bool isPostgres(Db db) { return db != Db::Sqlite; }
std::string dbName(const ::testing::TestParamInfo<Db> &info);

// A program directory on tmpfs when there is one: SQLite's syncs cost
// nothing there, and the tests are about behaviour, not disks.
struct ProgramDir {
    QTemporaryDir dir;
    ProgramDir();
    QString path() const { return dir.path(); }
    QString file(const QString &name) const { return dir.filePath(name); }
};

// The ODBC string of the test cluster, or empty (see skipWithoutPostgres).
QString postgresAdminString();

// A database of its own on the test cluster with the PostgreSQL schema.
class PgDatabase {
public:
    ~PgDatabase();
    // batchForms: also the batch procedures (postgresql/batch.sql); without
    // them the database is one with the per-row procedures only.
    bool create(QString *error, bool batchForms = true);
    QString odbc() const { return m_odbc; }
    // The same database in libpq's keyword form.
    QString libpq() const { return m_libpq; }
    QString connectionString(Db db) const { return db == Db::Libpq ? m_libpq : m_odbc; }
    // An outage of this database alone (the cluster is shared by parallel
    // tests): refuse new connections and end the open ones; or allow again.
    bool setAvailable(bool available, QString *error);

private:
    QString m_name;
    QString m_odbc;
    QString m_libpq;
};

// The libpq keyword string of the test cluster's database `database`, made
// from the ODBC one (Server, Port, Uid, Pwd).
QString libpqString(const QString &odbc, const QString &database);

// One backend with the schema in place, and a connection of the test's own
// for reading tables back and preparing rows.
class Store {
public:
    explicit Store(Db db) : m_db(db) {}
    ~Store();
    bool setUp(QString *error); // false: see error
    // Before setUp: a database with the per-row procedures only, as an SP's own.
    void withoutBatchForms() { m_batchForms = false; }
    Db kind() const { return m_db; }
    const store::ConnectionSpec &spec() const { return m_spec; }
    store::Connection &conn() { return *m_conn; }
    QString programDir() const { return m_home.path(); }

    // Plain SQL on the test's connection, values bound in order.
    bool exec(const QString &sql, const QVariantList &values = {});
    QVariant scalar(const QString &sql, const QVariantList &values = {});
    QList<QVariantList> rows(const QString &sql, const QVariantList &values = {});
    qint64 count(const QString &table) { return scalar("SELECT COUNT(*) FROM " + table).toLongLong(); }

    // Queue row for the outbound queue with the given fetch flag; returns its ID.
    qint64 queue(const QString &dest, const QString &content, int fetchFlag = 1);
    // Moves the procedures' clock (CMPP2_Clock) to now + seconds.
    void shiftClock(int seconds);

    // The database stops answering (SQLite: its procedures table is hidden,
    // so every call fails; PostgreSQL: connections refused and ended) and
    // comes back with its rows.
    bool stop(QString *error);
    bool restart(QString *error);

private:
    Db m_db;
    bool m_batchForms = true;
    ProgramDir m_home;
    PgDatabase m_pg;
    store::ConnectionSpec m_spec;
    std::unique_ptr<store::Connection> m_conn;
};

} // namespace storetest

// In a test body or SetUp: skips without a PostgreSQL cluster, but fails
// under CI=true, where the cluster must be there.
#define SKIP_WITHOUT_POSTGRES()                                                                     \
    do {                                                                                            \
        if (storetest::postgresAdminString().isEmpty()) {                                           \
            if (qEnvironmentVariable("CI") == QLatin1String("true"))                                \
                FAIL() << "CMPP2_TEST_PG_ODBC is not set under CI=true: run the tests through "     \
                          "scripts/with-postgres.sh";                                               \
            GTEST_SKIP() << "no PostgreSQL cluster (CMPP2_TEST_PG_ODBC unset): run the tests "      \
                            "through scripts/with-postgres.sh to include them";                     \
        }                                                                                           \
    } while (0)
