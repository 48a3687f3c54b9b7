#include "store/JournalWriter.h"
#include "store/Journal.h"
#include "store/LeftBehind.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <thread>

namespace store {
namespace {

// Batches gathered into one commit at most: a commit's size stays bounded
// when the disk is slow and many links keep handing in.
constexpr size_t kMostPerCommit = 256;

// Sequence_Ids wrap around: a is past b when it lies less than half the
// range ahead.
bool after(quint32 a, quint32 b) { return qint32(a - b) > 0; }

} // namespace

struct JournalWriter::State {
    QString path;
    Hooks hooks;

    struct Job {
        std::optional<Batch> batch;
        std::function<void(Journal *)> task; // with the journal opened when it can be
        std::function<void()> internal;       // as it stands
        bool removal = false;
    };

    // --- under m
    std::mutex m;
    std::condition_variable wake;  // the thread waits here
    std::condition_variable idle;  // flush() waits here
    std::deque<Job> queue;
    bool working = false;
    bool stopping = false;
    bool ended = false;
    bool leftBehind = false;
    int queuedRecords = 0;

    std::atomic<quint32> reserve{0};

    // --- writer thread only
    std::unique_ptr<Journal> journal;
    QString openError;
    quint64 failedEpoch = 0; // batches of this epoch and before fail unwritten

