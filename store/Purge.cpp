#include "store/Purge.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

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
    {"CMPP2_Submit", "ID"},           {"CMPP2_SendQueue", "ID"},
};

enum Mode { PickAndDelete = 0, Pick = 1, DeletePicked = 2 };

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

// The picked rows of one table, read back for the archive.
bool readSlice(Connection &db, const SliceTable &t, const QString &instance, QStringList *columns,
               QList<QVariantList> *rows, QString *error)
{
    QSqlQuery q(QSqlDatabase::database(db.name(), false));
    q.setForwardOnly(true);
    const QString sql = QStringLiteral("SELECT t.* FROM %1 t WHERE t.%2 IN (SELECT p.KeyID FROM CMPP2_PurgeSlice p "
                                       "WHERE p.InstanceID = ? AND p.TableName = ? AND p.Done = 0) ORDER BY t.%2")
                            .arg(QLatin1String(t.table), QLatin1String(t.key));
    if (!q.prepare(sql)) {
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
    columns->clear();
    for (int i = 0; i < record.count(); ++i)
        columns->append(record.fieldName(i));
    while (q.next()) {
        QVariantList row;
        row.reserve(record.count());
        for (int i = 0; i < record.count(); ++i)
            row.append(q.value(i));
        rows->append(row);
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
            out.oldestSeconds = counts.oldest;
            if (counts.totalPurged < s.sliceRows)
                return out;
            continue;
        }
        if (!callPurge(db, s, hasArchive, Pick, &counts, &why))
            return failed(why);
        out.oldestSeconds = counts.oldest;
        if (counts.totalSelected == 0)
            return out;
        for (const SliceTable &t : kSliceTables) {
            if (counts.selected.value(QLatin1String(t.table)) == 0)
                continue;
            QStringList columns;
            QList<QVariantList> rows;
            if (!readSlice(db, t, instance, &columns, &rows, &why))
                return failed(why);
            if (!archive.append(QLatin1String(t.table), day, columns, rows, &why))
                return failed(QStringLiteral("archive %1").arg(why));
            out.archived[QLatin1String(t.table)] += rows.size();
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
        out.oldestSeconds = deleted.oldest;
        if (counts.totalSelected < s.sliceRows)
            return out;
    }
}

} // namespace store
