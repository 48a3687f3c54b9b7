// The recording pool. Records go to the journal first (one transaction per
// batch), then to a bounded queue in memory that the pool threads take from;
// past that bound the journal alone holds them and the threads read them back
// in chunks, in journal order, so memory stays flat through any outage.
// A thread takes up to a batch of records from the front of the queue, passing
// over records whose key (Sequence_Id) another thread holds or an earlier
// record of the same key waits on: so records of one key are applied in
// order, by one thread at a time.
// A record leaves the journal only after its database call succeeded; the
// journal thread, the journal's only writer, removes the finished ones inside
// its next transaction, or shortly after when none comes.
#include "store/Recorder.h"
#include "store/Batch.h"
#include "store/Jobs.h"
#include "store/Journal.h"
#include "store/JournalWriter.h"
#include "store/LeftBehind.h"
#include "store/SqliteSync.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTimer>
#include <QSet>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>
#include <condition_variable>
#include <deque>
#include <QHash>
#include <list>
#include <limits>
#include <mutex>
#include <thread>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace store {
namespace {

constexpr int kMemoryBound = 1024; // records held in memory at most (beyond: the journal)
constexpr int kChunk = 256;        // records read back from the journal at a time
constexpr int kFirstBackoffMs = 200;
constexpr int kMaxBackoffMs = 5000;
constexpr int kShutdownWaitMs = 3000;
constexpr int kRemovalDelayMs = 100; // finished records wait this long for a journal transaction to ride on
constexpr int kServerBatch = 64;     // records applied in one transaction on a database server
constexpr int kSqliteBatch = 512;    // and in a SQLite file, whose one writer syncs per commit
// On a server with the batch procedures a batch costs a few calls whatever
// its size: as large as on SQLite.
constexpr int kServerBatchForms = kSqliteBatch;
// Sequence_Ids whose queue row the pool remembers (from their marks), so
// that a late answer and the mark of its row's resend keep their order.
constexpr int kRowsRemembered = 1 << 16;
// A SQLite store's commits are synced to disk together, at most this long
// after the first one not yet synced (or as soon as the thread has nothing
// else to do): one sync for many commits instead of one each.
constexpr int kSyncDelayMs = 20;

using Clock = std::chrono::steady_clock;

struct Item {
    qint64 id = 0;    // journal id; 0 when the journal could not take it
    quint64 token = 0; // identifies the record while it is in this run
    JobKind kind = JobKind::SubmitHistory;
    QByteArray payload;
    JobInfo info;
    QString row;             // the queue row a submission's record is about, once known
    int failures = 0;        // failed attempts in a row
    Clock::time_point notBefore{}; // back-off after a failure

    void describe() { info = jobInfo(kind, payload); }
};

int backoffMs(int failures)
{
    int ms = kFirstBackoffMs;
    for (int i = 1; i < failures && ms < kMaxBackoffMs; ++i)
        ms *= 2;
    return std::min(ms, kMaxBackoffMs);
}

} // namespace

struct Recorder::Impl {
    Recorder *q = nullptr;
    std::weak_ptr<Impl> self;
    ConnectionSpec spec;
    QString journalPath;
    int maxThreads = 4;
    int batchLimit = kServerBatch; // records applied in one database transaction

    // --- main thread only
    std::unique_ptr<JournalWriter> writer; // the journal's thread, the appending side
    QString journalError;
    int batchDepth = 0;
    JournalWriter::Batch batch; // the open one
    // Bumped when a batch of the current epoch comes back not saved: the
    // batches handed in before that was heard fail with it.
    quint64 epoch = 1;
    PartBook parts;
    int replayed = 0;
    bool drainedSinceLastRecord = true;
    QTimer *removalTimer = nullptr;
    QString openError;        // the journal could not be opened or read at construction
    quint32 sequenceFloor = 0;    // the reserve an earlier run (or session) left
    bool stopped = false;
    // Batches handed to the journal's thread and those whose outcome came
    // back. An empty batch (a read event that carried no record) is not
    // handed over: its callbacks wait behind the batch handed in last, or
    // run from the event loop when none is on its way.
    quint64 handed = 0;
    quint64 settledCount = 0;
    struct Trailing {
        quint64 after = 0; // runs once this many batches have settled
        quint64 epoch = 0;
        std::vector<std::function<void(bool saved)>> done;
    };
    std::deque<Trailing> trailing;
    void submit(JournalWriter::Batch batch);
    void commitEmpty(std::vector<std::function<void(bool saved)>> done);
    void runTrailing();