    void run();
    bool ensureOpen(QString *error);
    void commitGroup(std::vector<Batch> &group);
    bool write(const std::vector<Batch *> &batches, QString *error);
    void removeAlone();
};

bool JournalWriter::State::ensureOpen(QString *error)
{
    if (journal)
        return true;
    journal = Journal::open(path, Journal::Role::Writer, error);
    return bool(journal);
}

// One transaction for these batches, synced when one of them acknowledges
// something or a new Sequence_Id reserve is written (the SUBMITs it covers
// go out next, and no later run may number one the same).
bool JournalWriter::State::write(const std::vector<Batch *> &batches, QString *error)
{
    if (!ensureOpen(error) || !journal->begin(error))
        return false;
    const QList<qint64> removed = hooks.takeDone();
    journal->remove(removed, nullptr); // a failed removal only replays records the procedures store once
    bool ok = true;
    bool sync = false;
    bool hasMark = false;
    quint32 highest = 0;
    qint64 firstId = 0;
    for (Batch *b : batches) {
        sync = sync || b->acknowledges || !b->parts.isEmpty();
        if (b->hasMark && (!hasMark || after(b->highestMark, highest))) {
            highest = b->highestMark;
            hasMark = true;
        }
        for (Record &r : b->records) {
            ok = ok && journal->append(r.kind, r.payload, &r.id, error);
            if (ok && firstId == 0)
                firstId = r.id;
        }
        for (const PartBook::Change &c : std::as_const(b->parts)) {
            bool added = false;
            ok = ok && (c.remove ? journal->removeParts(c.group, error)
                                 : journal->keepPart(c.group, c.part.number, c.part.arrivedAt, c.part.payload,
                                                     &added, error));
        }
    }
    const quint32 covered = reserve.load();
    quint32 newReserve = 0;
    if (ok && hasMark && (covered == 0 || after(highest, covered))) {
        newReserve = highest + JournalWriter::SequenceBlock;
        ok = journal->setSequenceReserve(newReserve, error);
        sync = true;
    }
    if (ok && firstId != 0)
        hooks.holdBack(firstId); // ids grow through the transaction
    if (ok)
        ok = journal->commit(error, sync ? Journal::Sync::Synced : Journal::Sync::Unsynced);
    else
        journal->rollback();
    if (!ok) {
        hooks.giveBackDone(removed);
        for (Batch *b : batches)
            for (Record &r : b->records)
                r.id = 0;
        return false;
    }
    if (newReserve != 0)
        reserve = newReserve;
    return true;
}

void JournalWriter::State::commitGroup(std::vector<Batch> &group)
{
    std::vector<Batch *> toWrite;
    auto fail = [this](Batch &b, const QString &why) {
        b.saved = false;
        b.error = why;
        if (!b.alone && b.epoch > failedEpoch)
            failedEpoch = b.epoch;
    };
    for (Batch &b : group) {
        if (b.abandoned || (!b.alone && b.epoch <= failedEpoch))
            fail(b, b.abandoned ? QStringLiteral("abandoned") : QStringLiteral("an earlier batch was not saved"));
        else if (b.records.isEmpty() && b.parts.isEmpty())
            b.saved = true; // nothing to keep
        else
            toWrite.push_back(&b);
    }
    QString why;
    if (!toWrite.empty() && write(toWrite, &why)) {
        for (Batch *b : toWrite)
            b->saved = true;
    } else if (toWrite.size() == 1) {
        fail(*toWrite.front(), why);
    } else if (!toWrite.empty()) {
        // One of them may be at fault: each on its own, in order.
        for (Batch *b : toWrite) {
            QString one;
            if (!b->alone && b->epoch <= failedEpoch)
                fail(*b, QStringLiteral("an earlier batch was not saved"));
            else if (write({b}, &one))
                b->saved = true;
            else
                fail(*b, one);
        }
    }
    hooks.finished(group);
}

void JournalWriter::State::removeAlone()
{
    const QList<qint64> ids = hooks.takeDone();
    if (ids.isEmpty())
        return;
    // Not synced: removals only need to be durable enough not to replay a
    // great many records, and the next synced commit covers them anyway.
    QString why;
    bool ok = ensureOpen(&why) && journal->begin(&why);
    if (ok) {
        ok = journal->remove(ids, &why) && journal->commit(&why, Journal::Sync::Unsynced);
        if (!ok)
            journal->rollback();
    }
    if (!ok)
        hooks.giveBackDone(ids);
}

void JournalWriter::State::run()
{
    std::unique_lock lock(m);
    for (;;) {
        wake.wait(lock, [this] { return stopping || !queue.empty(); });
        if (queue.empty())
            break; // stopping, all done
        working = true;
        std::vector<Batch> group;
        Job job;
        int records = 0;
        if (queue.front().batch) {
            while (!queue.empty() && queue.front().batch && group.size() < kMostPerCommit) {
                records += int(queue.front().batch->records.size());
                group.push_back(std::move(*queue.front().batch));
                queue.pop_front();
            }
        } else {
            job = std::move(queue.front());
            queue.pop_front();
        }
        lock.unlock();
        if (!group.empty()) {
            commitGroup(group);
        } else if (job.task) {
            QString why;
            ensureOpen(&why);
            job.task(journal.get());
        } else if (job.internal) {
            job.internal();
        } else if (job.removal) {
            removeAlone();
        }
        lock.lock();
        queuedRecords -= records;
        working = false;
        if (queue.empty())
            idle.notify_all();
    }
    lock.unlock();
    journal.reset(); // closed on the thread that opened it
    lock.lock();
    ended = true;
    if (leftBehind)
        --threadsLeftBehind();
    idle.notify_all();
}

JournalWriter::JournalWriter(const QString &path, Hooks hooks) : d(std::make_shared<State>())
{
    d->path = path;
    d->hooks = std::move(hooks);
    m_thread = std::thread([keep = d] {
        ::pthread_setname_np(::pthread_self(), "journal"); // per-thread profiles read by name
        keep->run();
    });
}

JournalWriter::~JournalWriter()
{
    stop(0);
}

JournalWriter::Opened JournalWriter::open()
{
    auto promise = std::make_shared<std::promise<Opened>>();
    std::future<Opened> result = promise->get_future();
    State *state = d.get();
    auto job = [promise, state] {
        Opened out;
        state->journal.reset();
        state->ensureOpen(&out.error);
        Journal *journal = state->journal.get();
        // The first block of this run, reserved before any mark (and synced),
        // so that the first SUBMITs do not wait for a sync of their own.
        // Also shows at once a journal that can be read but not written.
        if (journal && journal->sequenceReserve(&out.floor, &out.error) && journal->begin(&out.error)) {
            const quint32 reserve = out.floor + 1 + SequenceBlock;
            if (journal->setSequenceReserve(reserve, &out.error) && journal->commit(&out.error)) {
                out.left = journal->count(&out.error);
                if (out.left >= 0 && journal->allParts(&out.parts, &out.error)) {
                    state->reserve = reserve;
                    out.error.clear();
                    promise->set_value(out);
                    return;
                }
            } else {
                journal->rollback();
            }
        }
        if (out.error.isEmpty())
            out.error = QStringLiteral("cannot read the journal");
        state->journal.reset(); // tried again at the first batch
        promise->set_value(Opened{out.error, 0, 0, {}});
    };
    {
        std::lock_guard lock(d->m);
        if (d->stopping)
            return Opened{QStringLiteral("the journal is closed"), 0, 0, {}};
        d->queue.push_back(State::Job{std::nullopt, {}, std::move(job), false});
    }
    d->wake.notify_one();
    return result.get();
}

void JournalWriter::submit(Batch batch)
{
    {
        std::lock_guard lock(d->m);
        if (d->stopping)
            return;
        d->queuedRecords += int(batch.records.size());
        d->queue.push_back(State::Job{std::move(batch), {}, {}, false});
    }
    d->wake.notify_one();
}

void JournalWriter::post(std::function<void(Journal *)> job)
{
    {
        std::lock_guard lock(d->m);
        if (d->stopping)
            return;
        d->queue.push_back(State::Job{std::nullopt, std::move(job), {}, false});
    }
    d->wake.notify_one();
}

void JournalWriter::removeDone()
{
    {
        std::lock_guard lock(d->m);
        // A batch on its way takes them with it.
        if (d->stopping || !d->queue.empty())
            return;
        d->queue.push_back(State::Job{std::nullopt, {}, {}, true});
    }
    d->wake.notify_one();
}

bool JournalWriter::flush(int msecs)
{
    std::unique_lock lock(d->m);
    return d->idle.wait_for(lock, std::chrono::milliseconds(std::max(0, msecs)),
                            [this] { return d->ended || (d->queue.empty() && !d->working); });
}

bool JournalWriter::stop(int msecs)
{
    std::unique_lock lock(d->m);
    if (d->stopping)
        return d->ended;
    // What was handed in is finished first: it may be acknowledged already.
    d->idle.wait_for(lock, std::chrono::milliseconds(std::max(0, msecs)),
                     [this] { return d->queue.empty() && !d->working; });
    d->stopping = true;
    d->queue.clear(); // what could not be written in time was never acknowledged
    d->wake.notify_one();
    const bool ended = d->idle.wait_for(lock, std::chrono::milliseconds(std::max(0, msecs) + 100),
                                        [this] { return d->ended; });
    if (!ended) {
        d->leftBehind = true;
        ++threadsLeftBehind();
    }
    lock.unlock();
    if (m_thread.joinable()) {
        if (ended)
            m_thread.join();
        else
            m_thread.detach();
    }
    return ended;
}

quint32 JournalWriter::sequenceReserve() const { return d->reserve.load(); }

int JournalWriter::queuedRecords() const
{
    std::lock_guard lock(d->m);
    return d->queuedRecords;
}

} // namespace store
