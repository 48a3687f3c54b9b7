#include "store/Purge.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlDriver>
#include <QSqlRecord>
#include <sqlite3.h>

#include "store/Archive.h"
#include "store/Database.h"

namespace store {
namespace {

// The tables a slice may hold rows of, and the key CMPP2_PurgeSlice.KeyID
// names in each.
struct SliceTable {
    const char *table;
    const char *key;
};
constexpr SliceTable kSliceTables[] = {
    {"CMPP2_Report", "ID"},           {"CMPP2_Deliver", "ID"}, {"CMPP2_Submit_Error", "ErrorID"},
    {"CMPP2_Submit", "ID"},           {"CMPP2_SendQueue", "ID"}, {"CMPP2_Webhook_Event", "Event_Id"},
};

enum Mode { PickAndDelete = 0, Pick = 1, DeletePicked = 2, StartRun = 3 };

QString bare(QString name)
{
    while (name.startsWith(u'@') || name.startsWith(u':'))
        name.remove(0, 1);
    return name.toLower();
}

struct SliceCounts {
    QMap<QString, qint64> purged, selected;
    std::optional<qint64> oldest;
    qint64 totalPurged = 0, totalSelected = 0;
};

// One call; a procedure of the SP's own may return a single row with
// Purged alone: its count is then filed under the procedure's name.
bool callPurge(Connection &db, const PurgeSettings &s, bool hasArchive, Mode mode, SliceCounts *out,
               QString *error)
{
    ProcParams params = {{QStringLiteral("@Before"), s.keepDays}, {QStringLiteral("@Limit"), s.sliceRows}};
    if (hasArchive)
        params.append({QStringLiteral("@Archive"), int(mode)});
    ResultSet result;
    if (!db.callProcedure(QLatin1String(kPurgeProcedure), params, &result, error))
        return false;
    const int table = result.indexOf(QStringLiteral("TableName"));
    const int purged = result.indexOf(QStringLiteral("Purged"));
    const int selected = result.indexOf(QStringLiteral("Selected"));
    const int oldest = result.indexOf(QStringLiteral("OldestSeconds"));
    for (const QVariantList &row : result.rows) {
        const QString name = table >= 0 ? row.value(table).toString() : QLatin1String(kPurgeProcedure);
        const qint64 p = purged >= 0 ? row.value(purged).toLongLong() : 0;
        const qint64 sel = selected >= 0 ? row.value(selected).toLongLong() : 0;
        out->purged[name] += p;
        out->selected[name] += sel;
        out->totalPurged += p;
        out->totalSelected += sel;
        if (oldest >= 0 && !row.value(oldest).isNull()) {
            const qint64 age = qMax<qint64>(0, row.value(oldest).toLongLong());
            out->oldest = qMax(out->oldest.value_or(0), age);
        }
    }
    return true;
}

// PostgreSQL gets the keys as an array: an index lookup per key whatever the
// slice table's statistics say (IN (...) may be planned as a hash join over
// the whole table once they say the slice is large).
QString sliceQuery(const SliceTable &t, bool keyArray)
{
    return QStringLiteral("SELECT t.* FROM %1 t WHERE t.%2 %3 (SELECT p.KeyID FROM CMPP2_PurgeSlice p "
                          "WHERE p.InstanceID = ? AND p.TableName = ? AND p.Done = 0)%4 ORDER BY t.%2")
            .arg(QLatin1String(t.table), QLatin1String(t.key),
                 keyArray ? QLatin1String("= ANY (ARRAY") : QLatin1String("IN"),
                 keyArray ? QLatin1String(")") : QLatin1String(""));
}

// A picked slice of one table as archive lines.
struct SliceLines {
    QByteArray header, lines;
    qint64 rows = 0;
};

sqlite3 *sqliteHandle(Connection &db)
{
    const QSqlDatabase qdb = QSqlDatabase::database(db.name(), false);
    if (!qdb.isValid() || !qdb.driver())
        return nullptr;
    const QVariant handle = qdb.driver()->handle();
    return handle.typeName() == QByteArrayView("sqlite3*") ? *static_cast<sqlite3 *const *>(handle.data())
                                                            : nullptr;
}

// SQLite has one writer: a slice waits for the recorder's transactions. The
// driver's busy timeout sleeps in steps growing to 100 ms, most of them
// after the lock is free again; a slice asks again every millisecond instead
// (for as long as the driver's timeout would, about 5 s).
int retryEveryMillisecond(void *, int tries)
{
    if (tries >= 5000)
        return 0;
    sqlite3_sleep(1);
    return 1;
}

// For a purge run on SQLite: the quick retries above, and the driver's own
// timeout back afterwards (the connection is the purge's, kept for the next run).
class SqliteBusyWait {
public:
    explicit SqliteBusyWait(sqlite3 *handle) : m_handle(handle)
    {
        if (m_handle)
            sqlite3_busy_handler(m_handle, retryEveryMillisecond, nullptr);
    }
    ~SqliteBusyWait()
    {
        if (m_handle)
            sqlite3_busy_timeout(m_handle, 5000);
    }
    SqliteBusyWait(const SqliteBusyWait &) = delete;
    SqliteBusyWait &operator=(const SqliteBusyWait &) = delete;

private:
    sqlite3 *m_handle;
};

// SQLite: straight from the statement into the lines, as the driver's
// values would be written (integers bare, reals as Qt prints a double,
// text and blobs quoted, NULL empty), without a QVariant per value.
bool readSliceSqlite(sqlite3 *handle, const SliceTable &t, const QString &instance, SliceLines *out,
                     QString *error)
{
    const QByteArray sql = sliceQuery(t, false).toUtf8();
    sqlite3_stmt *stmt = nullptr;
    auto failed = [&] {
        *error = QStringLiteral("%1: %2").arg(QLatin1String(t.table), QString::fromUtf8(sqlite3_errmsg(handle)));
        sqlite3_finalize(stmt);
        return false;
    };
    if (sqlite3_prepare_v2(handle, sql.constData(), int(sql.size()), &stmt, nullptr) != SQLITE_OK)
        return failed();
    const QByteArray inst = instance.toUtf8();
    sqlite3_bind_text(stmt, 1, inst.constData(), int(inst.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, t.table, -1, SQLITE_STATIC);
    const int columns = sqlite3_column_count(stmt);
    QStringList names;
    for (int i = 0; i < columns; ++i)
        names << QString::fromUtf8(sqlite3_column_name(stmt, i));
    out->header = ArchiveWriter::headerLine(names);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        for (int i = 0; i < columns; ++i) {
            if (i)
                out->lines += ',';
            switch (sqlite3_column_type(stmt, i)) {
            case SQLITE_NULL:
                break;
            case SQLITE_INTEGER:
                out->lines += QByteArray::number(sqlite3_column_int64(stmt, i));
                break;
            case SQLITE_FLOAT:
                ArchiveWriter::appendField(out->lines, QVariant(sqlite3_column_double(stmt, i)));
                break;
            case SQLITE_BLOB: {
                const char *bytes = static_cast<const char *>(sqlite3_column_blob(stmt, i));
                ArchiveWriter::appendQuoted(out->lines, bytes ? bytes : "", sqlite3_column_bytes(stmt, i));
                break;
            }
            default: {
                const char *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, i));
                ArchiveWriter::appendQuoted(out->lines, text ? text : "", sqlite3_column_bytes(stmt, i));
                break;
            }
            }
        }
        out->lines += '\n';
        ++out->rows;
    }
    if (rc != SQLITE_DONE)
        return failed();
    sqlite3_finalize(stmt);
    return true;
}

