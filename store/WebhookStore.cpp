/*
 * Keeps a queue of webhook events in the database, filled from the MO and report tables.
 * collectEvents reads rows past a cursor stored for each type, writes their payloads as events and
 * advances the cursor in one transaction. claimDueEvents then hands out due events by moving their
 * next try into the future, and settleEvents or retryEvent records the outcome. The State column
 * ties them together: 0 is still to be delivered, 1 settled, 2 given up. SQL that locks, limits or
 * inserts conditionally is chosen by dialect.
 */
#include "store/WebhookStore.h"

#include <QJsonDocument>

#include "store/ApiStore.h"

namespace store {

using detail::runSql;

namespace {

// ISO 8601 with the offset, as the API writes every time; null when unknown.
QJsonValue isoTime(const QDateTime &t)
{
    // Qt::ISODate prints no offset for a local time, so the value is first turned into one with a
    // fixed offset, which prints as +08:00, say.
    return t.isValid() ? QJsonValue(t.toOffsetFromUtc(t.offsetFromUtc()).toString(Qt::ISODate)) : QJsonValue();
}

QString compact(const QJsonObject &o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

using detail::Dialect;
using detail::dialectOf;

// ORDER BY ... with at most n rows: LIMIT, or TOP on SQL Server.
QString firstRows(Connection &db, const QString &select, const QString &rest, int n)
{
    // The number is filled in first, then both texts in one arg() call, so a % inside select is
    // not taken for a marker.
    return dialectOf(db) == Dialect::SqlServer
            ? QStringLiteral("SELECT TOP (%1) %2 %3").arg(n).arg(select, rest)
            : QStringLiteral("SELECT %2 %3 LIMIT %1").arg(n).arg(select, rest);
}

} // namespace

// These names are also stored, as the cursor's Name and the event's Type. Changing one would leave
// its cursor and waiting events behind under the old name.
QString eventTypeName(EventType type)
{
    return type == EventType::Mo ? QStringLiteral("mo") : QStringLiteral("report");
}

// One round for one type. The caller passes the same hold each time, since the wait for a late row
// is measured across rounds.
bool collectEvents(Connection &db, EventType type, CollectorHold &hold, const CollectOptions &options, int *added,
                   QString *error)
{
    *added = 0;
    const QString name = eventTypeName(type);
    const QString table = type == EventType::Mo ? QStringLiteral("CMPP2_Deliver") : QStringLiteral("CMPP2_Report");
    if (!db.beginTransaction(error))
        return false;
    // Events and cursor stand or fall together, so each failure before the commit undoes the whole
    // round.
    auto fail = [&] {
        db.rollbackTransaction();
        return false;
    };

    // Instances sharing a server database take turns on the cursor (the
    // range lock on SQL Server also holds off a second first row).
    const Dialect dialect = dialectOf(db);
    const QString lockCursor = dialect == Dialect::SqlServer
            ? QStringLiteral("SELECT Last_Id FROM CMPP2_Webhook_Cursor WITH (UPDLOCK, HOLDLOCK) WHERE Name = ?")
            : dialect == Dialect::Postgres
            ? QStringLiteral("SELECT Last_Id FROM CMPP2_Webhook_Cursor WHERE Name = ? FOR UPDATE")
            : QStringLiteral("SELECT Last_Id FROM CMPP2_Webhook_Cursor WHERE Name = ?");
    QList<QVariantList> cursor;
    if (!runSql(db, lockCursor, {name}, &cursor, error))
        return fail();
    if (cursor.isEmpty()) {
        // Set up now: what came before is not news.
        QList<QVariantList> newest;
        // An empty table gives 0, so a first row with ID 1 follows on without a gap.
        if (!runSql(db, QStringLiteral("SELECT COALESCE(MAX(ID), 0) FROM %1").arg(table), {}, &newest, error))
            return fail();
        const qint64 newestId = newest.value(0).value(0).toLongLong();
        // Two instances may both have found no cursor; the conditional insert lets the first one's
        // row stand.
        const bool made = dialect == Dialect::SqlServer
                ? runSql(db,
                         QStringLiteral("INSERT INTO CMPP2_Webhook_Cursor (Name, Last_Id) SELECT ?, ? "
                                        "WHERE NOT EXISTS (SELECT 1 FROM CMPP2_Webhook_Cursor WITH (UPDLOCK, HOLDLOCK) "
                                        "WHERE Name = ?)"),
                         {name, newestId, name}, nullptr, error)
                : runSql(db,
                         QStringLiteral("INSERT INTO CMPP2_Webhook_Cursor (Name, Last_Id) VALUES (?, ?) "
                                        "ON CONFLICT (Name) DO NOTHING"),
                         {name, newestId}, nullptr, error);
        if (!made)
            return fail();
        // Nothing is collected in this round; the next one starts from the new cursor.
        return db.commitTransaction(error);
    }
    qint64 last = cursor.first().first().toLongLong();

    QList<QVariantList> rows;
    // Both reads put the ID first, but column 5 differs: the receive time for an MO, the
    // submission's ID for a report. MIN yields one ID if several submissions share the Msg_Id, and
    // null if none has it.
    const QString read = type == EventType::Mo
        ? firstRows(db, QStringLiteral("ID, Src_terminal_Id, Dest_Id, Service_Id, Msg_Content, Recv_Date"),
                    QStringLiteral("FROM CMPP2_Deliver WHERE ID > ? ORDER BY ID"), options.batch)
        : firstRows(db,
                    QStringLiteral("r.ID, r.MT_Msg_Id, r.Dest_terminal_Id, r.Stat, r.Done_time, "
                                   "(SELECT MIN(s.ID) FROM CMPP2_Submit s WHERE s.Msg_Id = r.MT_Msg_Id)"),
                    QStringLiteral("FROM CMPP2_Report r WHERE r.ID > ? ORDER BY r.ID"), options.batch);
    if (!runSql(db, read, {last}, &rows, error))
        return fail();

    QList<QVariantList> events; // Source_Id, Payload
    const qint64 start = last;
    for (const QVariantList &r : rows) {
        const qint64 id = r.at(0).toLongLong();
        // A missing ID below this one may be a row whose writer has not
        // committed yet; a report may be recorded before its submission's
        // Msg_Id. Both are waited for a little, then gone past.
        const bool gap = id != last + 1;
        const bool unmatched = type == EventType::Report && r.at(5).isNull();
        // With last = 10, row 12 first seen at 1000 and waitMs 5000, the hold becomes {12, 1000}
        // and the round stops. At 4000 it still waits; at 6000 the difference is no longer below
        // 5000 and 12 is taken. If 11 turns up earlier, both follow on at once. Rows before the
        // held one are still stored in this round.
        if (gap || unmatched) {
            if (hold.id != id) {
                hold = CollectorHold{id, options.nowMs};
                break;
            }
            if (options.nowMs - hold.sinceMs < options.waitMs)
                break;
        }
        // The awaited row is being taken, so a later row gets a full wait of its own.
        if (hold.id == id)
            hold = CollectorHold();
        QJsonObject payload;
        if (type == EventType::Mo) {
            payload = {{QStringLiteral("type"), QStringLiteral("mo")},
                       {QStringLiteral("from"), r.at(1).toString()},
                       {QStringLiteral("to"), r.at(2).toString()},
                       {QStringLiteral("service_id"), r.at(3).toString()},
                       {QStringLiteral("text"), r.at(4).toString()},
                       {QStringLiteral("received_at"), isoTime(storeTime(r.at(5)))}};
        } else {
            // A report gone past without its submission carries a null id; msg_id still names the
            // message.
            payload = {{QStringLiteral("type"), QStringLiteral("report")},
                       {QStringLiteral("id"), r.at(5).isNull() ? QJsonValue() : QJsonValue(r.at(5).toLongLong())},
                       {QStringLiteral("msg_id"), r.at(1).isNull() ? QJsonValue() : QJsonValue(r.at(1).toString())},
                       {QStringLiteral("to"), r.at(2).toString()},
                       {QStringLiteral("stat"), r.at(3).toString()},
                       {QStringLiteral("done_at"), isoTime(reportTime(r.at(4).toString()))}};
        }
        events.append({id, compact(payload)});
        last = id;
    }
    // No rows, or the very first one is being waited for. The commit only ends the transaction and
    // frees the cursor for other instances.
    if (last == start)
        return db.commitTransaction(error);
    // One statement for the round's events, prepared once.
    QList<QVariantList> values;
    values.reserve(events.size());
    for (const QVariantList &e : events) {
        values.append({name, e.at(0), e.at(1), options.nowMs, options.nowMs});
        // The SQL Server statement has seven placeholders instead of five: its NOT EXISTS asks for
        // the type and source ID again.
        if (dialect == Dialect::SqlServer)
            values.last() << name << e.at(0);
    }
    // A source row that already has an event of this type is skipped, so it is not queued twice.
    const QString insert = dialect == Dialect::SqlServer
            ? QStringLiteral("INSERT INTO CMPP2_Webhook_Event (Type, Source_Id, Payload, State, Tries, Next_Try, "
                             "Created) SELECT ?, ?, ?, 0, 0, ?, ? WHERE NOT EXISTS "
                             "(SELECT 1 FROM CMPP2_Webhook_Event WITH (UPDLOCK, HOLDLOCK) "
                             "WHERE Type = ? AND Source_Id = ?)")
            : QStringLiteral("INSERT INTO CMPP2_Webhook_Event (Type, Source_Id, Payload, State, Tries, Next_Try, "
                             "Created) VALUES (?, ?, ?, 0, 0, ?, ?) ON CONFLICT (Type, Source_Id) DO NOTHING");
    if (!detail::runSqlEach(db, insert, values, error))
        return fail();
    // The cursor moves to the last row taken, not the last one read; a held row is read again next
    // time.
    if (!runSql(db, QStringLiteral("UPDATE CMPP2_Webhook_Cursor SET Last_Id = ? WHERE Name = ?"), {last, name},
                nullptr, error))
        return fail();
    // *added is set only after the commit, so it stays 0 when the round fails.
    if (!db.commitTransaction(error))
        return false;
    *added = int(events.size());
    return true;
}

// Claiming leaves State at 0 and only moves Next_Try. With nowMs 10000 and claimMs 60000 the event
// is due again at 70000, so one whose outcome is never recorded comes back by itself. claimMs
// should therefore outlast a delivery attempt.
bool claimDueEvents(Connection &db, EventType type, qint64 nowMs, int limit, qint64 claimMs,
                    QList<PendingEvent> *out, QString *error)
{
    out->clear();
    if (!db.beginTransaction(error))
        return false;
    QList<QVariantList> rows;
    // Instances claim apart: rows another has locked are passed over.
    const Dialect dialect = dialectOf(db);
    // For a limit of 50 the PostgreSQL text ends in LIMIT 50 FOR UPDATE SKIP LOCKED; READPAST does
    // the same on SQL Server. SQLite gets no lock clause.
    const QString due = dialect == Dialect::SqlServer
            ? QStringLiteral("SELECT TOP (%1) Event_Id, Payload, Tries, Created FROM CMPP2_Webhook_Event "
                             "WITH (UPDLOCK, READPAST, ROWLOCK) "
                             "WHERE State = 0 AND Type = ? AND Next_Try <= ? ORDER BY Event_Id")
                      .arg(limit)
            : QStringLiteral("SELECT Event_Id, Payload, Tries, Created FROM CMPP2_Webhook_Event "
                             "WHERE State = 0 AND Type = ? AND Next_Try <= ? ORDER BY Event_Id LIMIT %1%2")
                      .arg(limit)
                      .arg(dialect == Dialect::Postgres ? QStringLiteral(" FOR UPDATE SKIP LOCKED") : QString());
    if (!runSql(db, due, {eventTypeName(type), nowMs}, &rows, error)) {
        db.rollbackTransaction();
        return false;
    }
    // The claim in one statement (the keys are the store's own integers).
    QStringList claimed;
    for (const QVariantList &r : rows)
        claimed << QString::number(r.at(0).toLongLong());
    // With nothing due the update is left out, as an empty IN () is a syntax error on the server
    // databases.
    if (!claimed.isEmpty()
        && !runSql(db,
                   QStringLiteral("UPDATE CMPP2_Webhook_Event SET Next_Try = ? WHERE Event_Id IN (%1)")
                           .arg(claimed.join(u',')),
                   {nowMs + claimMs}, nullptr, error)) {
        db.rollbackTransaction();
        return false;
    }
    for (const QVariantList &r : rows) {
        PendingEvent e;
        e.eventId = r.at(0).toLongLong();
        e.payload = QJsonDocument::fromJson(r.at(1).toString().toUtf8()).object();
        // The key is given by the database at insert, so it can't be in the stored payload and is
        // added here. As text it survives JSON readers that keep numbers as doubles.
        e.payload.insert(QStringLiteral("event_id"), QString::number(e.eventId));
        e.tries = r.at(2).toInt();
        e.createdMs = r.at(3).toLongLong();
        out->append(e);
    }
    // Without the commit the claim does not hold, so no event may be handed out for posting.
    if (!db.commitTransaction(error)) {
        out->clear();
        return false;
    }
    return true;
}

// Tries also counts the successful delivery. An empty list succeeds without touching the database.
bool settleEvents(Connection &db, const QList<qint64> &eventIds, QString *error)
{
    if (eventIds.isEmpty())
        return true;
    QStringList ids;
    for (qint64 id : eventIds)
        ids << QString::number(id);
    return runSql(db,
                  QStringLiteral("UPDATE CMPP2_Webhook_Event SET State = 1, Tries = Tries + 1 WHERE Event_Id IN (%1)")
                      .arg(ids.join(u',')),
                  {}, nullptr, error);
}

// tries is the new total, not an increment. The State = 0 condition keeps a late failure from
// reopening an event already settled or given up. State 2 takes the event out of both claiming and
// the backlog, whatever its Next_Try; the reason is cut to 500 characters.
bool retryEvent(Connection &db, qint64 eventId, int tries, qint64 nextTryMs, bool giveUp, const QString &why,
                QString *error)
{
    return runSql(db,
                  QStringLiteral("UPDATE CMPP2_Webhook_Event SET State = ?, Tries = ?, Next_Try = ?, Last_Error = ? "
                                 "WHERE Event_Id = ? AND State = 0"),
                  {giveUp ? 2 : 0, tries, nextTryMs, why.left(500), eventId}, nullptr, error);
}

bool readBacklog(Connection &db, EventBacklog *out, QString *error)
{
    QList<QVariantList> rows;
    if (!runSql(db, QStringLiteral("SELECT COUNT(*), MIN(Created) FROM CMPP2_Webhook_Event WHERE State = 0"), {},
                &rows, error))
        return false;
    out->pending = rows.value(0).value(0).toLongLong();
    // MIN over no rows is null, which becomes 0. Claimed events count as pending too, since their
    // State is still 0.
    out->oldestCreatedMs = rows.value(0).value(1).isNull() ? 0 : rows.value(0).value(1).toLongLong();
    return true;
}

} // namespace store
