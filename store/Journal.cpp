/*
 * Stores pending records, parts of long messages and a named counter as three tables of one SQLite
 * file, reached through a Qt connection that is looked up by name. The writer works in rounds:
 * begin() takes SQLite's write lock, records and parts go in, then commit() ends the transaction
 * and, unless told otherwise, forces the write-ahead log to disk through the raw SQLite handle.
 * Readers page through the pending records by id. Statements that run often are prepared at first
 * use and kept, so they must be finished after each run and destroyed before the connection is
 * removed.
 */
#include "store/Journal.h"
#include "store/PrivateFile.h"

#include <QAtomicInteger>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QSqlDriver>
#include <QFileInfo>
#include <QStringList>
#include <QVariant>
#include <optional>
#include <sqlite3.h>

namespace store {

// What one connection needs. The name is held instead of a QSqlDatabase because Qt wants no copy
// of a connection left when removeDatabase() is called.
struct Journal::Impl {
    QString name;
    // Empty until prepared() fills them. A filled one refers to the connection, so a statement
    // added here must also be reset in the destructor.
    std::optional<QSqlQuery> insert, remove, load;
    std::optional<QSqlQuery> partInsert, partSelect, partDelete, partGroups;
    // Set by keepPart() and removeParts() and cleared by begin(); a commit or rollback leaves it
    // as it was.
    bool partsChanged = false;