// The picked rows of one table, read back for the archive.
bool readSlice(Connection &db, const SliceTable &t, const QString &instance, SliceLines *out, QString *error)
{
    if (sqlite3 *handle = sqliteHandle(db))
        return readSliceSqlite(handle, t, instance, out, error);
    const QSqlDatabase qdb = QSqlDatabase::database(db.name(), false);
    QSqlQuery q(qdb);
    q.setForwardOnly(true);
    if (!q.prepare(sliceQuery(t, qdb.driver() && qdb.driver()->dbmsType() == QSqlDriver::PostgreSQL))) {
        *error = QStringLiteral("%1: %2").arg(QLatin1String(t.table), q.lastError().text());
        return false;
    }
    // Not a null string: NULL would match no slice row ('' is "no instance").
    q.addBindValue(instance.isEmpty() ? QStringLiteral("") : instance);
    q.addBindValue(QLatin1String(t.table));
    if (!q.exec()) {
        *error = QStringLiteral("%1: %2").arg(QLatin1String(t.table), q.lastError().text());
        return false;
    }
    const QSqlRecord record = q.record();
    QStringList columns;
    for (int i = 0; i < record.count(); ++i)
        columns.append(record.fieldName(i));
    out->header = ArchiveWriter::headerLine(columns);
    while (q.next()) {
        for (int i = 0; i < record.count(); ++i) {
            if (i)
                out->lines += ',';
            ArchiveWriter::appendField(out->lines, q.value(i));
        }
        out->lines += '\n';
        ++out->rows;
    }
    if (q.lastError().isValid()) {
        *error = QStringLiteral("%1: %2").arg(QLatin1String(t.table), q.lastError().text());
        return false;
    }
    return true;
}

