// The limits the system is compared with, measured in the same run:
// - the protocol limit: a minimal client on a blocking socket that writes
//   pre-encoded SUBMITs to the simulator and reads the answers, or answers a
//   DELIVER burst, with no database and no logging;
// - the database limit: the procedure calls the system makes for each
//   message, in a tight loop on one connection, with no network;
// - the store's own limits: a plain batched insert and one synced commit.
#pragma once

#include <QString>
#include "bench/Harness.h"
#include "store/Database.h"

namespace bench {

struct Rate {
    qint64 count = 0;
    double seconds = 0;
    QString error; // empty when the run completed
    double perSecond() const { return seconds > 0 ? count / seconds : 0; }
};

// Logs in and sends n SUBMITs of the queue's text (one per destination, as
// BenchDb fills the queue), at most `window` unanswered at a time, until every
// SUBMIT_RESP has been read.
Rate protocolSubmitLimit(quint16 port, int n, int window);

// Logs in, starts a burst of n DELIVERs on the simulator and answers each at
// once; the simulator's BURST line (latencies included) goes to *burstJson.
Rate protocolDeliverLimit(Simulator &sim, int n, int window, int reportPercent,
                          QJsonObject *burstJson);

// CMPP2_GETMESSAGE once (the whole queue of n rows), then per row
// CMPP2_UPDATESUBMIT and CMPP2_SUBMITHISTORY.
Rate databaseSubmitLimit(const store::ConnectionSpec &spec, int n);

// n inbound records through CMPP2_RECEIVEMESSAGE / CMPP2_RECEIVEREPORT, the
// share of reports as in a burst.
Rate databaseDeliverLimit(const store::ConnectionSpec &spec, int n, int reportPercent);

// A plain batched insert: n rows of the queue's text into a table of the
// bench's own, multi-row INSERTs of perTransaction rows, one commit each.
Rate batchInsertLimit(const store::ConnectionSpec &spec, int n, int perTransaction);

// The disk's synced commit as the store sees it: `commits` one-row
// transactions, each committed on its own (count is the number of commits).
Rate syncedCommitLimit(const store::ConnectionSpec &spec, int commits);

// The local journal alone: `commits` synced transactions of `perCommit`
// inbound records each, as the read events of a burst append them. count is
// the number of commits.
Rate journalCommitLimit(const QString &path, int commits, int perCommit);

} // namespace bench