    // The false keeps a lookup from opening a closed connection as a side effect.
    QSqlDatabase db() const { return QSqlDatabase::database(name, false); }
    // The query is local, so no statement stays active on the connection after the call.
    bool exec(const QString &sql, QString *error)
    {
        QSqlQuery q(db());
        if (q.exec(sql))
            return true;
        if (error)
            *error = q.lastError().text();
        return false;
    }
    // The write-ahead log to disk: every commit written to it so far becomes
    // durable, as SQLite's own sync after a commit would make it.
    bool syncLog(QString *error)
    {
        // Qt hands out the driver's handle as a QVariant that holds an sqlite3*. data() points at
        // that pointer, hence the double indirection, and the type name is checked before the
        // cast.
        const QVariant handle = db().driver()->handle();
        sqlite3 *connection = handle.typeName() == QByteArrayView("sqlite3*")
                ? *static_cast<sqlite3 *const *>(handle.data()) : nullptr;
        sqlite3_file *log = nullptr;
        // In WAL mode this control yields the file object of the write-ahead log, the one file
        // that has to be synced after a commit.
        int rc = connection ? sqlite3_file_control(connection, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log)
                            : SQLITE_MISUSE;
        // A file object that is not open has null pMethods, and calling xSync through it would
        // crash. That case becomes SQLITE_MISUSE below, so a commit is never reported as synced
        // when no sync took place.
        if (rc == SQLITE_OK && log && log->pMethods)
            rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
        else if (rc == SQLITE_OK)
            rc = SQLITE_MISUSE;
        if (rc == SQLITE_OK)
            return true;
        if (error)
            *error = QStringLiteral("cannot sync the journal to disk: %1").arg(QString::fromUtf8(sqlite3_errstr(rc)));
        return false;
    }
    // Empty when SQLite's quick check finds the file sound; else the first
    // problems it names (or why it could not read the file at all).
    QString damage()
    {
        // A sound file gives the single row "ok", which is left out, so the joined text stays
        // empty.
        QSqlQuery q(db());
        if (!q.exec(QStringLiteral("PRAGMA quick_check")))
            return q.lastError().text();
        QStringList found;
        while (q.next() && found.size() < 3) {
            const QString line = q.value(0).toString();
            if (line != QLatin1String("ok"))
                found << line;
        }
        // next() also returns false when a read fails, so the error must be looked at after the
        // loop; otherwise an unreadable file could pass as sound.
        if (q.lastError().isValid())
            found << q.lastError().text();
        return found.join(QStringLiteral("; "));
    }
    // Prepares a statement once per connection. The slot is filled only after prepare() succeeds,
    // so a failure leaves it empty and the next call tries again. The returned pointer stays valid
    // until the slot is reset.
    QSqlQuery *prepared(std::optional<QSqlQuery> &slot, const QString &sql, QString *error)
    {
        if (!slot) {
            QSqlQuery q(db());
            q.setForwardOnly(true);
            if (!q.prepare(sql)) {
                if (error)
                    *error = q.lastError().text();
                return nullptr;
            }
            slot = std::move(q);
        }
        return &*slot;
    }
};

Journal::Journal() : d(std::make_unique<Impl>()) {}

Journal::~Journal()
{
    // The statements go first: a live query still uses the connection, and Qt would complain at
    // removeDatabase().
    d->insert.reset();
    d->remove.reset();
    d->load.reset();
    d->partInsert.reset();
    d->partSelect.reset();
    d->partDelete.reset();
    d->partGroups.reset();
    {
        // The inner block ends this copy of the connection before its name is removed below.
        QSqlDatabase db = d->db();
        if (db.isValid())
            db.close();
    }
    QSqlDatabase::removeDatabase(d->name);
}

std::unique_ptr<Journal> Journal::open(const QString &path, Role role, QString *error)
{
    // Qt's connection names are global to the process, so each open gets its own: cmpp2-journal-1,
    // then cmpp2-journal-2. Relaxed order is enough, since only uniqueness matters.
    static QAtomicInteger<quint64> counter;
    std::unique_ptr<Journal> j(new Journal);
    j->d->name = QStringLiteral("cmpp2-journal-%1").arg(counter.fetchAndAddRelaxed(1) + 1);
    // Declared after j, so on an early return this copy is destroyed before the Journal, whose
    // destructor removes the connection.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), j->d->name);
    const bool writer = role == Role::Writer;
    if (writer && !ensurePrivateFile(path, error))
        return nullptr;
    // Only another process could hold the lock (a second program in the same
    // directory): wait a little, never long enough to hold up the answers.
    db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=1000"));
    // The path becomes part of a URI, so a character such as '?' must be encoded or it would start
    // the parameters: a?b becomes a%3Fb. Slashes are kept. With mode=rw a reader fails on a
    // missing file instead of creating an empty one.
    db.setDatabaseName(QStringLiteral("file:") + QString::fromLatin1(QUrl::toPercentEncoding(path, "/"))
                       + (writer ? QStringLiteral("?mode=rwc") : QStringLiteral("?mode=rw")));
    if (!db.open()) {
        if (error)
            *error = QStringLiteral("cannot open %1: %2").arg(path, db.lastError().text());
        return nullptr;
    }
    // A reader relies on the writer having made the tables. WAL mode is recorded in the file
    // itself, so it need not be set again here.
    if (!writer)
        return j;
    QString why = j->d->damage();
    if (!why.isEmpty()) {
        if (error)
            *error = QStringLiteral("cannot use %1: %2").arg(path, why);
        return nullptr;
    }
    // WAL: the pool reads while the main thread appends. SQLite's own sync
    // level is fixed per connection and cannot change inside a transaction,
    // so it never syncs a commit itself: commit() syncs the log when the
    // caller asks, once it knows what the transaction held.
    if (!j->d->exec(QStringLiteral("PRAGMA journal_mode=WAL"), &why)
        || !j->d->exec(QStringLiteral("PRAGMA synchronous=NORMAL"), &why)
        // AUTOINCREMENT: ids never come back after removals, so "above the
        // last id read" always means "not read yet".
        || !j->d->exec(QStringLiteral("CREATE TABLE IF NOT EXISTS Pending ("
                                      "Id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                      "Kind INTEGER NOT NULL, "
                                      "Payload BLOB NOT NULL)"),
                       &why)
        || !j->d->exec(QStringLiteral("CREATE TABLE IF NOT EXISTS Parts ("
                                      "GroupKey BLOB NOT NULL, "
                                      "Number INTEGER NOT NULL, "
                                      "Arrived INTEGER NOT NULL, "
                                      "Payload BLOB NOT NULL, "
                                      "PRIMARY KEY (GroupKey, Number))"),
                       &why)
        || !j->d->exec(QStringLiteral("CREATE TABLE IF NOT EXISTS Counters ("
                                      "Name TEXT PRIMARY KEY, "
                                      "Value INTEGER NOT NULL)"),
                       &why)
        // Every table read once: a file whose pages are damaged where the
        // quick check does not look still fails here, not at the first record.
        || !j->d->exec(QStringLiteral("SELECT COUNT(*) FROM Pending"), &why)
        || !j->d->exec(QStringLiteral("SELECT COUNT(*) FROM Parts"), &why)
        || !j->d->exec(QStringLiteral("SELECT COUNT(*) FROM Counters"), &why)) {
        if (error)
            *error = QStringLiteral("cannot use %1: %2").arg(path, why);
        return nullptr;
    }
    return j;
}

bool Journal::check(const QString &path, QString *error)
{
    const QFileInfo file(path);
    // exists() follows links, so a dangling link counts as missing. The second test sends it on to
    // be reported as not a file.
    if (!file.exists() && !file.isSymLink())
        return true;
    if (!file.isFile()) {
        if (error)
            *error = QStringLiteral("cannot use %1: not a file").arg(path);
        return false;
    }
    // Read-only: a check changes nothing, whatever it finds.
    static QAtomicInteger<quint64> counter;
    // A Journal is built here for its damage() and for its destructor, which closes and removes
    // the connection. The name has a prefix of its own, so it cannot clash with one from open().
    std::unique_ptr<Journal> j(new Journal);
    j->d->name = QStringLiteral("cmpp2-journal-check-%1").arg(counter.fetchAndAddRelaxed(1) + 1);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), j->d->name);
    db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=1000"));
    db.setDatabaseName(QStringLiteral("file:") + QString::fromLatin1(QUrl::toPercentEncoding(path, "/"))
                       + QStringLiteral("?mode=ro"));
    QString why;
    if (!db.open())
        why = db.lastError().text();
    else
        why = j->d->damage();
    if (why.isEmpty()) {
        QSqlQuery q(db);
        // The tables are taken from the file, not from a fixed list, so a file that lacks one
        // which open() would create still passes.
        if (!q.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table'")))
            why = q.lastError().text();
        // The error is tested first, so a failed query is not stepped and the first unreadable
        // table ends the loop.
        while (why.isEmpty() && q.next()) {
            const QString table = q.value(0).toString();
            // SQLite reserves this prefix for its own tables, such as the sqlite_sequence that
            // AUTOINCREMENT brings.
            if (table.startsWith(QLatin1String("sqlite_")))
                continue;
            QSqlQuery read(db);
            if (!read.exec(QStringLiteral("SELECT COUNT(*) FROM \"%1\"").arg(table)))
                why = read.lastError().text();
        }
    }
    if (why.isEmpty())
        return true;
    if (error)
        *error = QStringLiteral("cannot use %1: %2").arg(path, why);
    return false;
}

