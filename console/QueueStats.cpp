/*
 * Reads the queue figures from the database and renders them as compact JSON. readQueueFigures()
 * runs three counts and then fetches the latest error rows, stopping at the first statement that
 * fails. queueJson() needs no database, so it can also render figures that come with a problem
 * text.
 */
#include "console/QueueStats.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "store/ApiStore.h"
#include "store/Database.h"

namespace console {

namespace {

// Expects a statement with a single value. No row at all counts as 0, and on failure *out keeps
// what it held.
bool count(store::Connection &db, const QString &sql, const QVariantList &values, qint64 *out, QString *error)
{
    QList<QVariantList> rows;
    if (!store::detail::runSql(db, sql, values, &rows, error))
        return false;
    *out = rows.isEmpty() || rows.first().isEmpty() ? 0 : rows.first().first().toLongLong();
    return true;
}

} // namespace

// *out is reset first, so after a failure it holds the figures read so far and defaults for the
// rest: if the second count fails, queued is filled in and awaitingAnswer is 0.
bool readQueueFigures(store::Connection &db, qint64 fetchFlag, const QDate &today, QueueFigures *out,
                      QString *error)
{
    *out = QueueFigures();
    const bool sqlite = db.backend() == store::Backend::Sqlite;
    // SQLite keeps times as 'YYYY-MM-DD HH:MM:SS' text: the bound value must
    // be the same text to compare; a server compares timestamps.
    const QVariant midnight = sqlite ? QVariant(today.toString(QStringLiteral("yyyy-MM-dd 00:00:00")))
                                     : QVariant(today.startOfDay());
    if (!count(db,
               QStringLiteral("SELECT COUNT(*) FROM CMPP2_SendQueue WHERE MT_Status = 0 AND MT_BaseFetchFlag = ?"),
               {fetchFlag}, &out->queued, error))
        return false;
    // The inner join leaves out queue rows that have no CMPP2_Submit row with the same ID; those
    // that have one count while its Msg_Id is still NULL.
    if (!count(db,
               QStringLiteral("SELECT COUNT(*) FROM CMPP2_SendQueue q JOIN CMPP2_Submit s ON s.ID = q.ID "
                              "WHERE q.MT_Status = 1 AND q.MT_BaseFetchFlag = ? AND s.Msg_Id IS NULL"),
               {fetchFlag}, &out->awaitingAnswer, error))
        return false;
    if (!count(db, QStringLiteral("SELECT COUNT(*) FROM CMPP2_Submit_Error WHERE Error_Date >= ?"), {midnight},
               &out->errorsToday, error))
        return false;
    const QString columns = QStringLiteral("SELECT ErrorID, Error_Date, Dest_terminal_Id, ErrorCode, ErrorInfo "
                                           "FROM CMPP2_Submit_Error ORDER BY ErrorID DESC");
    // The two backends limit rows with different syntax. The ORDER BY makes the limit keep the
    // highest ErrorID values, and OFFSET ... FETCH is not valid in SQL Server without it.
    const QString last = sqlite ? columns + QStringLiteral(" LIMIT %1").arg(LastErrorRows)
                                : columns + QStringLiteral(" OFFSET 0 ROWS FETCH NEXT %1 ROWS ONLY").arg(LastErrorRows);
    QList<QVariantList> rows;
    if (!store::detail::runSql(db, last, {}, &rows, error))
        return false;
    for (const QVariantList &r : rows) {
        // Guards the at() calls below, which need indexes 0 to 4 to exist.
        if (r.size() < 5)
            continue;
        const QVariant at = r.at(1);
        // The date may arrive as a QDateTime or as text, depending on the backend. The first is
        // formatted to the pattern SQLite's text has; text passes through unchanged.
        out->lastErrors.append(ErrorRow{r.at(0).toLongLong(),
                                        at.typeId() == QMetaType::QDateTime
                                            ? at.toDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                                            : at.toString(),
                                        r.at(2).toString(), r.at(3).toLongLong(), r.at(4).toString()});
    }
    return true;
}

QByteArray queueJson(const QueueFigures &f, qint64 webhookPending, const QString &problem)
{
    QJsonArray errors;
    for (const ErrorRow &e : f.lastErrors)
        errors.append(QJsonObject{{QStringLiteral("id"), double(e.id)},
                                  {QStringLiteral("at"), e.at},
                                  {QStringLiteral("to"), e.to},
                                  {QStringLiteral("code"), double(e.code)},
                                  {QStringLiteral("reason"), e.reason}});
    // Numbers go out as doubles, exact for whole numbers up to 2^53. A negative webhookPending
    // becomes null, so the page can tell no webhooks from none pending, which is 0.
    QJsonObject o{{QStringLiteral("queued"), double(f.queued)},
                  {QStringLiteral("awaiting"), double(f.awaitingAnswer)},
                  {QStringLiteral("errorsToday"), double(f.errorsToday)},
                  {QStringLiteral("errors"), errors},
                  {QStringLiteral("webhookPending"), webhookPending < 0 ? QJsonValue() : QJsonValue(double(webhookPending))}};
    if (!problem.isEmpty())
        o.insert(QStringLiteral("problem"), problem);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

} // namespace console