    // --- shared, under `m`
    std::mutex m;
    std::condition_variable work; // pool threads wait here
    std::condition_variable idle; // drain() waits here
    std::list<Item> ready;  // in the order handed in (journal order)
    QHash<quint32, int> claimed; // keys a thread is applying now, with its record count
    QHash<QString, int> claimedRows; // queue rows likewise: a resend's mark has a key of its own
    QHash<quint32, QString> rowOfSequence; // from the marks taken, the latest kRowsRemembered
    std::deque<quint32> rowsRemembered;    // in the order learnt
    QString rowOf(const Item &item) const; // with m held
    qint64 loadedUpTo = 0;  // journal ids up to here are in memory or done
    bool backlog = false;   // the journal may hold records not in memory
    quint64 backlogEpoch = 0;
    bool loading = false;
    // Journal ids from here on are committed (so readers see them) but not
    // handed over yet: the loader leaves them to handOver(), which would
    // otherwise put them in memory a second time. 0: none.
    qint64 unreleasedFrom = 0;
    quint64 nextToken = 0;
    qint64 pending = 0;     // records handed in (or left over) and not yet recorded
    QList<qint64> done;     // journal ids recorded, to be removed by the main thread
    bool removalAsked = false;
    QSet<quint64> failing;  // records whose last attempt failed
    bool failingReported = false;
    Clock::time_point lastSuccess{}; // when a record was last written
    bool stopping = false;
    std::atomic<bool> stopRequested{false}; // read without the lock between database calls
    bool leftBehind = false; // stop() gave up waiting: the threads no longer touch q
    int threadsEnded = 0;
    std::condition_variable ended;
    int threadsStarted = 0;
    int idleThreads = 0;
    int busy = 0;
    int maxBusy = 0;
    quint64 retries = 0;    // records whose call failed and that wait to be tried again
    std::vector<std::thread> threads;

    // Records a thread has applied; on a SQLite store they count as recorded
    // (and leave the journal) only once the store has synced them to disk.
    struct Applied {
        qint64 count = 0;
        QList<qint64> ids; // journal ids among them
        Clock::time_point syncDue{};
    };
    bool recorded(Applied &applied); // with m held: true when the journal should be asked to remove
    bool syncStore(Connection *db, Applied &applied); // without m; true when the removal should be asked
    void askRemoval();
    void startThreadIfNeeded(); // with m held
    void holdBack(qint64 firstId);   // before a journal commit of records from firstId on
    void release();                  // after it, whatever it did
    void handOver(QList<Item> items, bool journalled);
    void enqueue(JobKind kind, const QByteArray &payload, quint32 markSequence = 0);
    void finished(std::vector<JournalWriter::Batch> &group); // journal thread, after a commit
    void settled(std::vector<JournalWriter::Batch> &group);  // main thread, then
    // Serialises the pool's signals with stop(): once the threads are left
    // behind, the Recorder they would signal may be gone.
    std::mutex emitGuard;
    bool qGone = false; // under emitGuard
    void threadMain();
    std::vector<Item> takeBatch(Clock::time_point now, Clock::time_point *wake, int limit); // with m held
    struct Outcome {
        std::vector<JobResult> results; // per record; Retry also for records not tried
        std::vector<bool> tried;
        std::vector<JobNotes> notes; // per record, of those done
        QString why;
    };
    Outcome apply(std::vector<Item> &batch, std::unique_ptr<Connection> &db, BatchForms &forms);

    // Journal thread: finished records leave the journal.
    QList<qint64> takeDone();
    void giveBackDone(const QList<qint64> &ids);
    void removeDoneNow(); // asks the journal thread
};

QList<qint64> Recorder::Impl::takeDone()
{
    std::lock_guard lock(m);
    removalAsked = false;
    QList<qint64> ids;
    ids.swap(done);
    return ids;
}

void Recorder::Impl::giveBackDone(const QList<qint64> &ids)
{
    if (ids.isEmpty())
        return;
    std::lock_guard lock(m);
    done.append(ids);
}

void Recorder::Impl::removeDoneNow()
{
    if (writer)
        writer->removeDone();
}

void Recorder::Impl::holdBack(qint64 firstId)
{
    std::lock_guard lock(m);
    unreleasedFrom = firstId;
}

void Recorder::Impl::release()
{
    std::lock_guard lock(m);
    unreleasedFrom = 0;
}

bool Recorder::Impl::recorded(Applied &applied)
{
    pending -= applied.count;
    bool ask = false;
    if (!applied.ids.isEmpty()) {
        done.append(applied.ids);
        ask = !removalAsked;
        removalAsked = true;
    }
    applied = Applied();
    if (pending == 0)
        idle.notify_all();
    return ask;
}