bool Journal::sequenceReserve(quint32 *upTo, QString *error)
{
    *upTo = 0;
    QSqlQuery q(d->db());
    if (!q.exec(QStringLiteral("SELECT Value FROM Counters WHERE Name = 'SequenceReserve'"))) {
        if (error)
            *error = q.lastError().text();
        return false;
    }
    // The value is kept as a signed 64-bit integer, since the upper half of quint32 does not fit a
    // signed 32-bit one: 4294967295 comes back unchanged. With no row the 0 set above stands.
    if (q.next())
        *upTo = quint32(q.value(0).toLongLong());
    return true;
}

bool Journal::setSequenceReserve(quint32 upTo, QString *error)
{
    QSqlQuery q(d->db());
    // Name is the primary key, so the row is replaced and the table keeps one reserve.
    q.prepare(QStringLiteral("INSERT OR REPLACE INTO Counters (Name, Value) VALUES ('SequenceReserve', ?)"));
    q.bindValue(0, qint64(upTo));
    if (q.exec())
        return true;
    if (error)
        *error = q.lastError().text();
    return false;
}

bool Journal::begin(QString *error)
{
    d->partsChanged = false;
    // IMMEDIATE takes the write lock now, so a wait for another process (up to the busy timeout)
    // or a refusal comes here and not halfway through the appends.
    return d->exec(QStringLiteral("BEGIN IMMEDIATE"), error);
}