void addTo(QMap<QString, qint64> &total, const QMap<QString, qint64> &part)
{
    for (auto it = part.cbegin(); it != part.cend(); ++it)
        if (it.value() != 0)
            total[it.key()] += it.value();
}

} // namespace

const QStringList &purgeTables()
{
    static const QStringList names = [] {
        QStringList out;
        for (const SliceTable &t : kSliceTables)
            out << QLatin1String(t.table);
        return out;
    }();
    return names;
}

qint64 PurgeOutcome::totalPurged() const
{
    qint64 n = 0;
    for (qint64 v : purged)
        n += v;
    return n;
}

qint64 PurgeOutcome::totalArchived() const
{
    qint64 n = 0;
    for (qint64 v : archived)
        n += v;
    return n;
}

PurgeOutcome purgeFinishedRows(Connection &db, const PurgeSettings &s, const QDate &day,
                               const std::atomic<bool> *stop)
{
    PurgeOutcome out;
    if (s.keepDays <= 0) {
        out.state = PurgeOutcome::State::Off;
        return out;
    }
    auto failed = [&](const QString &why) {
        out.state = PurgeOutcome::State::Failed;
        out.error = why;
        return out;
    };
    bool exists = false;
    QString why;
    if (!db.procedureExists(QLatin1String(kPurgeProcedure), &exists, &why))
        return failed(why);
    if (!exists) {
        out.state = PurgeOutcome::State::NoProcedure;
        return out;
    }
    bool hasArchive = false;
    for (const QString &p : db.procedureParameters(QLatin1String(kPurgeProcedure), &why))
        hasArchive = hasArchive || bare(p) == QLatin1String("archive");
    const bool archiving = !s.archiveDir.isEmpty();
    if (archiving && !hasArchive) {
        out.state = PurgeOutcome::State::NoArchiveParameter;
        return out;
    }
    ArchiveWriter archive(s.archiveDir);
    const QString instance = s.instanceId;
    const SqliteBusyWait busyWait(sqliteHandle(db));
    // The procedure keeps where each table's picks stand from one slice to
    // the next; a run stopped half-way (Shut, a crash) must not make the next
    // one start from there.
    if (hasArchive) {
        SliceCounts ignored;
        if (!callPurge(db, s, hasArchive, StartRun, &ignored, &why))
            return failed(why);
    }
    // The procedure tells the age of the oldest row kept with the run's last
    // slice only (finding it walks each table from its first key).
    auto noteOldest = [&](const SliceCounts &counts) {
        if (counts.oldest)
            out.oldestSeconds = counts.oldest;
    };

    for (;;) {
        if (stop && stop->load()) {
            out.state = PurgeOutcome::State::Stopped;
            return out;
        }
        SliceCounts counts;
        if (!archiving) {
            if (!callPurge(db, s, hasArchive, PickAndDelete, &counts, &why))
                return failed(why);
            ++out.slices;
            addTo(out.purged, counts.purged);
            noteOldest(counts);
            if (counts.totalPurged < s.sliceRows)
                return out;
            continue;
        }
        if (!callPurge(db, s, hasArchive, Pick, &counts, &why))
            return failed(why);
        noteOldest(counts);
        if (counts.totalSelected == 0)
            return out;
        for (const SliceTable &t : kSliceTables) {
            if (counts.selected.value(QLatin1String(t.table)) == 0)
                continue;
            SliceLines slice;
            if (!readSlice(db, t, instance, &slice, &why))
                return failed(why);
            if (!archive.appendLines(QLatin1String(t.table), day, slice.header, slice.lines, &why))
                return failed(QStringLiteral("archive %1").arg(why));
            out.archived[QLatin1String(t.table)] += slice.rows;
        }
        if (s.afterArchive && !s.afterArchive()) {
            out.state = PurgeOutcome::State::Stopped;
            return out;
        }
        SliceCounts deleted;
        if (!callPurge(db, s, hasArchive, DeletePicked, &deleted, &why))
            return failed(why);
        ++out.slices;
        addTo(out.purged, deleted.purged);
        noteOldest(deleted);
        if (counts.totalSelected < s.sliceRows)
            return out;
    }
}

} // namespace store