// What the thread committed becomes durable with one sync of the store's
// log; only then may the journal let it go. A failed sync keeps it in the
// journal (and pending) until a later one succeeds: the log is one file,
// whichever connection syncs it.
bool Recorder::Impl::syncStore(Connection *db, Applied &applied)
{
    if (applied.count == 0 || !db || !syncSqliteLog(*db, nullptr))
        return false;
    std::lock_guard lock(m);
    return recorded(applied);
}

void Recorder::Impl::askRemoval()
{
    std::lock_guard guard(emitGuard);
    if (qGone)
        return;
    QTimer *timer = removalTimer;
    QMetaObject::invokeMethod(timer, [timer] { if (!timer->isActive()) timer->start(); }, Qt::QueuedConnection);
}

void Recorder::Impl::startThreadIfNeeded()
{
    if (idleThreads > 0 || threadsStarted >= maxThreads || stopping)
        return;
    ++threadsStarted;
    // The thread keeps what it uses alive: a thread left behind by stop()
    // may end after the Recorder.
    threads.emplace_back([keep = self.lock()] {
        ::pthread_setname_np(::pthread_self(), "recorder"); // per-thread profiles read by name
        keep->threadMain();
    });
}

// Records now durable (or, when the journal failed outside a batch, held in
// memory only) become work for the pool.
void Recorder::Impl::handOver(QList<Item> items, bool journalled)
{
    if (items.isEmpty()) {
        release();
        return;
    }
    {
        std::lock_guard lock(m);
        unreleasedFrom = 0; // in the same hold as their going to memory or to the backlog
        pending += items.size();
        const bool fits = !backlog && !loading && ready.size() + items.size() <= size_t(kMemoryBound);
        if (!journalled || fits) {
            for (Item &item : items) {
                item.token = ++nextToken;
                item.describe();
                if (item.id > loadedUpTo)
                    loadedUpTo = item.id;
                ready.push_back(std::move(item));
            }
        } else {
            // Read back from the journal when there is room.
            backlog = true;
            ++backlogEpoch;
        }
        startThreadIfNeeded();
    }
    work.notify_all();
}

void Recorder::Impl::enqueue(JobKind kind, const QByteArray &payload, quint32 markSequence)
{
    drainedSinceLastRecord = false;
    JournalWriter::Batch alone;
    JournalWriter::Batch &into = batchDepth > 0 ? batch : alone;
    into.records.append({int(kind), payload, 0});
    // Only what is acknowledged to the gateway must be on disk before the
    // answer goes out: a batch of marks and submit answers alone commits
    // without its own sync (a kill -9 keeps it: the write is in the
    // operating system), and the next synced commit covers it.
    if (kind == JobKind::Deliver || kind == JobKind::Report)
        into.acknowledges = true;
    if (kind == JobKind::SubmitMark) {
        // The journal's reserve must cover the highest Sequence_Id marked
        // (they wrap around: "higher" is less than half the range ahead).
        if (!into.hasMark || qint32(markSequence - into.highestMark) > 0)
            into.highestMark = markSequence;
        into.hasMark = true;
    }
    if (batchDepth > 0)
        return;
    // Alone: its own transaction, synced. Should the journal fail, the
    // record is still recorded while the program runs, from memory.
    alone.alone = true;
    alone.acknowledges = true;
    if (writer)
        submit(std::move(alone));
}

void Recorder::Impl::submit(JournalWriter::Batch b)
{
    ++handed;
    writer->submit(std::move(b));
}

// An empty batch has nothing to write and cannot fail by itself; it fails
// only with an earlier batch of its epoch, which it waits for.
void Recorder::Impl::commitEmpty(std::vector<std::function<void(bool saved)>> done)
{
    done.erase(std::remove_if(done.begin(), done.end(), [](const auto &f) { return !f; }), done.end());
    if (done.empty())
        return;
    trailing.push_back({handed, epoch, std::move(done)});
    if (handed == settledCount) {
        // Still later, as for any batch: the caller may be inside a callback.
        QMetaObject::invokeMethod(q, [weak = self] {
            if (auto d = weak.lock())
                d->runTrailing();
        }, Qt::QueuedConnection);
    }
}

void Recorder::Impl::runTrailing()
{
    while (!trailing.empty() && trailing.front().after <= settledCount) {
        Trailing t = std::move(trailing.front());
        trailing.pop_front();
        const bool saved = t.epoch == epoch; // a failed batch of its epoch moved the epoch on
        for (const auto &f : t.done)
            f(saved);
    }
}

