// Records what the outbox did and what the gateway told us (marks of sent
// rows, submit history, rejections and refusals, inbound messages, status
// reports) on a bounded pool of worker threads, each with a database
// connection of its own. A failed call is retried with back-off until it
// succeeds or the program stops.
//
// Where a record is held: every record is first written to the journal
// (Spool.db in the program directory) and stays there until its database
// call has succeeded, so neither a database outage nor a crash loses it; a
// kill -9 loses none, a power cut at most the unsynced batches of marks and
// submit answers (see commitBatch). Only when the journal itself cannot be
// written is a record held in memory alone, and then lost if the program
// ends first: a record handed in alone, and the submit answers of a batch
// the journal refused (messages, reports and marks of such a batch are
// dropped and commitBatch() says so).
//
// Order: records about one submission (its Sequence_Id: mark, history, error
// copy, refusal) reach the database in the order handed in, also when
// replayed after a crash; messages and reports go in any order. A pool thread
// applies many waiting records in one database transaction (up to 64 on a
// server; up to 512 on SQLite, written by one thread since the file takes one
// writer at a time), with one procedure call per kind of record when the
// database has the batch procedures (store/Batch.h) and one per record
// otherwise; and one record at a time when that fails, so a bad record
// holds up only the later records of its own submission.
#pragma once

#include <QObject>
#include <QStringList>
#include <functional>
#include <memory>
#include "store/Database.h"
#include "store/Records.h"

namespace store {

class Journal;
class PartStore;

class Recorder : public QObject {
    Q_OBJECT
public:
    // programDir holds the local journal of pending records.
    Recorder(const ConnectionSpec &spec, int threads, const QString &programDir,
             QObject *parent = nullptr);
    // Unless stop() was called: waits a bounded few seconds for queued
    // records (unless drain() was called since the last record), then stops
    // as stop() does. What is left stays in the journal.
    ~Recorder() override;

    // Why the journal could not be opened or read when this recorder was
    // made (damaged, unreadable, not a file); empty when it works. Records
    // are then held in memory only: the caller should not go on with it.
    QString openError() const;
    // Sequence_Ids are reserved in the journal a block ahead of the marks
    // (a block when the recorder is made, and a new one in the transaction
    // of the mark that passes it). The floor is the reserve the journal held
    // when this recorder was made: the highest Sequence_Id a row of an
    // earlier run (or session) may still wait on; numbering above it never
    // reuses one. 0 when none was kept. The reserve is the current one.
    quint32 sequenceFloor() const;
    quint32 sequenceReserve() const;

    // Each call copies its values. Recording happens later on a pool thread.
    void recordSubmitHistory(qint64 sequenceId, qint64 msgId); // SubmitHistoryJob
    void recordSubmitError(quint32 sequenceId, quint32 result); // SubmitErrorJob
    void recordDeliver(const InboundMessage &m);          // DeliverJob
    void recordReport(const StatusReport &r);                 // ReportJob
    // A row handed to the gateway under this Sequence_Id: CMPP2_UPDATESUBMIT,
    // the queue ID passed as an integer when it is one. Hand the marks in
    // inside a batch committed before the SUBMITs are written: a batch that
    // cannot be saved drops its marks, and its rows must not be sent.
    void recordMark(const QString &queueId, quint32 sequenceId);
    // A SUBMIT answered with Result 8: CMPP2_SUBMITRETRY puts the row back in
    // the queue; at the tenth refusal, or without that procedure, the row is
    // copied into CMPP2_Submit_Error as recordSubmitError(sequenceId, 8) does.
    void recordFlowControlRefusal(quint32 sequenceId);
    // A submission given up for a reason of the program's own: its row copied
    // into CMPP2_Submit_Error with this (negative) code and text.
    void recordSubmitFailure(quint32 sequenceId, qint64 errorCode, const QString &errorInfo);

    // Records handed in between beginBatch() and commitBatch() are made durable
    // together, on the journal's own thread: commitBatch() returns at once
    // and `done` runs later on this thread, in the order the batches were
    // committed, saying whether they were saved (the caller must not
    // acknowledge them, nor send the rows it marked, before it hears true).
    // Outside a batch each record commits alone. Main thread only. Of a batch
    // that could not be saved, messages and reports are dropped (the gateway
    // delivers them again) and so are marks; submit answers, which come once,
    // are still recorded from memory. A batch that is not saved fails every
    // batch handed in after it before its outcome was heard: they were built
    // on it. A batch with a message or a report is synced to disk before it
    // counts as saved, since the gateway hears our answer at once; one of
    // marks and submit answers only is committed without a sync of its own
    // (it survives a kill -9; a power cut can only make the resend rule send
    // again what was in flight). Batches handed in while a commit runs are
    // committed together (one sync for all of them).
    void beginBatch();
    void commitBatch(std::function<void(bool saved)> done = {});
    // Where the open batch keeps what must be saved with its records (parts
    // of long inbound messages): held in memory, read from the journal at
    // construction, and written in the batch's journal transaction. Null
    // outside a batch or once the batch is abandoned. A batch that kept or
    // removed parts is synced like one with a message.
    PartStore *batchParts() const;
    // The caller cannot stand behind the open batch: it is not written and
    // its commitBatch() reports it not saved.
    void abandonBatch();
    // Runs `job` on the journal's thread between commits (maintenance, such
    // as a checkpoint); the journal is null when it cannot be opened.
    void post(std::function<void(Journal *)> job);
    // Waits up to msecs for the commits handed in; true when none is left.
    bool flushJournal(int msecs);
    // Batches handed to the journal's thread so far; a batch with nothing
    // to save (no record, no part) is answered without it.
    quint64 journalBatches() const;

    // Records left over from an earlier run, handed to the pool again; returns how many.
    int replay();

    // Waits up to msecs for every queued record (committed to the journal
    // first) to be written; true when none is left.
    bool drain(int msecs);
    // Tells the pool to stop and waits up to msecs for its threads to end.
    // A thread still inside a database call then is left to end by itself
    // (store::threadsLeftBehind() counts it); its records stay in the
    // journal. Returns false when one was left. No recording afterwards.
    bool stop(int msecs);
    int pending() const;
    int maxThreadsSeen() const; // most pool threads recording at once
    // Records whose database call failed and that were queued to be tried
    // again (after their back-off), counted once per failed attempt.
    quint64 retries() const;
    QString journalError() const; // why the journal last failed; empty once it works again
    // Shrinks the journal file (Journal::compact()) on the journal's own
    // thread, between two of its transactions.
    void compactJournal();

signals:
    // Emitted from pool threads: connect with a queued connection to log on the main thread.
    void recordingFailed(const QString &reason); // once, when recording starts failing
    void recordingRecovered();                   // once, when it works again
    // Emitted from pool threads once these rows' marks are in the database
    // (connect queued): the outbox may fetch them again from then on.
    void marksApplied(const QStringList &queueIds);
    // Emitted from pool threads (connect queued): this many of those marks
    // found their row taken by another instance after our claim ran out (the
    // procedure answered Ignored 1). The rows went out twice: the lease
    // (CMPP2_Lease.LeaseSeconds) is too short for how long we hold rows.
    void marksIgnored(int count);

private:
    struct Impl;
    std::shared_ptr<Impl> d; // shared with the pool threads
};

} // namespace store
