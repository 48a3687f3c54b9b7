/*
 * Builds throwaway databases for the store tests and lets a test read, change and interrupt them.
 * Setting up a Store makes a SQLite file in a temporary directory, or has PgDatabase create and
 * fill a database through short-lived admin connections, then opens the test's own connection from
 * the saved spec. The SQL helpers share that connection and funnel through one function that
 * reports errors as test failures, so setup must succeed before they are used. Destruction closes
 * the connection before the database and directory go.
 */
#include "StoreFixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QSqlError>
#include <QSqlRecord>

#include "store/KeyValueString.h"

namespace storetest {

std::string dbName(const ::testing::TestParamInfo<Db> &info)
{
    switch (info.param) {
    case Db::Sqlite: return "Sqlite";
    case Db::Postgres: return "Postgres";
    case Db::Libpq: return "Libpq";
    }
    return "Unknown";
}

static QString tempRoot()
{
    return QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm") : QDir::tempPath();
}

ProgramDir::ProgramDir() : dir(tempRoot() + QStringLiteral("/cmpp2-store-XXXXXX")) {}

QString postgresAdminString() { return qEnvironmentVariable("CMPP2_TEST_PG_ODBC"); }

static QString withDatabase(const QString &odbc, const QString &database)
{
    // The key is matched in any case and keeps its own spelling and place; a string that names no
    // database gets the pair at the end.
    QList<store::KeyValue> pairs;
    store::parseKeyValueString(odbc, &pairs);
    QString out;
    bool replaced = false;
    for (const store::KeyValue &kv : pairs) {
        if (kv.key.compare(QLatin1String("Database"), Qt::CaseInsensitive) == 0) {
            store::appendOdbcPair(out, kv.key, database);
            replaced = true;
        } else {
            store::appendOdbcPair(out, kv.key, kv.value);
        }
    }
    if (!replaced)
        store::appendOdbcPair(out, QStringLiteral("Database"), database);
    return out;
}

QString libpqString(const QString &odbc, const QString &database)
{
    QList<store::KeyValue> pairs;
    store::parseKeyValueString(odbc, &pairs);
    // The first pair with a matching key wins, and a missing key reads as empty. Port and password
    // are then left out when empty, while host and user are written regardless.
    auto value = [&](const char *key) {
        for (const store::KeyValue &kv : pairs)
            if (kv.key.compare(QLatin1String(key), Qt::CaseInsensitive) == 0)
                return kv.value;
        return QString();
    };
    QString out;
    store::appendLibpqPair(out, QStringLiteral("host"), value("Server"));
    if (!value("Port").isEmpty())
        store::appendLibpqPair(out, QStringLiteral("port"), value("Port"));
    store::appendLibpqPair(out, QStringLiteral("dbname"), database);
    store::appendLibpqPair(out, QStringLiteral("user"), value("Uid"));
    if (!value("Pwd").isEmpty())
        store::appendLibpqPair(out, QStringLiteral("password"), value("Pwd"));
    return out;
}

static bool adminExec(const QString &sql, QString *error)
{
    QString why;
    auto admin = store::Connection::open(store::parseConnectionString(postgresAdminString(), QString()), &why);
    if (!admin) {
        *error = why;
        return false;
    }
    // Declared after the connection, so the query is destroyed first when the function returns.
    QSqlQuery q(QSqlDatabase::database(admin->name()));
    if (!q.exec(sql)) {
        *error = q.lastError().text();
        return false;
    }
    return true;
}

bool PgDatabase::create(QString *error, bool batchForms)
{
    static int counter = 0;
    // The process ID keeps parallel test processes apart and the counter separates databases
    // within one process: the second one made by process 4321 is cmpp2_t4321_2.
    m_name = QStringLiteral("cmpp2_t%1_%2").arg(QCoreApplication::applicationPid()).arg(++counter);
    if (!adminExec(QStringLiteral("CREATE DATABASE %1").arg(m_name), error)) {
        // An empty name tells the destructor there is nothing to drop. When a later step fails the
        // name stays set, so a half-built database is still removed.
        m_name.clear();
        return false;
    }
    m_odbc = withDatabase(postgresAdminString(), m_name);
    m_libpq = libpqString(postgresAdminString(), m_name);
    QString why;
    auto c = store::Connection::open(store::parseConnectionString(m_odbc, QString()), &why);
    if (!c || !c->runScript(store::bundledSql(QStringLiteral("postgresql/schema.sql")), &why)) {
        *error = QStringLiteral("PostgreSQL schema: ") + why;
        return false;
    }
    if (batchForms && !c->runScript(store::bundledSql(QStringLiteral("postgresql/batch.sql")), &why)) {
        *error = QStringLiteral("PostgreSQL batch procedures: ") + why;
        return false;
    }
    return true;
}

PgDatabase::~PgDatabase()
{
    if (m_name.isEmpty())
        return;
    QString ignored;
    // FORCE ends sessions still open on the database, which would otherwise make the drop fail.
    adminExec(QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(m_name), &ignored);
}

bool PgDatabase::setAvailable(bool available, QString *error)
{
    // New connections are refused before the open ones are ended; in the other order a client
    // could reconnect in between and miss the outage.
    if (!adminExec(QStringLiteral("ALTER DATABASE %1 WITH ALLOW_CONNECTIONS %2")
                       .arg(m_name, available ? QStringLiteral("true") : QStringLiteral("false")),
                   error))
        return false;
    if (available)
        return true;
    return adminExec(QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '%1'")
                         .arg(m_name),
                     error);
}

Store::~Store() { m_conn.reset(); }

bool Store::setUp(QString *error)
{
    if (m_db == Db::Sqlite) {
        m_spec = store::parseConnectionString(QStringLiteral("sqlite:CMPP2.db"), m_home.path());
    } else {
        if (!m_pg.create(error, m_batchForms))
            return false;
        m_spec = store::parseConnectionString(m_pg.connectionString(m_db), m_home.path());
    }
    m_conn = store::Connection::open(m_spec, error);
    // An underscore in LIKE matches any character, so it is escaped with '!' to match only names
    // that really end in _BATCH. PostgreSQL needs no such step, because create() was told not to
    // load the batch procedures.
    if (m_conn && m_db == Db::Sqlite && !m_batchForms
        && !exec(QStringLiteral("DELETE FROM CMPP2_Procedures WHERE name LIKE '%!_BATCH' ESCAPE '!'"))) {
        *error = QStringLiteral("cannot remove the batch procedures");
        return false;
    }
    return m_conn != nullptr;
}

bool Store::stop(QString *error)
{
    if (isPostgres(m_db)) {
        // The test's own connection goes too, so the SQL helpers cannot be used on PostgreSQL
        // until restart() opens a new one. On SQLite the connection stays open, and restart()
        // needs it to rename the table back.
        m_conn.reset();
        return m_pg.setAvailable(false, error);
    }
    // An open SQLite file cannot be taken away from the connections that hold
    // it; every call failing on them is the same outage to the recorder.
    if (!exec(QStringLiteral("ALTER TABLE CMPP2_Procedures RENAME TO Parked_Procedures"))) {
        *error = QStringLiteral("cannot park CMPP2_Procedures");
        return false;
    }
    return true;
}

bool Store::restart(QString *error)
{
    if (m_db == Db::Sqlite) {
        if (exec(QStringLiteral("ALTER TABLE Parked_Procedures RENAME TO CMPP2_Procedures")))
            return true;
        *error = QStringLiteral("cannot restore CMPP2_Procedures");
        return false;
    }
    if (!m_pg.setAvailable(true, error))
        return false;
    m_conn = store::Connection::open(m_spec, error);
    return m_conn != nullptr;
}

static bool run(QSqlQuery &q, const QString &sql, const QVariantList &values)
{
    // Has to be set before the query runs. Results are read once from front to back, so the driver
    // need not cache them.
    q.setForwardOnly(true);
    // Without values the text runs as it is: QPSQL prepares a statement as
    // PREPARE ... AS, which no DDL statement may follow.
    if (values.isEmpty()) {
        if (!q.exec(sql)) {
            // Marks the running test as failed without ending it, so an error shows up even where
            // the caller ignores the result.
            ADD_FAILURE() << "exec: " << sql.toStdString() << ": " << q.lastError().text().toStdString();
            return false;
        }
        return true;
    }
    if (!q.prepare(sql)) {
        ADD_FAILURE() << "prepare: " << sql.toStdString() << ": " << q.lastError().text().toStdString();
        return false;
    }
    for (int i = 0; i < values.size(); ++i)
        q.bindValue(i, values.at(i));
    if (!q.exec()) {
        ADD_FAILURE() << "exec: " << sql.toStdString() << ": " << q.lastError().text().toStdString();
        return false;
    }
    return true;
}

bool Store::exec(const QString &sql, const QVariantList &values)
{
    QSqlQuery q(QSqlDatabase::database(m_conn->name()));
    return run(q, sql, values);
}

QVariant Store::scalar(const QString &sql, const QVariantList &values)
{
    QSqlQuery q(QSqlDatabase::database(m_conn->name()));
    // A failed statement and an empty result both give an invalid QVariant, which toLongLong()
    // turns into 0; only the failure also fails the test.
    if (!run(q, sql, values) || !q.next())
        return QVariant();
    return q.value(0);
}

QList<QVariantList> Store::rows(const QString &sql, const QVariantList &values)
{
    QList<QVariantList> out;
    QSqlQuery q(QSqlDatabase::database(m_conn->name()));
    if (!run(q, sql, values))
        return out;
    while (q.next()) {
        QVariantList row;
        // NULL is compared as QVariant(), whatever type the driver gives it.
        for (int i = 0; i < q.record().count(); ++i)
            row.append(q.value(i).isNull() ? QVariant() : q.value(i));
        out.append(row);
    }
    return out;
}

qint64 Store::queue(const QString &dest, const QString &content, int fetchFlag)
{
    exec(QStringLiteral("INSERT INTO CMPP2_SendQueue (LID, Service_Id, Src_Id, Dest_terminal_Id, "
                        "Msg_Content, MT_BaseFetchFlag) VALUES (0, 'HELP', '1065', ?, ?, ?)"),
         {dest, content, fetchFlag});
    // The highest ID is the new row's as long as IDs ascend and nothing else inserts between the
    // two statements.
    return scalar(QStringLiteral("SELECT MAX(ID) FROM CMPP2_SendQueue")).toLongLong();
}

void Store::shiftClock(int seconds)
{
    // The shift replaces the previous one instead of adding to it: 60 followed by 30 leaves 30.
    exec(QStringLiteral("UPDATE CMPP2_Clock SET ShiftSeconds = ?"), {seconds});
}

} // namespace storetest