// Journal thread: what a commit saved becomes work for the pool; of a batch
// that could not be saved, messages and reports are dropped (the caller does
// not acknowledge them, so the gateway delivers them again) and so are marks
// (the caller does not send their rows). The answers to our own submissions
// come only once: those are recorded from memory, as is a record handed in
// alone. The outcome goes back to the main thread.
void Recorder::Impl::finished(std::vector<JournalWriter::Batch> &group)
{
    QList<Item> saved, fromMemory;
    for (JournalWriter::Batch &b : group) {
        for (JournalWriter::Record &r : b.records) {
            Item item;
            item.kind = JobKind(r.kind);
            item.payload = std::move(r.payload);
            item.id = b.saved ? r.id : 0;
            if (b.saved)
                saved.append(std::move(item));
            else if (b.alone
                     || (item.kind != JobKind::Deliver && item.kind != JobKind::Report
                         && item.kind != JobKind::SubmitMark))
                fromMemory.append(std::move(item));
        }
        b.records.clear();
    }
    handOver(saved, true); // also ends the hold on the ids just committed
    if (!fromMemory.isEmpty())
        handOver(fromMemory, false);

    std::lock_guard guard(emitGuard);
    if (qGone)
        return;
    auto outcome = std::make_shared<std::vector<JournalWriter::Batch>>(std::move(group));
    QMetaObject::invokeMethod(q, [weak = self, outcome] {
        if (auto d = weak.lock())
            d->settled(*outcome);
    }, Qt::QueuedConnection);
}

void Recorder::Impl::settled(std::vector<JournalWriter::Batch> &group)
{
    for (JournalWriter::Batch &b : group) {
        if (b.saved) {
            if (!b.parts.isEmpty() || b.hasMark || b.acknowledges)
                journalError.clear();
            if (!b.alone)
                parts.committed(b.parts);
        } else {
            if (!b.error.isEmpty())
                journalError = b.error;
            if (!b.alone && b.epoch == epoch) {
                // The part changes made since are undone; the batches that
                // carry them fail too, unwritten.
                parts.discardUncommitted();
                ++epoch;
            }
        }
        ++settledCount;
        for (const auto &done : b.done)
            if (done)
                done(b.saved);
        runTrailing();
    }
}

QString Recorder::Impl::rowOf(const Item &item) const
{
    if (!item.info.keyed)
        return QString();
    if (item.kind == JobKind::SubmitMark)
        return item.info.queueId.trimmed();
    return rowOfSequence.value(item.info.key);
}

// Records of one Sequence_Id, and of one queue row where it is known, are
// taken in the order handed in and by one thread at a time.
std::vector<Item> Recorder::Impl::takeBatch(Clock::time_point now, Clock::time_point *wake, int limit)
{
    std::vector<Item> batch;
    QSet<quint32> passed; // keys whose earliest waiting record is not taken: none of theirs may be
    QSet<QString> passedRows;
    for (auto it = ready.begin(); it != ready.end() && batch.size() < size_t(limit);) {
        const bool keyed = it->info.keyed;
        const QString row = rowOf(*it);
        auto pass = [&] {
            passed.insert(it->info.key);
            if (!row.isEmpty())
                passedRows.insert(row);
            ++it;
        };
        if (keyed
            && (passed.contains(it->info.key) || claimed.contains(it->info.key)
                || (!row.isEmpty() && (passedRows.contains(row) || claimedRows.contains(row))))) {
            pass();
            continue;
        }
        if (it->notBefore > now) {
            *wake = std::min(*wake, it->notBefore);
            if (keyed)
                pass();
            else
                ++it;
            continue;
        }
        it->row = row;
        if (it->kind == JobKind::SubmitMark && !row.isEmpty()) {
            if (!rowOfSequence.contains(it->info.key))
                rowsRemembered.push_back(it->info.key);
            rowOfSequence.insert(it->info.key, row);
            while (rowsRemembered.size() > size_t(kRowsRemembered)) {
                rowOfSequence.remove(rowsRemembered.front());
                rowsRemembered.pop_front();
            }
        }
        batch.push_back(std::move(*it));
        it = ready.erase(it);
    }
    for (const Item &item : batch) {
        if (item.info.keyed)
            ++claimed[item.info.key];
        if (!item.row.isEmpty())
            ++claimedRows[item.row];
    }
    return batch;
}

