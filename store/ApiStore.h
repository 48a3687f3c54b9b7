// What the HTTP API reads and writes in the message store: queue rows for
// the messages it accepts (one transaction per request, with the request's
// references for safe retries), a message's state as the SQL tables tell it,
// and the inbound messages in arrival order. Plain SQL with bound values on
// the tables every backend has, plus the API's own tables, made when missing.
// Runs on a store thread, never on the thread that answers the gateway.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <optional>

#include "store/Database.h"

namespace store {

// The API's tables (idempotency, webhook cursor and events), made when the
// store lacks them; idempotent.
bool ensureApiTables(Connection &db, QString *error);

// One row's worth of text: a whole message, or one segment of a long one.
struct ApiPart {
    QString text;
    int msgFmt = 15;
    int tpUdhi = 0;
    int pkTotal = 1;
    int pkNumber = 1;
};

// One message of a request, checked by the API: the queue columns it sets
// (those it leaves out get the table's defaults, as for a row inserted by
// SQL), its recipients and its text as rows.
struct ApiMessage {
    QStringList to;
    QList<ApiPart> parts;
    QList<QPair<QString, QVariant>> columns; // queue column -> value
    QString reference;                       // empty: none
    QByteArray bodyHash;                     // of the message as sent, for the reference
};

struct QueueOutcome {
    enum Kind { Queued, Conflict, Failed } kind = Failed;
    QList<QList<qint64>> ids; // per message: one ID per recipient (its first part's row)
    int conflictIndex = -1;   // the message whose reference names another body
    QString error;            // Failed: why (no secrets in it)
};

// One request: the messages one token sent in one call.
struct ApiRequest {
    QString tokenName;
    QList<ApiMessage> messages;
};

// Several requests in one transaction and one commit, each with the outcome
// queueMessages would give it alone (a conflict takes back that request's
// rows only); a database failure fails them all.
QList<QueueOutcome> queueRequests(Connection &db, const QList<ApiRequest> &requests, qint64 fetchFlag);

// Writes every message's rows in one transaction; a message whose reference
// this token used before gets the ids of then (same body) or a conflict
// (another body), and nothing is written for a conflict.
QueueOutcome queueMessages(Connection &db, const QString &tokenName, const QList<ApiMessage> &messages,
                           qint64 fetchFlag);

struct MessageState {
    bool found = false;
    qint64 id = 0;
    QString to;
    QString state; // queued, sent, accepted, delivered, undelivered, failed
    QVariant msgId, stat, errorCode, errorText;
    QDateTime queuedAt, sentAt, doneAt;
};
bool readMessageState(Connection &db, qint64 id, MessageState *out, QString *error);

struct InboundMessage {
    qint64 id = 0;
    QString from, to, serviceId, text;
    QDateTime receivedAt;
};
bool readInbound(Connection &db, qint64 after, int limit, QList<InboundMessage> *out, QString *error);

// A time the store holds (a local 'YYYY-MM-DD HH:MM:SS' text or a timestamp)
// as a date-time; invalid when absent.
QDateTime storeTime(const QVariant &value);
// A report's Done_time (YYMMDDHHMM, local) as a date-time; invalid when malformed.
QDateTime reportTime(const QString &yymmddhhmm);

namespace detail {
// The SQL the API's statements are written in: ODBC reaches PostgreSQL or
// SQL Server, told apart by the server's name.
enum class Dialect { Sqlite, Postgres, SqlServer };
Dialect dialectOf(Connection &db);
// Plain SQL on the store's connection, values bound in order.
bool runSql(Connection &db, const QString &sql, const QVariantList &values, QList<QVariantList> *rows,
            QString *error);
// One statement prepared once and run for each set of values, in order.
bool runSqlEach(Connection &db, const QString &sql, const QList<QVariantList> &valueSets, QString *error);
} // namespace detail

} // namespace store
