// A store thread for the outbox: its own database connection and a queue of
// jobs run one after the other, so that fetches and other calls never run on
// the thread that answers the gateway. A job hands its result back itself
// (QMetaObject::invokeMethod to a receiver on its thread).
#pragma once

#include <QStringList>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include "store/Database.h"

namespace store {

class DbWorker : public QThread {
    Q_OBJECT
public:
    // A job gets the worker's connection, or null while the database cannot
    // be opened; it returns false when its database call failed, and the
    // connection is then opened afresh for a later job. Reopening is tried at
    // most every kReopenMs, so a database that is down costs one attempt per
    // interval, not one per job.
    using Job = std::function<bool(Connection *db)>;
    static constexpr int kReopenMs = 10000;

    explicit DbWorker(const ConnectionSpec &database,
                      Connection::OpenMode mode = Connection::OpenMode::MustExist, QObject *parent = nullptr);
    // Lets the running job end; jobs not started are dropped. Call stop()
    // first when the job may be stuck: a QThread must not be destroyed while
    // it runs.
    ~DbWorker() override;

    // Drops the jobs not started and waits up to msecs for the running one.
    // False when it is still running: the worker is then marked as left
    // behind (store::threadsLeftBehind()) and must not be destroyed until
    // finished() (leave() hands it over to delete itself then).
    bool stop(int msecs);
    // A worker stop() gave up on: deletes itself once its job returns.
    static void leave(DbWorker *worker);

    void post(Job job); // any thread; jobs run in the order posted

signals:
    // From the worker's thread (connect queued), once per change.
    void databaseUnavailable(const QString &reason); // no secrets in it
    void databaseAvailable();

protected:
    void run() override;

private:
    ConnectionSpec m_database;
    Connection::OpenMode m_mode;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stopping = false;
    bool m_runEnded = false;   // under m_mutex
    bool m_leftBehind = false; // under m_mutex
};

// Opens the database once, on a thread of its own, and says how it went:
// a server that does not answer holds that thread, never the caller's. The
// connection is closed again on the same thread (who records and fetches
// opens connections of its own); a missing SQLite file is created with its
// schema, as Connection::open does.
class DbOpenCheck : public QThread {
    Q_OBJECT
public:
    explicit DbOpenCheck(const ConnectionSpec &database, QObject *parent = nullptr);
    // Waits for the thread: use abandon() for a check that may hang.
    ~DbOpenCheck() override;

    // Gives up on a check that has not answered: done() is no longer
    // emitted, and the object deletes itself once its thread ends (counted
    // in store::threadsLeftBehind() meanwhile). The caller drops its pointer.
    static void abandon(DbOpenCheck *check);

signals:
    // From the check's thread (connect queued). error: why not, no secrets in it.
    void done(bool ok, const QString &error, bool created, const QStringList &notices);

protected:
    void run() override;

private:
    ConnectionSpec m_database;
    std::mutex m_mutex;
    bool m_abandoned = false; // under m_mutex
    bool m_runEnded = false;  // under m_mutex
};

} // namespace store