// Applies a batch in one transaction; when that fails, one record at a time,
// where a failed record stops the later ones of its key and a database that
// cannot be reached stops the rest.
Recorder::Impl::Outcome Recorder::Impl::apply(std::vector<Item> &batch, std::unique_ptr<Connection> &db,
                                              BatchForms &forms)
{
    Outcome out;
    out.results.assign(batch.size(), JobResult::Retry);
    out.tried.assign(batch.size(), false);
    out.notes.assign(batch.size(), JobNotes());
    auto open = [&] {
        if (db)
            return true;
        QString why;
        db = Connection::open(spec, &why, nullptr, Connection::OpenMode::MustExist);
        if (!db)
            out.why = QStringLiteral("cannot open the database: ") + why;
        else if (spec.backend == Backend::Sqlite)
            deferSqliteSyncs(*db); // the thread syncs its commits together (syncStore)
        return bool(db);
    };
    if (!open()) {
        out.tried.assign(batch.size(), true);
        return out;
    }

    if (batch.size() > 1 && db->beginTransaction(&out.why)) {
        bool ok = true;
        if (forms.available(*db)) {
            // One call per kind; a failure anywhere (one bad record) leads to
            // the record-by-record pass below, so that the others go in.
            std::vector<BatchRecord> records;
            records.reserve(batch.size());
            for (const Item &item : batch)
                records.push_back({item.kind, &item.payload, &item.row});
            ok = applyBatch(*db, records, &out.results, &out.notes, &out.why);
        } else {
            for (size_t i = 0; i < batch.size() && ok && !stopRequested; ++i) {
                out.results[i] = runJob(batch[i].kind, batch[i].payload, *db, &out.why, &out.notes[i]);
                ok = out.results[i] != JobResult::Retry;
            }
        }
        if (ok && !stopRequested && db->commitTransaction(&out.why)) {
            out.tried.assign(batch.size(), true);
            return out;
        }
        db->rollbackTransaction();
        out.results.assign(batch.size(), JobResult::Retry);
        out.notes.assign(batch.size(), JobNotes());
    }

    QSet<quint32> failedKeys;
    QSet<QString> failedRows;
    for (size_t i = 0; i < batch.size() && !stopRequested; ++i) {
        const Item &item = batch[i];
        if ((item.info.keyed && failedKeys.contains(item.info.key))
            || (!item.row.isEmpty() && failedRows.contains(item.row)))
            continue; // an earlier record of its submission, or of its row, must go first
        if (!open())
            break;
        out.tried[i] = true;
        out.results[i] = runJob(item.kind, item.payload, *db, &out.why, &out.notes[i]);
        if (out.results[i] == JobResult::Retry) {
            if (item.info.keyed)
                failedKeys.insert(item.info.key);
            if (!item.row.isEmpty())
                failedRows.insert(item.row);
            // A failed call may have left the connection unusable (a server
            // restart, a dropped link): the next attempt starts afresh. What
            // it committed unsynced is synced by the next connection.
            db.reset();
            forms.forget();
        }
    }
    return out;
}