// *id is set only on success; it is the value load() compares with afterId and remove() deletes
// by.
bool Journal::append(int kind, const QByteArray &payload, qint64 *id, QString *error)
{
    QSqlQuery *q = d->prepared(d->insert, QStringLiteral("INSERT INTO Pending (Kind, Payload) VALUES (?, ?)"), error);
    if (!q)
        return false;
    q->bindValue(0, kind);
    q->bindValue(1, payload);
    if (!q->exec()) {
        if (error)
            *error = q->lastError().text();
        q->finish();
        return false;
    }
    *id = q->lastInsertId().toLongLong();
    q->finish();
    return true;
}

bool Journal::commit(QString *error, Sync sync)
{
    if (!d->exec(QStringLiteral("COMMIT"), error)) {
        // A failed COMMIT can leave the transaction open, and the next BEGIN would then be
        // refused. rollback() reports nothing, so *error keeps the reason the COMMIT failed.
        rollback();
        return false;
    }
    // When the sync fails the result is false although the transaction is already committed: its
    // rows stay in the journal and rollback() can no longer undo them.
    return sync == Sync::Unsynced || d->syncLog(error);
}

// Errors are ignored because SQLite ends the transaction itself after some failures, and ROLLBACK
// then finds none open.
void Journal::rollback() { d->exec(QStringLiteral("ROLLBACK"), nullptr); }

// Ids that are no longer in the table are passed over and still count as success.
bool Journal::remove(const QList<qint64> &ids, QString *error)
{
    if (ids.isEmpty())
        return true;
    // One statement for any number of ids: a JSON array bound as text.
    QSqlQuery *q = d->prepared(
        d->remove, QStringLiteral("DELETE FROM Pending WHERE Id IN (SELECT value FROM json_each(?))"), error);
    if (!q)
        return false;
    QByteArray list = "[";
    for (qint64 id : ids) {
        // The list starts as "[", one byte long, so the first id gets no comma: 4 and 7 give
        // [4,7].
        if (list.size() > 1)
            list += ',';
        list += QByteArray::number(id);
    }
    list += ']';
    // Converted to QString because Qt binds a QByteArray as a blob, while json_each is to read the
    // array as text.
    q->bindValue(0, QString::fromLatin1(list));
    const bool ok = q->exec();
    if (!ok && error)
        *error = q->lastError().text();
    q->finish();
    return ok;
}

namespace {

// On success the statement is left active, so the caller can read its rows or row count and must
// then call finish() itself. On failure it is finished here, after the error text is taken, since
// finish() can clear it.
bool run(QSqlQuery *q, const QVariantList &values, QString *error)
{
    for (int i = 0; i < values.size(); ++i)
        q->bindValue(i, values.at(i));
    if (q->exec())
        return true;
    if (error)
        *error = q->lastError().text();
    q->finish();
    return false;
}

} // namespace

// A part is identified by its group and number. When part 2 of a group comes twice, the second
// insert is ignored: the first payload and arrival time stay, *added is false and the call still
// returns true.
bool Journal::keepPart(const QByteArray &group, int number, qint64 arrivedAt, const QByteArray &payload,
                       bool *added, QString *error)
{
    QSqlQuery *q = d->prepared(d->partInsert,
                               QStringLiteral("INSERT OR IGNORE INTO Parts (GroupKey, Number, Arrived, Payload) "
                                              "VALUES (?, ?, ?, ?)"),
                               error);
    if (!q || !run(q, {group, number, arrivedAt, payload}, error))
        return false;
    *added = q->numRowsAffected() > 0;
    // Must follow the row count above: numRowsAffected() answers -1 once the query is inactive,
    // and a new part would look like a repeat.
    q->finish();
    if (*added)
        d->partsChanged = true;
    return true;
}

// Rows are appended in order of part number; the caller's list is not cleared first. A group with
// no parts adds nothing and is no error.
bool Journal::parts(const QByteArray &group, QList<Part> *parts, QString *error)
{
    QSqlQuery *q = d->prepared(
        d->partSelect,
        QStringLiteral("SELECT Number, Arrived, Payload FROM Parts WHERE GroupKey = ? ORDER BY Number"), error);
    if (!q || !run(q, {group}, error))
        return false;
    while (q->next())
        parts->append({q->value(0).toInt(), q->value(1).toLongLong(), q->value(2).toByteArray()});
    q->finish();
    return true;
}

