// The durable side of the webhooks. The MO and report rows the recorder
// writes (CMPP2_Deliver, CMPP2_Report) are the record; this turns the rows
// past a cursor into events (CMPP2_Webhook_Event) and moves the cursor in the
// same transaction, so that a crash repeats nothing and loses nothing. Events
// are claimed for a while when they are posted, settled by a 2xx, and
// otherwise tried again later, until they are given up.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

#include "store/Database.h"

namespace store {

enum class EventType { Mo, Report };
QString eventTypeName(EventType type); // "mo", "report"

// What the collector remembers between rounds: a row it waits for (an ID
// still missing below a later one, whose writer may not have committed yet;
// a report whose submission has no Msg_Id yet) and since when. It waits at
// most WaitMs, then goes past.
struct CollectorHold {
    qint64 id = -1;
    qint64 sinceMs = 0;
};

struct CollectOptions {
    qint64 nowMs = 0;
    int waitMs = 5000;
    int batch = 1000;
};

// Turns up to options.batch new rows of the type into events. A cursor made
// now starts at the newest row: rows from before the webhook was set up are
// not sent. *added: events made.
bool collectEvents(Connection &db, EventType type, CollectorHold &hold, const CollectOptions &options, int *added,
                   QString *error);

struct PendingEvent {
    qint64 eventId = 0;
    QJsonObject payload; // event_id included
    int tries = 0;
    qint64 createdMs = 0;
};

// Up to limit events of the type that are due, claimed until nowMs + claimMs
// (another instance, or this one after a crash, takes them after that).
bool claimDueEvents(Connection &db, EventType type, qint64 nowMs, int limit, qint64 claimMs,
                    QList<PendingEvent> *out, QString *error);
bool settleEvents(Connection &db, const QList<qint64> &eventIds, QString *error);
// Tried once more without success: next try at nextTryMs, or given up (failed).
bool retryEvent(Connection &db, qint64 eventId, int tries, qint64 nextTryMs, bool giveUp, const QString &why,
                QString *error);

struct EventBacklog {
    qint64 pending = 0;
    qint64 oldestCreatedMs = 0; // 0 when none
};
bool readBacklog(Connection &db, EventBacklog *out, QString *error);

} // namespace store
