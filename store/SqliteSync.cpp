/*
 * Splits committing from syncing for a SQLite connection, reaching SQLite through the Qt
 * connection of the same name. One function lowers the synchronous level; the other calls xSync on
 * the open journal file itself.
 */
#include "store/SqliteSync.h"
#include "store/Database.h"

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QVariant>
#include <sqlite3.h>

namespace store {
namespace {

// Qt's driver owns the handle, so it must not be closed here. Null when the connection is unknown
// or its driver holds another type.
sqlite3 *handleOf(Connection &db)
{
    // false: look the connection up without opening it.
    const QSqlDatabase sql = QSqlDatabase::database(db.name(), false);
    const QVariant handle = sql.isValid() && sql.driver() ? sql.driver()->handle() : QVariant();
    return handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0
            ? *static_cast<sqlite3 *const *>(handle.constData()) : nullptr;
}

} // namespace

bool deferSqliteSyncs(Connection &db)
{
    if (db.backend() != Backend::Sqlite)
        return false;
    QSqlQuery q(QSqlDatabase::database(db.name(), false));
    return q.exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
}

bool syncSqliteLog(Connection &db, QString *error)
{
    sqlite3 *connection = db.backend() == Backend::Sqlite ? handleOf(db) : nullptr;
    sqlite3_file *log = nullptr;
    // Without a handle, SQLITE_MISUSE leads to the error text below.
    int rc = connection ? sqlite3_file_control(connection, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log)
                        : SQLITE_MISUSE;
    // No log open on this connection yet: it has written nothing to sync.
    if (rc == SQLITE_OK && log && log->pMethods)
        rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
    if (rc == SQLITE_OK)
        return true;
    if (error)
        *error = QStringLiteral("cannot sync the store to disk: %1").arg(QString::fromUtf8(sqlite3_errstr(rc)));
    return false;
}

} // namespace store
