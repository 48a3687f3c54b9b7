// SQLite procedures: bodies kept in the database itself (CMPP2_Procedures),
// run in one transaction with their :name parameters bound; and the schema a
// new database file gets.
#include "store/ConnectionImpl.h"

#include <algorithm>
#include "store/SqliteUpgrade.h"

namespace store {

using namespace detail;

bool Connection::Impl::sqliteProcedure(const QString &procedure, SqliteProc **out, QString *error)
{
    const QString base = procedureBaseName(procedure);
    const QString key = base.toLower();
    if (inTransaction) {
        const auto known = sqliteProcs.find(key);
        if (known != sqliteProcs.end() && known->readInTransaction == transactionSerial
            && !known->statements.isEmpty()) {
            *out = &*known;
            return true;
        }
    }
    if (!bodyQuery) {
        QSqlQuery q = newQuery();
        if (!q.prepare(QStringLiteral("SELECT body FROM CMPP2_Procedures WHERE name = ?")))
            return fail(error, QStringLiteral("%1: %2").arg(procedure, sqlError(q.lastError())));
        bodyQuery = std::move(q);
    }
    // The body is read at every call (once per transaction of the caller)
    // so that a changed procedure takes effect at once; its statements stay
    // prepared while it is unchanged.
    bodyQuery->bindValue(0, base);
    if (!bodyQuery->exec())
        return fail(error, QStringLiteral("%1: %2").arg(procedure, sqlError(bodyQuery->lastError())));
    const bool found = bodyQuery->next();
    const QString body = found ? bodyQuery->value(0).toString() : QString();
    bodyQuery->finish();
    if (!found)
        return fail(error, QStringLiteral("no procedure %1 in CMPP2_Procedures").arg(base));

    SqliteProc &proc = sqliteProcs[key];
    if (proc.body != body || proc.statements.isEmpty()) {
        proc = SqliteProc();
        proc.body = body;
        for (const QString &stmt : splitSqlStatements(body)) {
            PositionalStatement ps = toPositional(stmt);
            for (const QString &p : ps.params)
                if (!proc.declared.contains(p))
                    proc.declared.append(p);
            proc.statements.append(ps);
        }
        if (proc.statements.isEmpty())
            return fail(error, QStringLiteral("procedure %1 has an empty body").arg(base));
        proc.readOnly = std::all_of(proc.statements.cbegin(), proc.statements.cend(),
                                    [](const PositionalStatement &ps) { return isSelectStatement(ps.sql); });
    }
    proc.readInTransaction = inTransaction ? transactionSerial : 0;
    *out = &proc;
    return true;
}

bool Connection::Impl::callSqlite(const QString &procedure, const ProcParams &params, ResultSet *rows,
                                  QString *error)
{
    SqliteProc *proc = nullptr;
    if (!sqliteProcedure(procedure, &proc, error))
        return false;

    QHash<QString, QVariant> values;
    for (const auto &[name, value] : params) {
        const QString key = normalizeParameterName(name);
        if (!proc->declared.contains(key))
            return fail(error, QStringLiteral("%1 has no parameter %2").arg(procedure, atName(name)));
        values.insert(key, normalized(value));
    }
    const QString &instanceKey = instanceParameterKey();
    if (!instanceId.isEmpty() && proc->declared.contains(instanceKey) && !values.contains(instanceKey))
        values.insert(instanceKey, instanceId);

    while (proc->queries.size() < proc->statements.size()) {
        QSqlQuery q = newQuery();
        if (!q.prepare(proc->statements.at(proc->queries.size()).sql)) {
            const QString why = sqlError(q.lastError());
            proc->queries.clear();
            return fail(error, QStringLiteral("%1: %2").arg(procedure, why));
        }
        proc->queries.append(q);
    }

    // IMMEDIATE takes the write lock up front: a deferred transaction that
    // reads first may find the lock taken when it comes to write, and fail
    // at once instead of waiting. A procedure that only reads (the queue
    // fetch) must not queue behind the recording writers for that lock: in
    // WAL a reader never waits. Inside the caller's transaction the body is a
    // savepoint: a body that fails half-way still leaves nothing behind, and
    // the calls before it stay.
    auto undo = [this] {
        if (inTransaction) {
            exec(QStringLiteral("ROLLBACK TO cmpp2_call"), nullptr);
            exec(QStringLiteral("RELEASE cmpp2_call"), nullptr);
        } else {
            exec(QStringLiteral("ROLLBACK"), nullptr);
        }
    };
    const bool begun = inTransaction ? execPrepared(savepointQuery, QStringLiteral("SAVEPOINT cmpp2_call"), error)
                                     : exec(proc->readOnly ? QStringLiteral("BEGIN")
                                                           : QStringLiteral("BEGIN IMMEDIATE"), error);
    if (!begun)
        return false;
    ResultSet last;
    for (int i = 0; i < proc->statements.size(); ++i) {
        QSqlQuery &q = proc->queries[i];
        const QStringList &names = proc->statements.at(i).params;
        for (int p = 0; p < names.size(); ++p)
            q.bindValue(p, values.value(names.at(p)));
        if (!q.exec()) {
            const QString why = sqlError(q.lastError());
            q.finish();
            undo();
            return fail(error, QStringLiteral("%1: %2").arg(procedure, why));
        }
        if (q.isSelect() && rows)
            readRows(q, &last);
        q.finish();
    }
    const bool ended = inTransaction ? execPrepared(releaseQuery, QStringLiteral("RELEASE cmpp2_call"), error)
                                     : exec(QStringLiteral("COMMIT"), error);
    if (!ended) {
        undo();
        return false;
    }
    if (rows)
        *rows = last;
    return true;
}

bool Connection::Impl::createSqliteSchema(bool *created, QStringList *notices, QString *error)
{
    if (!exec(QStringLiteral("BEGIN IMMEDIATE"), error))
        return false;
    auto rollback = [&](const QString &why) {
        exec(QStringLiteral("ROLLBACK"), nullptr);
        return fail(error, why);
    };
    // Checked inside the write lock: two connections opening a new file at
    // once create the schema once.
    QSqlQuery count = newQuery();
    if (!count.exec(QStringLiteral("SELECT COUNT(*) FROM sqlite_master")) || !count.next())
        return rollback(sqlError(count.lastError()));
    const bool empty = count.value(0).toLongLong() == 0;
    count.finish();
    if (empty) {
        const QString schema = bundledSql(QStringLiteral("sqlite/schema.sql"));
        if (schema.isEmpty())
            return rollback(QStringLiteral("the SQLite schema is not bundled in the program"));
        for (const QString &stmt : splitSqlStatements(schema)) {
            QString why;
            if (!exec(stmt, &why))
                return rollback(QStringLiteral("creating the schema: %1").arg(why));
        }
        QSqlQuery insert = newQuery();
        insert.prepare(QStringLiteral("INSERT INTO CMPP2_Procedures (name, body) VALUES (?, ?)"));
        for (const QString &name : sqliteProcedureNames()) {
            const QString body = bundledSql(QStringLiteral("sqlite/%1.sql").arg(name));
            insert.bindValue(0, name);
            insert.bindValue(1, body);
            if (body.isEmpty() || !insert.exec())
                return rollback(QStringLiteral("storing procedure %1: %2").arg(name, sqlError(insert.lastError())));
        }
    } else {
        // Inside the same write lock: two programs opening one store at
        // once upgrade it once. Tables and indexes first, then the bodies.
        QString why;
        if (!upgradeSqliteTables(&why))
            return rollback(QStringLiteral("upgrading the schema: %1").arg(why));
        if (!upgradeSqliteProcedures(notices, &why))
            return rollback(QStringLiteral("upgrading the procedures: %1").arg(why));
    }
    if (!exec(QStringLiteral("COMMIT"), error))
        return rollback(QStringLiteral("creating the schema failed"));
    if (created)
        *created = empty;
    return true;
}

} // namespace store
