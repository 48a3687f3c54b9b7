// What the console shows of the queue: rows queued, rows sent and awaiting
// the gateway's answer, rows filed as errors today, and the last error rows
// with their reason. Read-only statements, run on a store thread.
#pragma once

#include <QByteArray>
#include <QDate>
#include <QList>
#include <QString>
#include <QVariant>

namespace store {
class Connection;
}

namespace console {

struct ErrorRow {
    qint64 id = 0;
    QString at;      // Error_Date as the store keeps it
    QString to;      // Dest_terminal_Id
    qint64 code = 0; // ErrorCode
    QString reason;  // ErrorInfo
};

struct QueueFigures {
    qint64 queued = 0;
    qint64 awaitingAnswer = 0;
    qint64 errorsToday = 0;
    QList<ErrorRow> lastErrors; // newest first
};

constexpr int LastErrorRows = 20;

// False with *error when a statement failed. `fetchFlag` is this program's
// MT_BaseFetchFlag: the rows it sends.
bool readQueueFigures(store::Connection &db, qint64 fetchFlag, const QDate &today, QueueFigures *out,
                      QString *error);

// The figures as the console's "queue" event; webhookPending < 0: no webhooks.
QByteArray queueJson(const QueueFigures &f, qint64 webhookPending, const QString &problem);

} // namespace console