void Recorder::Impl::threadMain()
{
    // Recording may lag (the journal holds the backlog); answering the
    // gateway on the main thread may not. On a small machine the pool and a
    // local database server would otherwise take the cores from it.
    ::setpriority(PRIO_PROCESS, pid_t(::syscall(SYS_gettid)), 10);
    std::unique_ptr<Connection> db;
    BatchForms forms; // of db's database
    std::unique_ptr<Journal> spool;
    QString why;
    const bool deferSync = spec.backend == Backend::Sqlite;
    Applied applied; // committed, not yet synced (SQLite)
    // Syncs what is due, without m; the lock is held again afterwards.
    auto syncIfDue = [&](std::unique_lock<std::mutex> &held, bool now) {
        if (applied.count == 0 || (!now && Clock::now() < applied.syncDue))
            return;
        held.unlock();
        if (!db) { // closed after a failed call: the log is the file's, any connection syncs it
            QString ignored;
            db = Connection::open(spec, &ignored, nullptr, Connection::OpenMode::MustExist);
            if (db)
                deferSqliteSyncs(*db);
        }
        const bool ask = syncStore(db.get(), applied);
        if (ask)
            askRemoval();
        held.lock();
        if (applied.count > 0) // not synced: tried again a while later
            applied.syncDue = Clock::now() + std::chrono::milliseconds(kSyncDelayMs);
    };

    std::unique_lock lock(m);
    for (;;) {
        if (stopping)
            break;
        if (backlog && !loading && ready.size() + kChunk <= size_t(kMemoryBound)) {
            // Read the next chunk outside the lock; what the main thread
            // hands in meanwhile stays in the journal (backlog) for later.
            loading = true;
            const qint64 after = loadedUpTo;
            const qint64 before = unreleasedFrom;
            const quint64 epoch = backlogEpoch;
            lock.unlock();
            if (!spool)
                spool = Journal::open(journalPath, Journal::Role::Reader, &why);
            QList<Journal::Entry> entries;
            const bool ok = spool && spool->load(after, kChunk, &entries, &why);
            lock.lock();
            loading = false;
            if (ok) {
                bool heldBack = false;
                for (const Journal::Entry &e : entries) {
                    if (before > 0 && e.id >= before) {
                        heldBack = true; // its batch is being handed over
                        break;
                    }
                    Item item;
                    item.id = e.id;
                    item.token = ++nextToken;
                    item.kind = JobKind(e.kind);
                    item.payload = e.payload;
                    item.describe();
                    loadedUpTo = std::max(loadedUpTo, e.id);
                    ready.push_back(std::move(item));
                }
                if (entries.size() < kChunk && backlogEpoch == epoch && !heldBack)
                    backlog = false;
                work.notify_all();
                continue;
            }
            if (ready.empty()) {
                // The journal cannot be read now: try again after a pause.
                work.wait_for(lock, std::chrono::milliseconds(kMaxBackoffMs), [this] { return stopping; });
                continue;
            }
        }

        Clock::time_point wake = Clock::time_point::max();
        std::vector<Item> batch =
                takeBatch(Clock::now(), &wake, forms.knownAvailable() ? std::max(batchLimit, kServerBatchForms)
                                                                      : batchLimit);
        if (batch.empty()) {
            if (applied.count > 0 && (ready.empty() || Clock::now() >= applied.syncDue)) {
                syncIfDue(lock, true); // nothing else to do meanwhile
                if (applied.count == 0)
                    continue;
            }
            if (applied.count > 0)
                wake = std::min(wake, applied.syncDue);
            ++idleThreads;
            if (wake == Clock::time_point::max())
                work.wait(lock);
            else
                work.wait_until(lock, wake);
            --idleThreads;
            continue;
        }
        ++busy;
        maxBusy = std::max(maxBusy, busy);
        const Clock::time_point started = Clock::now();
        lock.unlock();

        Outcome outcome = apply(batch, db, forms);
        QStringList marked;
        int ignoredMarks = 0;
        for (size_t i = 0; i < batch.size(); ++i)
            if (outcome.results[i] == JobResult::Done && batch[i].kind == JobKind::SubmitMark) {
                marked.append(batch[i].info.queueId);
                ignoredMarks += outcome.notes[i].markIgnored ? 1 : 0;
            }

        lock.lock();
        --busy;
        bool failedNow = false, recoveredNow = false, askRemoval = false;
        std::vector<Item> back;
        bool succeeded = false;
        const Clock::time_point now = Clock::now();
        for (size_t i = 0; i < batch.size(); ++i) {
            Item &item = batch[i];
            if (item.info.keyed && --claimed[item.info.key] == 0)
                claimed.remove(item.info.key);
            if (!item.row.isEmpty() && --claimedRows[item.row] == 0)
                claimedRows.remove(item.row);
            if (outcome.results[i] != JobResult::Retry) {
                succeeded = true;
                if (applied.count == 0)
                    applied.syncDue = now + std::chrono::milliseconds(kSyncDelayMs);
                ++applied.count;
                if (item.id > 0)
                    applied.ids.append(item.id);
                failing.remove(item.token);
                continue;
            }
            if (outcome.tried[i]) {
                ++item.failures;
                ++retries;
                item.notBefore = now + std::chrono::milliseconds(backoffMs(item.failures));
                failing.insert(item.token);
                // An attempt begun before another thread's success saw the
                // database as it was: no news, and no second "failed" line
                // right after the database came back.
                if (!failingReported && started >= lastSuccess) {
                    failingReported = true;
                    failedNow = true;
                }
            }
            back.push_back(std::move(item));
        }
        if (succeeded)
            lastSuccess = now;
        // Back to the front, in their order: every later record of their keys
        // is behind them.
        for (auto it = back.rbegin(); it != back.rend(); ++it)
            ready.push_front(std::move(*it));
        if (failingReported && failing.isEmpty() && !failedNow) {
            failingReported = false;
            recoveredNow = true;
        }
        if (!deferSync)
            askRemoval = recorded(applied);
        work.notify_all(); // keys this batch held are free again
        if (failedNow || recoveredNow || askRemoval || !marked.isEmpty() || ignoredMarks > 0) {
            lock.unlock();
            // Queued to the main thread by the connection; the pool never logs.
            {
                std::lock_guard guard(emitGuard);
                if (!qGone) {
                    if (failedNow)
                        emit q->recordingFailed(outcome.why);
                    if (recoveredNow)
                        emit q->recordingRecovered();
                    if (!marked.isEmpty())
                        emit q->marksApplied(marked);
                    if (ignoredMarks > 0)
                        emit q->marksIgnored(ignoredMarks);
                }
            }
            if (askRemoval)
                this->askRemoval();
            lock.lock();
        }
        syncIfDue(lock, false);
    }
    syncIfDue(lock, true); // what the thread committed is on disk before it ends
    lock.unlock();
    // Connections close on the thread that opened them.
    db.reset();
    spool.reset();
    lock.lock();
    ++threadsEnded;
    if (leftBehind)
        --threadsLeftBehind();
    lock.unlock();
    ended.notify_all();
}

