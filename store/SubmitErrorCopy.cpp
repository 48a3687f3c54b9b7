// A rejected submission: its CMPP2_Submit row copied into CMPP2_Submit_Error
// with the Result and its text, or with a code and text of the program's own. Plain SQL that every backend understands, on
// the tables an SP's existing database already has.
#include "store/ConnectionImpl.h"

#include <QSqlRecord>

namespace store {
namespace {

// The CMPP2_Submit columns copied into CMPP2_Submit_Error, in this order.
const char *const kSubmitColumns[] = {
    "MT_SequenceID", "MT_SendCount", "MT_BaseFetchFlag", "MT_Date", "Msg_Id", "Pk_total",
    "Pk_number", "Registered_Delivery", "Msg_level", "Service_Id", "Fee_UserType",
    "Fee_terminal_Id", "TP_pId", "TP_udhi", "Msg_Fmt", "Msg_src", "FeeType", "FeeCode",
    "ValId_Time", "At_Time", "Src_Id", "Dest_terminal_Id", "Msg_Content"};
// Copied as well where both tables have them (stores made before CMPP 3.0
// may lack them).
const char *const kVersionColumns[] = {"Fee_terminal_type", "Dest_terminal_type", "LinkID"};

} // namespace

using namespace detail;

bool Connection::Impl::tableHasColumn(const QString &table, const QString &column)
{
    // PostgreSQL's catalog knows unquoted names in lower case.
    for (const QString &name : {table, table.toLower()}) {
        const QSqlRecord rec = db().record(name);
        if (!rec.isEmpty())
            return rec.indexOf(column) >= 0;
    }
    return false;
}

bool Connection::copySubmitToError(quint32 sequenceId, qint64 errorCode, const QString &errorInfo,
                                   bool *copied, QString *error)
{
    *copied = false;
    if (!isOpen())
        return d->fail(error, QStringLiteral("the database connection is closed"));
    auto prepared = [&](std::optional<QSqlQuery> &slot, const QString &sql) -> QSqlQuery * {
        if (!slot) {
            QSqlQuery q = d->newQuery();
            if (!q.prepare(sql)) {
                d->fail(error, sqlError(q.lastError()));
                return nullptr;
            }
            slot = std::move(q);
        }
        return &*slot;
    };

    // Instances sharing one database number their SUBMITs alike: where the
    // tables say which instance sent a row, only this instance's rows count
    // (a row without an instance is from before instances were recorded).
    const bool byInstance = !d->instanceId.isEmpty();
    if (byInstance && !d->submitHasInstance) {
        d->submitHasInstance = d->tableHasColumn(QStringLiteral("CMPP2_Submit"), QStringLiteral("MT_InstanceID"));
        d->errorHasInstance =
            d->tableHasColumn(QStringLiteral("CMPP2_Submit_Error"), QStringLiteral("MT_InstanceID"));
    }
    const bool readByInstance = byInstance && *d->submitHasInstance;
    const bool writeInstance = byInstance && *d->errorHasInstance;

    // Sequence_Ids start again at every program start: of several rows with
    // this one, the most recent is the submission being answered.
    QSqlQuery *read = prepared(d->submitRead, readByInstance
        ? QStringLiteral("SELECT * FROM CMPP2_Submit WHERE MT_SequenceID = ? "
                         "AND (MT_InstanceID = ? OR MT_InstanceID IS NULL) ORDER BY MT_Date DESC")
        : QStringLiteral("SELECT * FROM CMPP2_Submit WHERE MT_SequenceID = ? ORDER BY MT_Date DESC"));
    if (!read)
        return false;
    read->bindValue(0, qint64(sequenceId));
    if (readByInstance)
        read->bindValue(1, d->instanceId);
    if (!read->exec()) {
        const QString why = sqlError(read->lastError());
        read->finish();
        return d->fail(error, QStringLiteral("reading CMPP2_Submit: %1").arg(why));
    }
    if (!read->next()) {
        read->finish();
        return true; // no such submission: nothing is written
    }
    const QSqlRecord rec = read->record();
    if (!d->versionColumnsCopied) {
        QStringList both;
        for (const char *column : kVersionColumns)
            if (rec.indexOf(QLatin1String(column)) >= 0
                && d->tableHasColumn(QStringLiteral("CMPP2_Submit_Error"), QLatin1String(column)))
                both.append(QLatin1String(column));
        d->versionColumnsCopied = both;
    }
    QVariantList values;
    for (const char *column : kSubmitColumns) {
        const int at = rec.indexOf(QLatin1String(column));
        if (at < 0) {
            read->finish();
            return d->fail(error, QStringLiteral("CMPP2_Submit has no column %1").arg(QLatin1String(column)));
        }
        values.append(read->value(at));
    }
    for (const QString &column : std::as_const(*d->versionColumnsCopied))
        values.append(read->value(rec.indexOf(column)));
    read->finish();

    // A replay after a crash may bring the same rejection again: one copy per send.
    QSqlQuery *seen = prepared(d->errorSeen, writeInstance
        ? QStringLiteral("SELECT COUNT(*) FROM CMPP2_Submit_Error WHERE MT_SequenceID = ? AND MT_Date = ? "
                         "AND ErrorCode = ? AND (MT_InstanceID = ? OR MT_InstanceID IS NULL)")
        : QStringLiteral("SELECT COUNT(*) FROM CMPP2_Submit_Error WHERE MT_SequenceID = ? AND MT_Date = ? "
                         "AND ErrorCode = ?"));
    if (!seen)
        return false;
    seen->bindValue(0, values.at(0));
    seen->bindValue(1, d->bindable(values.at(3)));
    seen->bindValue(2, errorCode);
    if (writeInstance)
        seen->bindValue(3, d->instanceId);
    if (!seen->exec() || !seen->next()) {
        const QString why = sqlError(seen->lastError());
        seen->finish();
        return d->fail(error, QStringLiteral("reading CMPP2_Submit_Error: %1").arg(why));
    }
    const bool already = seen->value(0).toLongLong() > 0;
    seen->finish();
    if (already) {
        *copied = true;
        return true;
    }

    QStringList columns, marks;
    for (const char *column : kSubmitColumns) {
        columns.append(QLatin1String(column));
        marks.append(QStringLiteral("?"));
    }
    for (const QString &column : std::as_const(*d->versionColumnsCopied)) {
        columns.append(column);
        marks.append(QStringLiteral("?"));
    }
    columns << QStringLiteral("ErrorCode") << QStringLiteral("ErrorInfo");
    marks << QStringLiteral("?") << QStringLiteral("?");
    if (writeInstance) {
        columns << QStringLiteral("MT_InstanceID");
        marks << QStringLiteral("?");
    }
    QSqlQuery *insert = prepared(d->errorInsert,
                                 QStringLiteral("INSERT INTO CMPP2_Submit_Error (%1) VALUES (%2)")
                                     .arg(columns.join(QStringLiteral(", ")), marks.join(QStringLiteral(", "))));
    if (!insert)
        return false;
    int i = 0;
    for (const QVariant &v : values)
        insert->bindValue(i++, d->bindable(v));
    insert->bindValue(i++, errorCode);
    insert->bindValue(i++, nonNull(errorInfo));
    if (writeInstance)
        insert->bindValue(i++, d->instanceId);
    if (!insert->exec()) {
        const QString why = sqlError(insert->lastError());
        insert->finish();
        return d->fail(error, QStringLiteral("writing CMPP2_Submit_Error: %1").arg(why));
    }
    insert->finish();
    *copied = true;
    return true;
}

} // namespace store
