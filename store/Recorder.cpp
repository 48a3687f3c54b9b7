// The recording pool. Records go to the journal first (one transaction and
// one sync per batch), then to a bounded queue in memory that the pool
// threads take from; past that bound the journal alone holds them and the
// threads read them back in chunks, so memory stays flat through any outage.
// A record leaves the journal only after its database call succeeded; the
// main thread, the journal's only writer, removes the finished ones inside
// its next journal transaction, or shortly after when none comes.
#include "store/Recorder.h"
#include "store/Jobs.h"
#include "store/Journal.h"

#include <QDir>
#include <QTimer>
#include <QSet>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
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

struct Item {
    qint64 id = 0;    // journal id; 0 when the journal could not take it
    quint64 token = 0; // identifies the record while it is in this run
    JobKind kind = JobKind::SubmitHistory;
    QByteArray payload;
};

} // namespace

struct Recorder::Impl {
    Recorder *q = nullptr;
    ConnectionSpec spec;
    QString journalPath;
    int maxThreads = 4;

    // --- main thread only
    std::unique_ptr<Journal> journal; // the appending side
    QString journalError;
    int batchDepth = 0;
    bool batchBroken = false;
    QList<Item> batch;
    int replayed = 0;
    bool drainedSinceLastRecord = true;
    QTimer *removalTimer = nullptr;

    // --- shared, under `m`
    std::mutex m;
    std::condition_variable work; // pool threads wait here
    std::condition_variable idle; // drain() waits here
    std::deque<Item> ready;
    qint64 loadedUpTo = 0;  // journal ids up to here are in memory or done
    bool backlog = false;   // the journal may hold records not in memory
    quint64 backlogEpoch = 0;
    bool loading = false;
    quint64 nextToken = 0;
    qint64 pending = 0;     // records handed in (or left over) and not yet recorded
    QList<qint64> done;     // journal ids recorded, to be removed by the main thread
    bool removalAsked = false;
    QSet<quint64> failing;  // records whose last attempt failed
    bool failingReported = false;
    bool stopping = false;
    int threadsStarted = 0;
    int idleThreads = 0;
    int busy = 0;
    int maxBusy = 0;
    std::vector<std::thread> threads;

    void startThreadIfNeeded(); // with m held
    void handOver(QList<Item> items, bool journalled);
    void enqueue(JobKind kind, const QByteArray &payload);
    void threadMain();