Recorder::Recorder(const ConnectionSpec &spec, int threads, const QString &programDir, QObject *parent)
    : QObject(parent), d(std::make_shared<Impl>())
{
    d->q = this;
    d->self = d;
    d->spec = spec;
    d->maxThreads = std::clamp(threads, 1, 64);
    if (spec.backend == Backend::Sqlite) {
        // A SQLite file takes one writer at a time: more threads would only
        // wait for each other in the busy handler and sync a small
        // transaction each. One thread with large transactions writes more.
        d->maxThreads = 1;
        d->batchLimit = kSqliteBatch;
    }
    d->journalPath = QDir(programDir).filePath(Journal::fileName());
    d->removalTimer = new QTimer(this);
    d->removalTimer->setSingleShot(true);
    d->removalTimer->setInterval(kRemovalDelayMs);
    connect(d->removalTimer, &QTimer::timeout, this, [this] { d->removeDoneNow(); });
    JournalWriter::Hooks hooks;
    std::weak_ptr<Impl> weak = d;
    hooks.takeDone = [weak] {
        auto d = weak.lock();
        return d ? d->takeDone() : QList<qint64>();
    };
    hooks.giveBackDone = [weak](const QList<qint64> &ids) {
        if (auto d = weak.lock())
            d->giveBackDone(ids);
    };
    hooks.holdBack = [weak](qint64 firstId) {
        if (auto d = weak.lock())
            d->holdBack(firstId);
    };
    hooks.finished = [weak](std::vector<JournalWriter::Batch> &group) {
        if (auto d = weak.lock())
            d->finished(group);
    };
    d->writer = std::make_unique<JournalWriter>(d->journalPath, std::move(hooks));
    JournalWriter::Opened opened = d->writer->open();
    if (!opened.error.isEmpty()) {
        d->openError = d->journalError = opened.error;
        return; // tried again at the first record
    }
    d->sequenceFloor = opened.floor;
    d->parts.load(opened.parts);
    // What an earlier run left: the pool starts on it at once.
    if (opened.left > 0) {
        d->replayed = int(std::min<qint64>(opened.left, std::numeric_limits<int>::max()));
        std::lock_guard lock(d->m);
        d->pending = opened.left;
        d->backlog = true;
        d->startThreadIfNeeded();
    }
}

Recorder::~Recorder()
{
    if (!d->stopped) {
        if (!d->drainedSinceLastRecord)
            drain(kShutdownWaitMs);
        stop(kShutdownWaitMs);
    }
    d->writer.reset();
}

bool Recorder::stop(int msecs)
{
    if (d->stopped)
        return true;
    d->stopped = true;
    d->removalTimer->stop();
    // Commits on their way finish first: what they hold may be acknowledged
    // by now, and they hand their records to the pool.
    if (d->writer)
        d->writer->flush(msecs);
    d->stopRequested = true;
    bool allEnded = false;
    {
        std::unique_lock lock(d->m);
        d->stopping = true;
        d->work.notify_all();
        allEnded = d->ended.wait_for(lock, std::chrono::milliseconds(std::max(0, msecs)),
                                     [this] { return d->threadsEnded == d->threadsStarted; });
        if (!allEnded) {
            // A thread stuck in a database call (a store locked by another
            // process, a server that does not answer) is not waited for: its
            // records stay in the journal and are written at the next start.
            d->leftBehind = true;
            threadsLeftBehind() += d->threadsStarted - d->threadsEnded;
        }
    }
    {
        std::lock_guard guard(d->emitGuard);
        d->qGone = true; // from here on the threads signal nobody
    }
    for (std::thread &t : d->threads) {
        if (allEnded)
            t.join();
        else
            t.detach();
    }
    d->threads.clear();
    bool writerEnded = true;
    if (d->writer) {
        d->removeDoneNow();
        writerEnded = d->writer->stop(msecs);
    }
    return allEnded && writerEnded;
}

