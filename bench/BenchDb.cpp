/*
 * Makes a throwaway store for one scenario, queues rows in it, answers polling queries and can
 * take it away for a while. A factory builds the store's connection string, parses it into m_spec
 * and opens m_conn, which the fill and the queries use and open again from m_spec when it is gone.
 * Commands about a whole PostgreSQL database go through adminExec on a short connection of its own
 * to the admin database. A non-empty m_pgName marks a PostgreSQL store and names the database the
 * destructor drops; for SQLite a non-null m_lock means that an outage is on.
 */
#include "bench/BenchDb.h"

#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include "store/KeyValueString.h"

#include <libpq-fe.h>

namespace bench {

namespace {

// The same ODBC string with another Database=.
QString withDatabase(const QString &odbc, const QString &database)
{
    // The string is taken apart and rebuilt pair by pair, so the other settings keep their order
    // and values.
    QList<store::KeyValue> pairs;
    store::parseKeyValueString(odbc, &pairs);
    QString out;
    bool replaced = false;
    for (const store::KeyValue &kv : pairs) {
        const bool isDb = kv.key.compare(QLatin1String("Database"), Qt::CaseInsensitive) == 0;
        store::appendOdbcPair(out, kv.key, isDb ? database : kv.value);
        replaced |= isDb;
    }
    // Without a Database pair the driver would choose the database itself, so one is added at the
    // end.
    if (!replaced)
        store::appendOdbcPair(out, QStringLiteral("Database"), database);
    return out;
}

// The same libpq string with another dbname (libpq reads the string; the
// result is in its keyword form).
QString withLibpqDatabase(const QString &conninfo, const QString &database)
{
    QString out;
    char *err = nullptr;
    PQconninfoOption *opts = PQconninfoParse(conninfo.toUtf8().constData(), &err);
    // libpq allocates the error text, so libpq frees it; it is null after a successful parse,
    // which PQfreemem accepts.
    PQfreemem(err);
    if (!opts)
        return conninfo;
    // The array holds an entry for each option libpq knows, set or not, and ends at a null
    // keyword.
    for (PQconninfoOption *o = opts; o->keyword; ++o) {
        const QString key = QString::fromLatin1(o->keyword);
        if (key == QLatin1String("dbname"))
            continue;
        // Options the string did not set have a null value and are left out, so libpq applies its
        // own defaults to them later.
        if (o->val && *o->val)
            store::appendLibpqPair(out, key, QString::fromUtf8(o->val));
    }
    PQconninfoFree(opts);
    store::appendLibpqPair(out, QStringLiteral("dbname"), database);
    return out;
}

} // namespace

// fillQueue pastes this text between single quotes and then calls arg() on the result, so it must
// hold neither a quote nor a percent sign followed by a digit.
QString BenchDb::messageText()
{
    return QStringLiteral("您的验证码是246810，五分钟内有效，请勿泄露给他人。【基准测试】");
}

// Row 42 gives 13800000042, the same number the SQL in fillQueue builds. The two agree for rows 1
// to 99,999,999, the ones that fit in 8 digits.
QByteArray BenchDb::destOf(qint64 row)
{
    return "138" + QByteArray::number(row).rightJustified(8, '0');
}

std::unique_ptr<BenchDb> BenchDb::sqlite(const QString &dir, QString *error, const QString &file)
{
    std::unique_ptr<BenchDb> db(new BenchDb);
    db->m_adoConn = QStringLiteral("sqlite:") + file;
    db->m_spec = store::parseConnectionString(db->m_adoConn, dir);
    // Done before the open, so that no rows of an earlier run are left; a file that is not there
    // is no error.
    QFile::remove(QDir(dir).filePath(file));
    db->m_conn = store::Connection::open(db->m_spec, error);
    return db->m_conn ? std::move(db) : nullptr;
}

// The name goes unquoted into the SQL, where PostgreSQL folds it to lower case, while setAvailable
// compares it with datname as text. It must therefore be a plain lower-case identifier.
std::unique_ptr<BenchDb> BenchDb::postgres(const QString &adminOdbc, const QString &name,
                                           QString *error)
{
    std::unique_ptr<BenchDb> db(new BenchDb);
    db->m_adminOdbc = adminOdbc;
    // Two separate statements, because PostgreSQL allows neither inside a transaction block. FORCE
    // ends sessions that would otherwise block the drop.
    if (!db->adminExec(QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(name), error)
        || !db->adminExec(QStringLiteral("CREATE DATABASE %1").arg(name), error))
        return nullptr;
    // Set once the database exists: from here on an early return drops it through the destructor,
    // while a failed CREATE leaves nothing to drop.
    db->m_pgName = name;
    // The new string keeps the form of the admin string, so the store is reached through the same
    // driver, libpq or ODBC.
    db->m_adoConn = store::parseConnectionString(adminOdbc, QString()).backend == store::Backend::Postgres
                        ? withLibpqDatabase(adminOdbc, name)
                        : withDatabase(adminOdbc, name);
    db->m_spec = store::parseConnectionString(db->m_adoConn, QString());
    db->m_conn = store::Connection::open(db->m_spec, error);
    // BENCH_SQL_DIR: the scripts of another version (a directory holding
    // postgresql/schema.sql and postgresql/batch.sql), to compare procedures
    // and indexes with one build.
    const QString sqlDir = qEnvironmentVariable("BENCH_SQL_DIR");
    auto script = [&](const QString &name) {
        if (sqlDir.isEmpty())
            return store::bundledSql(name);
        QFile f(sqlDir + '/' + name);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };
    if (!db->m_conn
        || !db->m_conn->runScript(script(QStringLiteral("postgresql/schema.sql")), error)
        || !db->m_conn->runScript(script(QStringLiteral("postgresql/batch.sql")), error))
        return nullptr;
    return db;
}

BenchDb::~BenchDb()
{
    // The store's own sessions are closed before its database is dropped.
    m_lock.reset();
    m_conn.reset();
    if (!m_pgName.isEmpty()) {
        QString ignored;
        adminExec(QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(m_pgName), &ignored);
    }
}

// A session cannot drop the database it is connected to, hence the admin database here. error must
// not be null. The query is declared after the connection and so is destroyed before it.
bool BenchDb::adminExec(const QString &sql, QString *error)
{
    auto admin = store::Connection::open(store::parseConnectionString(m_adminOdbc, QString()), error);
    if (!admin)
        return false;
    QSqlQuery q(QSqlDatabase::database(admin->name()));
    if (!q.exec(sql)) {
        *error = q.lastError().text();
        return false;
    }
    return true;
}

// n must be at least 1: the recursive form for SQLite yields row 1 even for 0, where
// generate_series yields none.
bool BenchDb::fillQueue(int n, int registeredDelivery, QString *error)
{
    const QString columns = QStringLiteral(
        "Service_Id, Src_Id, Dest_terminal_Id, Msg_Fmt, Registered_Delivery, Msg_Content");
    const QString values = QStringLiteral("'BENCH', '10660001', %1, 15, %2, '%3'")
                               .arg(isPostgres() ? QStringLiteral("'138' || lpad(i::text, 8, '0')")
                                                 : QStringLiteral("'138' || substr('00000000' || i, -8, 8)"))
                               .arg(registeredDelivery)
                               .arg(messageText());
    const QString sql =
        isPostgres()
            ? QStringLiteral("INSERT INTO CMPP2_SendQueue (%1) SELECT %2 FROM generate_series(1, %3) AS i")
                  .arg(columns, values)
                  .arg(n)
            : QStringLiteral("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < %3) "
                             "INSERT INTO CMPP2_SendQueue (%1) SELECT %2 FROM s")
                  .arg(columns, values)
                  .arg(n);
    if (!m_conn && !(m_conn = store::Connection::open(m_spec, error)))
        return false;
    QSqlQuery q(QSqlDatabase::database(m_conn->name()));
    if (!q.exec(sql)) {
        *error = q.lastError().text();
        return false;
    }
    return true;
}

// Any failed statement, not just a lost connection, costs the connection and gets a second try; a
// failed open ends the call at once. The caller's list is left alone unless a statement succeeds.
bool BenchDb::query(const QString &sql, QList<QVariant> *values, bool firstOnly)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        QString ignored;
        if (!m_conn)
            m_conn = store::Connection::open(m_spec, &ignored, nullptr,
                                             store::Connection::OpenMode::MustExist);
        if (!m_conn)
            return false;
        QSqlQuery q(QSqlDatabase::database(m_conn->name()));
        q.setForwardOnly(true);
        if (q.exec(sql)) {
            values->clear();
            while (q.next()) {
                values->append(q.value(0));
                if (firstOnly)
                    break;
            }
            return true;
        }
        m_conn.reset(); // the connection may be gone: one more try on a new one
    }
    return false;
}