bool Journal::removeParts(const QByteArray &group, QString *error)
{
    QSqlQuery *q = d->prepared(d->partDelete, QStringLiteral("DELETE FROM Parts WHERE GroupKey = ?"), error);
    if (!q || !run(q, {group}, error))
        return false;
    q->finish();
    // Set even when no row matched, which at most costs a sync that was not needed.
    d->partsChanged = true;
    return true;
}

bool Journal::partGroupsArrivedBy(qint64 arrivedAt, QList<QByteArray> *groups, QString *error)
{
    // A group is judged by its oldest part, and the limit itself counts. With parts that arrived
    // at 100 and 250, a limit of 200 returns the group and 99 does not. The group waiting longest
    // comes first.
    QSqlQuery *q = d->prepared(d->partGroups,
                               QStringLiteral("SELECT GroupKey FROM Parts GROUP BY GroupKey "
                                              "HAVING MIN(Arrived) <= ? ORDER BY MIN(Arrived)"),
                               error);
    if (!q || !run(q, {arrivedAt}, error))
        return false;
    while (q->next())
        groups->append(q->value(0).toByteArray());
    q->finish();
    return true;
}

bool Journal::partsChanged() const { return d->partsChanged; }

bool Journal::allParts(QList<std::pair<QByteArray, Part>> *parts, QString *error)
{
    QSqlQuery q(d->db());
    q.setForwardOnly(true);
    // Sorted by group first, so the parts of one message come next to each other.
    if (!q.exec(QStringLiteral("SELECT GroupKey, Number, Arrived, Payload FROM Parts ORDER BY GroupKey, Number"))) {
        if (error)
            *error = q.lastError().text();
        return false;
    }
    while (q.next())
        parts->append({q.value(0).toByteArray(),
                       Part{q.value(1).toInt(), q.value(2).toLongLong(), q.value(3).toByteArray()}});
    return true;
}

// Pages by id and not by offset, so removals between calls skip nothing. With ids 1 to 5 and a
// limit of 2, afterId 2 gives 3 and 4, and afterId 4 then gives 5. Entries are appended to the
// caller's list.
bool Journal::load(qint64 afterId, int limit, QList<Entry> *entries, QString *error)
{
    QSqlQuery *q = d->prepared(
        d->load, QStringLiteral("SELECT Id, Kind, Payload FROM Pending WHERE Id > ? ORDER BY Id LIMIT ?"), error);
    if (!q)
        return false;
    q->bindValue(0, afterId);
    q->bindValue(1, limit);
    if (!q->exec()) {
        if (error)
            *error = q->lastError().text();
        q->finish();
        return false;
    }
    while (q->next())
        entries->append({q->value(0).toLongLong(), q->value(1).toInt(), q->value(2).toByteArray()});
    q->finish();
    return true;
}

qint64 Journal::count(QString *error)
{
    QSqlQuery q(d->db());
    if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM Pending")) || !q.next()) {
        if (error)
            *error = q.lastError().text();
        // -1 tells a failed count from an empty journal, which gives 0.
        return -1;
    }
    return q.value(0).toLongLong();
}

bool Journal::compact(QString *error)
{
    QSqlQuery q(d->db());
    if (!q.exec(QStringLiteral("SELECT (SELECT COUNT(*) FROM Pending) + (SELECT COUNT(*) FROM Parts)")) || !q.next()) {
        if (error)
            *error = q.lastError().text();
        return false;
    }
    const bool empty = q.value(0).toLongLong() == 0;
    // SQLite refuses VACUUM while another statement is active on the connection, so this one has
    // to be finished first.
    q.finish();
    // The counters (the Sequence_Id reserve) survive a vacuum: it rewrites
    // the file, it does not empty it.
    if (empty && !d->exec(QStringLiteral("VACUUM"), error))
        return false;
    // Comes after VACUUM because in WAL mode the rewritten pages go to the log first. A checkpoint
    // held up by a reader says so in its result row, which exec() does not read, so the call still
    // returns true.
    return d->exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"), error);
}

} // namespace store