void Recorder::recordSubmitHistory(qint64 sequenceId, qint64 msgId)
{
    SubmitHistoryJob job;
    job.SequenceId = qint64(quint32(sequenceId));
    job.MsgId = msgId;
    d->enqueue(JobKind::SubmitHistory, toBytes(job));
}

void Recorder::recordSubmitError(quint32 sequenceId, quint32 result)
{
    d->enqueue(JobKind::SubmitError, toBytes(SubmitErrorJob{sequenceId, result}));
}

void Recorder::recordMark(const QString &queueId, quint32 sequenceId)
{
    d->enqueue(JobKind::SubmitMark, toBytes(SubmitMark{queueId, sequenceId}), sequenceId);
}

void Recorder::recordFlowControlRefusal(quint32 sequenceId)
{
    d->enqueue(JobKind::FlowControlRefusal, toBytes(FlowControlRefusal{sequenceId}));
}

void Recorder::recordSubmitFailure(quint32 sequenceId, qint64 errorCode, const QString &errorInfo)
{
    d->enqueue(JobKind::SubmitFailure, toBytes(SubmitFailure{sequenceId, errorCode, errorInfo}));
}

void Recorder::recordDeliver(const InboundMessage &m)
{
    d->enqueue(JobKind::Deliver, toBytes(DeliverJob{m}));
}

void Recorder::recordReport(const StatusReport &r)
{
    d->enqueue(JobKind::Report, toBytes(ReportJob{r}));
}

void Recorder::beginBatch()
{
    if (d->batchDepth++ > 0)
        return;
    d->batch = JournalWriter::Batch();
}

void Recorder::commitBatch(std::function<void(bool saved)> done)
{
    if (d->batchDepth == 0) {
        if (done)
            done(true);
        return;
    }
    d->batch.done.push_back(std::move(done)); // an inner batch hears the outer one's outcome
    if (--d->batchDepth > 0)
        return;
    JournalWriter::Batch b = std::exchange(d->batch, JournalWriter::Batch());
    b.epoch = d->epoch;
    b.parts = d->parts.takeChanges();
    if (!d->writer) {
        for (const auto &f : b.done)
            if (f)
                f(false);
        return;
    }
    if (!b.abandoned && b.records.isEmpty() && b.parts.isEmpty()) {
        d->commitEmpty(std::move(b.done)); // the journal's thread is not woken for nothing
        return;
    }
    d->submit(std::move(b));
}

quint64 Recorder::journalBatches() const { return d->handed; }

PartStore *Recorder::batchParts() const
{
    return d->batchDepth > 0 && !d->batch.abandoned ? &d->parts : nullptr;
}

void Recorder::abandonBatch()
{
    if (d->batchDepth > 0)
        d->batch.abandoned = true;
}

void Recorder::post(std::function<void(Journal *)> job)
{
    if (d->writer)
        d->writer->post(std::move(job));
}

bool Recorder::flushJournal(int msecs)
{
    return !d->writer || d->writer->flush(msecs);
}

int Recorder::replay()
{
    const int n = d->replayed;
    d->replayed = 0;
    return n;
}

bool Recorder::drain(int msecs)
{
    d->drainedSinceLastRecord = true;
    // The journal first: its commits hand records to the pool.
    QElapsedTimer waited;
    waited.start();
    flushJournal(msecs);
    bool empty = false;
    {
        std::unique_lock lock(d->m);
        const int left = std::max<int>(0, msecs - int(waited.elapsed()));
        empty = d->idle.wait_for(lock, std::chrono::milliseconds(left), [this] { return d->pending == 0; });
    }
    // What was recorded leaves the journal before this returns.
    d->removeDoneNow();
    flushJournal(std::max<int>(0, msecs - int(waited.elapsed())));
    return empty;
}

int Recorder::pending() const
{
    const int queued = d->writer ? d->writer->queuedRecords() : 0;
    std::lock_guard lock(d->m);
    return int(d->pending) + queued;
}

quint64 Recorder::retries() const
{
    std::lock_guard lock(d->m);
    return d->retries;
}

int Recorder::maxThreadsSeen() const
{
    std::lock_guard lock(d->m);
    return d->maxBusy;
}

QString Recorder::journalError() const { return d->journalError; }

QString Recorder::openError() const { return d->openError; }

quint32 Recorder::sequenceReserve() const { return d->writer ? d->writer->sequenceReserve() : 0; }

quint32 Recorder::sequenceFloor() const { return d->sequenceFloor; }

void Recorder::compactJournal()
{
    post([](Journal *journal) {
        QString why;
        if (journal && !journal->compact(&why))
            qWarning("journal compaction failed: %s", qPrintable(why));
    });
}

} // namespace store
