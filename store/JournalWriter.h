// The journal's own thread: it alone writes Spool.db, so that no commit and
// no sync to disk ever runs on the event thread. The event thread hands it
// batches and goes on; the writer commits whatever gathered while its last
// commit ran in one transaction (one sync for all that need one: a group
// commit) and reports each batch's outcome, in the order handed in.
//
// A batch that is not saved fails every later batch of its epoch: those were
// built while it was on its way (parts of long messages counted as kept,
// SUBMITs numbered after it) and must not be saved without it. The caller
// starts a new epoch once it has heard of the failure.
#pragma once

#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "store/PartBook.h"

namespace store {

class Journal;

class JournalWriter {
public:
    struct Record {
        int kind = 0;
        QByteArray payload;
        qint64 id = 0; // the journal's, once saved
    };
    struct Batch {
        quint64 epoch = 0;
        bool alone = false;        // one record outside a batch: neither fails others nor is failed by them
        bool abandoned = false;    // the caller gave it up: reported as not saved, never written
        bool acknowledges = false; // answers the gateway: synced to disk before it counts as saved
        bool hasMark = false;
        quint32 highestMark = 0;   // the Sequence_Id the journal's reserve must cover
        QList<Record> records;
        QList<PartBook::Change> parts;
        std::vector<std::function<void(bool saved)>> done; // carried back untouched
        // Set by the writer.
        bool saved = false;
        QString error;
    };
    struct Hooks {
        // Journal ids the pool has recorded: removed in the next transaction.
        std::function<QList<qint64>()> takeDone;
        std::function<void(const QList<qint64> &)> giveBackDone;
        // Before a commit that appends records from this id on.
        std::function<void(qint64 firstId)> holdBack;
        // After each commit (or failure), on the writer thread, in order.
        std::function<void(std::vector<Batch> &group)> finished;
    };
    struct Opened {
        QString error; // empty when the journal is open and read
        quint32 floor = 0;
        qint64 left = 0;
        QList<std::pair<QByteArray, PartStore::Part>> parts;
    };

    JournalWriter(const QString &path, Hooks hooks);
    ~JournalWriter(); // stop(), unless it was called
    JournalWriter(const JournalWriter &) = delete;
    JournalWriter &operator=(const JournalWriter &) = delete;

    // Opens the journal on the writer thread and reads what an earlier run
    // left; blocks until it is done (at Start, never on the hot path).
    // Also reserves the first block of Sequence_Ids above the floor.
    Opened open();
    void submit(Batch batch);
    // Runs `job` on the writer thread between commits (maintenance such as a
    // checkpoint); the journal is null when it cannot be opened.
    void post(std::function<void(Journal *)> job);
    // A transaction of its own for finished records, unless one is coming.
    void removeDone();
    // Waits up to msecs until all handed in is done; true when it is.
    bool flush(int msecs);
    // Finishes what was handed in (waiting up to msecs), then ends the
    // thread. A thread stuck in the disk is left to end by itself.
    bool stop(int msecs);

    quint32 sequenceReserve() const; // the Sequence_Ids the journal covers
    int queuedRecords() const;       // records handed in and not yet committed

    static constexpr quint32 SequenceBlock = 10000;

private:
    struct State;
    std::shared_ptr<State> d; // shared with the thread
    std::thread m_thread;
};

} // namespace store
