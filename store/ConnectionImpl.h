// Inside of a store connection, shared by the files that implement it:
// Database.cpp (opening, server calls through ODBC or libpq), SqliteProcedures.cpp (procedure bodies
// kept in the SQLite database), SubmitErrorCopy.cpp (the rejected-submission copy).
#pragma once

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <optional>

#include "store/Database.h"
#include "store/OdbcCatalog.h"
#include "store/SqlText.h"

namespace store {
namespace detail {

QString procedureBaseName(const QString &procedure); // without a ";1" group number
QString nonNull(QString s);                           // '' rather than NULL
QVariant normalized(const QVariant &v);               // 64-bit integers, Unicode texts
QString atName(const QString &name);                  // "@Name" for messages
QString sqlError(const QSqlError &e);
// kInstanceParameter as parameter names are compared, worked out once.
inline const QString &instanceParameterKey()
{
    static const QString key = normalizeParameterName(QLatin1String(kInstanceParameter));
    return key;
}
void readRows(QSqlQuery &q, ResultSet *rows);

} // namespace detail

struct Connection::Impl {
    QString name;
    Backend backend = Backend::None;
    QStringList secrets; // the passwords, to keep them out of driver messages
    QString instanceId; // passed as kInstanceParameter where declared; empty: never
    bool inTransaction = false;
    quint64 transactionSerial = 0; // counts the caller's transactions (SQLite)

    QSqlDatabase db() const { return QSqlDatabase::database(name, false); }
    QString scrub(QString text) const
    {
        for (const QString &secret : secrets)
            if (!secret.isEmpty())
                text.replace(secret, QStringLiteral("***"));
        return text;
    }
    bool fail(QString *error, const QString &text) const
    {
        if (error)
            *error = scrub(text);
        return false;
    }
    // A value as this connection's driver must be given it. QPSQL hands a
    // QDateTime to the server with its offset from UTC, which a column
    // without a time zone then takes in the server's zone: a date read from
    // a row and written back would move by the difference. Its wall-clock
    // text is what ODBC binds, and what the column holds.
    QVariant bindable(const QVariant &v) const
    {
        if (backend == Backend::Postgres && v.typeId() == QMetaType::QDateTime && !v.isNull())
            return QVariant(v.toDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")));
        return v;
    }
    QSqlQuery newQuery() const
    {
        QSqlQuery q(db());
        q.setForwardOnly(true);
        return q;
    }

    // --- servers (ODBC, libpq): the catalog's answer and the prepared call, per procedure
    struct OdbcProc {
        QList<OdbcParameter> params;
        QString callSql;         // libpq: from PostgreSQL's catalog; ODBC: "{CALL ...}", made at first call
        bool returnsRows = true; // libpq: false for a function returning void
        std::optional<QSqlQuery> call;
    };
    QHash<QString, OdbcProc> odbcProcs; // key: lower-case procedure name
    // Procedures the catalog has shown to exist (lower-case names): asked
    // before every fetch, they are looked up once per connection, as the
    // calls themselves are.
    QSet<QString> knownProcedures;

    // --- SQLite: a body and its prepared statements, per procedure
    struct SqliteProc {
        QString body;
        QList<PositionalStatement> statements;
        QList<QSqlQuery> queries;
        QStringList declared; // lower-case names in order of first use
        bool readOnly = false; // only SELECTs: no write lock needed
        // The caller's transaction in which the body was last read: inside
        // it no other connection can change the body (we hold the write
        // lock), so it is read once per transaction instead of per call.
        quint64 readInTransaction = 0;
    };
    QHash<QString, SqliteProc> sqliteProcs;
    std::optional<QSqlQuery> bodyQuery;

    // --- the error copy
    std::optional<QSqlQuery> submitRead, errorSeen, errorInsert;
    // Whether CMPP2_Submit / CMPP2_Submit_Error have MT_InstanceID (an SP's
    // own tables may not): read from the catalog once per connection.
    std::optional<bool> submitHasInstance, errorHasInstance;
    // CMPP 3.0's columns that both CMPP2_Submit and CMPP2_Submit_Error have.
    std::optional<QStringList> versionColumnsCopied;
    bool tableHasColumn(const QString &table, const QString &column);

    bool exec(const QString &sql, QString *error)
    {
        QSqlQuery q = newQuery();
        if (!q.exec(sql))
            return fail(error, detail::sqlError(q.lastError()));
        return true;
    }
    // The same for a statement run on every call, prepared once.
    bool execPrepared(std::optional<QSqlQuery> &slot, const QString &sql, QString *error)
    {
        if (!slot) {
            QSqlQuery q = newQuery();
            if (!q.prepare(sql))
                return fail(error, detail::sqlError(q.lastError()));
            slot = std::move(q);
        }
        const bool ok = slot->exec();
        if (!ok)
            fail(error, detail::sqlError(slot->lastError()));
        slot->finish();
        return ok;
    }
    std::optional<QSqlQuery> savepointQuery, releaseQuery;

    bool openPostgres(const QString &conninfo, QString *error); // through QPSQL
    bool odbcProcedure(const QString &procedure, OdbcProc **out, QString *error);
    bool sqliteProcedure(const QString &procedure, SqliteProc **out, QString *error);
    bool callOdbc(const QString &procedure, const ProcParams &params, ResultSet *rows, QString *error);
    bool callSqlite(const QString &procedure, const ProcParams &params, ResultSet *rows, QString *error);
    bool createSqliteSchema(bool *created, QStringList *notices, QString *error);
    bool upgradeSqliteProcedures(QStringList *notices, QString *error); // inside an open write transaction

    bool upgradeSqliteTables(QString *error); // inside createSqliteSchema's transaction
    QStringList notices; // what opening found worth telling the operator
};

} // namespace store