// A count cannot be negative, so -1 is distinct from a real count, and a loop waiting for n rows
// just polls again.
qint64 BenchDb::scalar(const QString &sql)
{
    QList<QVariant> v;
    if (!query(sql, &v, true) || v.isEmpty())
        return -1;
    return v.first().toLongLong();
}

bool BenchDb::column(const QString &sql, QList<QVariant> *values)
{
    return query(sql, values, false);
}

bool BenchDb::setAvailable(bool available, QString *error)
{
    if (isPostgres()) {
        // New connections are refused before the sessions are ended; the other way round a client
        // could reconnect in between.
        if (!adminExec(QStringLiteral("ALTER DATABASE %1 WITH ALLOW_CONNECTIONS %2")
                           .arg(m_pgName, available ? QStringLiteral("true") : QStringLiteral("false")),
                       error))
            return false;
        if (!available) {
            m_conn.reset();
            return adminExec(QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                            "WHERE datname = '%1'")
                                 .arg(m_pgName),
                             error);
        }
        return true;
    }
    if (available) {
        // Accepting again without a lock held does nothing and succeeds.
        if (m_lock) {
            QSqlQuery(QSqlDatabase::database(m_lock->name())).exec(QStringLiteral("ROLLBACK"));
            m_lock.reset();
        }
        return true;
    }
    // A second connection holds the lock, so m_conn stays as it is. EXCLUSIVE takes the lock at
    // BEGIN rather than at the first write.
    m_lock = store::Connection::open(m_spec, error);
    if (!m_lock)
        return false;
    QSqlQuery q(QSqlDatabase::database(m_lock->name()));
    if (!q.exec(QStringLiteral("BEGIN EXCLUSIVE"))) {
        *error = q.lastError().text();
        m_lock.reset();
        return false;
    }
    return true;
}

// The next query or fillQueue opens the connection again.
void BenchDb::close() { m_conn.reset(); }

} // namespace bench