    // Main thread: finished records leave the journal.
    QList<qint64> takeDone();
    void giveBackDone(const QList<qint64> &ids);
    bool removeDoneInTransaction(QList<qint64> *taken); // inside an open journal transaction
    void removeDoneNow();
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

bool Recorder::Impl::removeDoneInTransaction(QList<qint64> *taken)
{
    *taken = takeDone();
    if (journal->remove(*taken, &journalError))
        return true;
    giveBackDone(*taken);
    taken->clear();
    return false;
}

void Recorder::Impl::removeDoneNow()
{
    if (batchDepth > 0 || !journal)
        return; // the batch's commit takes them
    QList<qint64> ids = takeDone();
    if (ids.isEmpty())
        return;
    // Not synced: removals only need to be durable enough not to replay a
    // great many records, and the next synced commit covers them anyway.
    QString why;
    bool ok = journal->setSynced(false, &why) && journal->begin(&why);
    if (ok) {
        ok = journal->remove(ids, &why) && journal->commit(&why);
        if (!ok)
            journal->rollback();
    }
    journal->setSynced(true, nullptr);
    if (!ok)
        giveBackDone(ids);
}

void Recorder::Impl::startThreadIfNeeded()
{
    if (idleThreads > 0 || threadsStarted >= maxThreads || stopping)
        return;
    ++threadsStarted;
    threads.emplace_back([this] { threadMain(); });
}

// Records now durable (or, when the journal failed outside a batch, held in
// memory only) become work for the pool.
void Recorder::Impl::handOver(QList<Item> items, bool journalled)
{
    if (items.isEmpty())
        return;
    {
        std::lock_guard lock(m);
        pending += items.size();
        const bool fits = !backlog && !loading && ready.size() + items.size() <= size_t(kMemoryBound);
        if (!journalled || fits) {
            for (Item &item : items) {
                item.token = ++nextToken;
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

void Recorder::Impl::enqueue(JobKind kind, const QByteArray &payload)
{
    drainedSinceLastRecord = false;
    Item item;
    item.kind = kind;
    item.payload = payload;

    if (batchDepth > 0) {
        if (!batchBroken && !journal->append(int(kind), payload, &item.id, &journalError))
            batchBroken = true;
        batch.append(item);
        return;
    }

    // Alone: its own transaction. Should the journal fail, the record is
    // still recorded while the program runs, from memory.
    if (!journal) {
        journal = Journal::open(journalPath, Journal::Role::Writer, &journalError);
        if (journal)
            journalError.clear();
    }
    bool saved = false;
    QList<qint64> removed;
    if (journal && journal->begin(&journalError)) {
        if (journal->append(int(kind), payload, &item.id, &journalError)) {
            removeDoneInTransaction(&removed);
            saved = journal->commit(&journalError);
        } else {
            journal->rollback();
        }
    }
    if (!saved) {
        item.id = 0;
        giveBackDone(removed);
    }
    handOver({item}, saved);
}

void Recorder::Impl::threadMain()
{
    // Recording may lag (the journal holds the backlog); answering the
    // gateway on the main thread may not. On a small machine the pool and a
    // local database server would otherwise take the cores from it.
    ::setpriority(PRIO_PROCESS, pid_t(::syscall(SYS_gettid)), 10);
    std::unique_ptr<Connection> db;
    std::unique_ptr<Journal> spool;
    QString why;
    int backoffMs = kFirstBackoffMs;

    std::unique_lock lock(m);
    for (;;) {
        if (stopping)
            break;
        if (ready.empty()) {
            if (backlog && !loading) {
                // Read the next chunk outside the lock; what the main thread
                // hands in meanwhile stays in the journal (backlog) for later.
                loading = true;
                const qint64 after = loadedUpTo;
                const quint64 epoch = backlogEpoch;
                lock.unlock();
                if (!spool)
                    spool = Journal::open(journalPath, Journal::Role::Reader, &why);
                QList<Journal::Entry> entries;
                const bool ok = spool && spool->load(after, kChunk, &entries, &why);
                lock.lock();
                loading = false;
                if (ok) {
                    for (const Journal::Entry &e : entries) {
                        Item item;
                        item.id = e.id;
                        item.token = ++nextToken;
                        item.kind = JobKind(e.kind);
                        item.payload = e.payload;
                        loadedUpTo = std::max(loadedUpTo, e.id);
                        ready.push_back(std::move(item));
                    }
                    if (entries.size() < kChunk && backlogEpoch == epoch)
                        backlog = false;
                    work.notify_all();
                    continue;
                }
                // The journal cannot be read now: try again after a pause.
                work.wait_for(lock, std::chrono::milliseconds(kMaxBackoffMs), [this] { return stopping; });
                continue;
            }
            ++idleThreads;
            work.wait(lock, [this] { return stopping || !ready.empty() || (backlog && !loading); });
            --idleThreads;
            continue;
        }

        Item item = std::move(ready.front());
        ready.pop_front();
        ++busy;
        maxBusy = std::max(maxBusy, busy);
        lock.unlock();

        JobResult result = JobResult::Retry;
        why.clear();
        if (!db) {
            db = Connection::open(spec, &why, nullptr, Connection::OpenMode::MustExist);
            if (!db)
                why = QStringLiteral("cannot open the database: ") + why;
        }
        if (db) {
            result = runJob(item.kind, item.payload, *db, &why);
            // A failed call may have left the connection unusable (a server
            // restart, a dropped link): the next attempt starts afresh.
            if (result == JobResult::Retry)
                db.reset();
        }
        lock.lock();
        --busy;
        bool failedNow = false, recoveredNow = false, askRemoval = false;
        if (result != JobResult::Retry) {
            --pending;
            if (item.id > 0) {
                done.append(item.id);
                askRemoval = !removalAsked;
                removalAsked = true;
            }
            failing.remove(item.token);
            if (failingReported && failing.isEmpty()) {
                failingReported = false;
                recoveredNow = true;
            }
            backoffMs = kFirstBackoffMs;
            if (pending == 0)
                idle.notify_all();
        } else {
            failing.insert(item.token);
            if (!failingReported) {
                failingReported = true;
                failedNow = true;
            }
            ready.push_front(std::move(item));
        }
        if (failedNow || recoveredNow || askRemoval) {
            lock.unlock();
            // Queued to the main thread by the connection; the pool never logs.
            if (failedNow)
                emit q->recordingFailed(why);
            if (recoveredNow)
                emit q->recordingRecovered();
            if (askRemoval) {
                QTimer *timer = removalTimer;
                QMetaObject::invokeMethod(timer, [timer] { if (!timer->isActive()) timer->start(); },
                                          Qt::QueuedConnection);
            }
            lock.lock();
        }
        if (result == JobResult::Retry) {
            work.wait_for(lock, std::chrono::milliseconds(backoffMs), [this] { return stopping; });
            backoffMs = std::min(backoffMs * 2, kMaxBackoffMs);
        }
    }
    lock.unlock();
    // Connections close on the thread that opened them.
    db.reset();
    spool.reset();
}

Recorder::Recorder(const ConnectionSpec &spec, int threads, const QString &programDir, QObject *parent)
    : QObject(parent), d(std::make_unique<Impl>())
{
    d->q = this;
    d->spec = spec;
    d->maxThreads = std::clamp(threads, 1, 64);
    d->journalPath = QDir(programDir).filePath(Journal::fileName());
    d->removalTimer = new QTimer(this);
    d->removalTimer->setSingleShot(true);
    d->removalTimer->setInterval(kRemovalDelayMs);
    connect(d->removalTimer, &QTimer::timeout, this, [this] { d->removeDoneNow(); });
    d->journal = Journal::open(d->journalPath, Journal::Role::Writer, &d->journalError);
    if (d->journal) {
        // What an earlier run left: the pool starts on it at once.
        const qint64 left = d->journal->count(&d->journalError);
        if (left > 0) {
            d->replayed = int(std::min<qint64>(left, std::numeric_limits<int>::max()));
            std::lock_guard lock(d->m);
            d->pending = left;
            d->backlog = true;
            d->startThreadIfNeeded();
        }
    }
}

Recorder::~Recorder()
{
    if (!d->drainedSinceLastRecord)
        drain(kShutdownWaitMs);
    {
        std::lock_guard lock(d->m);
        d->stopping = true;
    }
    d->work.notify_all();
    for (std::thread &t : d->threads)
        t.join();
    d->removeDoneNow();
    // What is left stays in the journal for the next start.
}

void Recorder::recordSubmitHistory(qint64 sequenceId, qint64 msgId)
{
    TSubmitHistoryThread job;
    job.SequenceId = qint64(quint32(sequenceId));
    job.MsgId = msgId;
    d->enqueue(JobKind::SubmitHistory, toBytes(job));
}

void Recorder::recordSubmitError(quint32 sequenceId, quint32 result)
{
    d->enqueue(JobKind::SubmitError, toBytes(SubmitRespErrorProc{sequenceId, result}));
}

void Recorder::recordDeliver(const TReceiveShortMessage &m)
{
    d->enqueue(JobKind::Deliver, toBytes(TDeliverThread{m}));
}

void Recorder::recordReport(const TReceiveReport &r)
{
    d->enqueue(JobKind::Report, toBytes(TReportThread{r}));
}

void Recorder::beginBatch()
{
    if (d->batchDepth++ > 0)
        return;
    d->batch.clear();
    d->batchBroken = false;
    if (!d->journal) {
        d->journal = Journal::open(d->journalPath, Journal::Role::Writer, &d->journalError);
        if (d->journal)
            d->journalError.clear();
    }
    if (!d->journal || !d->journal->begin(&d->journalError))
        d->batchBroken = true;
}

bool Recorder::commitBatch()
{
    if (d->batchDepth == 0)
        return true;
    if (--d->batchDepth > 0)
        return true;
    QList<Item> items;
    items.swap(d->batch);
    QList<qint64> removed;
    if (!d->batchBroken) {
        d->removeDoneInTransaction(&removed);
        // Only what is acknowledged to the gateway must be on disk before the
        // answer goes out: a batch of SUBMIT_RESP records alone commits
        // without its own sync, and the next synced commit covers it.
        const bool acknowledged = std::any_of(items.cbegin(), items.cend(), [](const Item &i) {
            return i.kind == JobKind::Deliver || i.kind == JobKind::Report;
        });
        if (!acknowledged)
            d->journal->setSynced(false, nullptr);
        const bool committed = d->journal->commit(&d->journalError);
        if (!acknowledged)
            d->journal->setSynced(true, nullptr);
        if (committed) {
            d->handOver(items, true);
            return true;
        }
        d->giveBackDone(removed); // the failed commit has rolled them back
    } else if (d->journal) {
        d->journal->rollback();
    }
    // Messages and reports of the batch are not kept: the caller does not
    // acknowledge them, so the gateway delivers them again. The answers to
    // our own submissions come only once: record those from memory.
    QList<Item> keep;
    for (Item &item : items) {
        if (item.kind == JobKind::SubmitHistory || item.kind == JobKind::SubmitError) {
            item.id = 0;
            keep.append(item);
        }
    }
    d->handOver(keep, false);
    return items.isEmpty();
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
    bool empty = false;
    {
        std::unique_lock lock(d->m);
        empty = d->idle.wait_for(lock, std::chrono::milliseconds(std::max(0, msecs)),
                                 [this] { return d->pending == 0; });
    }
    d->removeDoneNow();
    return empty;
}

int Recorder::pending() const
{
    std::lock_guard lock(d->m);
    return int(d->pending);
}

int Recorder::maxThreadsSeen() const
{
    std::lock_guard lock(d->m);
    return d->maxBusy;
}

QString Recorder::journalError() const { return d->journalError; }

} // namespace store
