// Records what the gateway told us (submit history, rejected submissions,
// inbound messages, status reports) on a bounded pool of worker threads, each
// with a database connection of its own. A failed call is retried with
// back-off until it succeeds or the program stops; nothing handed in is lost.
#pragma once

#include <QObject>
#include <memory>
#include "store/Database.h"
#include "store/Records.h"

namespace store {

class Recorder : public QObject {
    Q_OBJECT
public:
    // programDir holds the local journal of pending records.
    Recorder(const ConnectionSpec &spec, int threads, const QString &programDir,
             QObject *parent = nullptr);
    // Waits a bounded few seconds for queued records, unless drain() was
    // called since the last record; what is left stays in the journal.
    ~Recorder() override;

    // Each call copies its values. Recording happens later on a pool thread.
    void recordSubmitHistory(qint64 sequenceId, qint64 msgId); // TSubmitHistoryThread
    void recordSubmitError(quint32 sequenceId, quint32 result); // SubmitRespErrorProc
    void recordDeliver(const TReceiveShortMessage &m);          // TDeliverThread
    void recordReport(const TReceiveReport &r);                 // TReportThread

    // Records handed in between beginBatch() and commitBatch() are made durable
    // together; commitBatch() returns false when they could not be saved (the
    // caller must not acknowledge them). Outside a batch each record commits alone.
    // Main thread only. Of a batch that could not be saved, messages and reports
    // are dropped (the gateway delivers them again); submit answers, which come
    // once, are still recorded from memory.
    void beginBatch();
    bool commitBatch();

    // Records left over from an earlier run, handed to the pool again; returns how many.
    int replay();

    // Waits up to msecs for every queued record to be written; true when none is left.
    bool drain(int msecs);
    int pending() const;
    int maxThreadsSeen() const; // most records being recorded at once
    QString journalError() const; // why the journal last failed; empty when it works

signals:
    // Emitted from pool threads: connect with a queued connection to log on the main thread.
    void recordingFailed(const QString &reason); // once, when recording starts failing
    void recordingRecovered();                   // once, when it works again

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace store
