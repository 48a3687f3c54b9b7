#include "store/DbWorker.h"
#include "store/LeftBehind.h"

#include <QDeadlineTimer>

#include <QElapsedTimer>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace store {

DbWorker::DbWorker(const ConnectionSpec &database, Connection::OpenMode mode, QObject *parent)
    : QThread(parent), m_database(database), m_mode(mode)
{
}

DbWorker::~DbWorker()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_jobs.clear();
    }
    m_wake.notify_all();
    wait();
}

bool DbWorker::stop(int msecs)
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_jobs.clear();
    }
    m_wake.notify_all();
    if (wait(QDeadlineTimer(qMax(0, msecs))))
        return true;
    std::lock_guard lock(m_mutex);
    if (m_runEnded)
        return true; // ended right after the wait gave up
    if (!m_leftBehind) {
        m_leftBehind = true;
        ++threadsLeftBehind();
    }
    return false;
}

void DbWorker::leave(DbWorker *worker)
{
    // Queued to this (the main) thread: deleted by the event loop once the
    // thread has finished, or never, when the program ends first.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    if (worker->isFinished())
        worker->deleteLater();
}

void DbWorker::post(Job job)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return;
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void DbWorker::run()
{
    // As the recording pool: the database may wait, the gateway's answers may not.
    ::setpriority(PRIO_PROCESS, pid_t(::syscall(SYS_gettid)), 10);
    std::unique_ptr<Connection> db;
    QElapsedTimer lastOpen; // invalid until the first attempt
    bool reportedDown = false;
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_stopping)
                break;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        if (!db && (!lastOpen.isValid() || lastOpen.elapsed() >= kReopenMs)) {
            lastOpen.start();
            QString why;
            db = Connection::open(m_database, &why, nullptr, m_mode);
            if (db && reportedDown) {
                reportedDown = false;
                emit databaseAvailable();
            } else if (!db && !reportedDown) {
                reportedDown = true;
                emit databaseUnavailable(why);
            }
        }
        if (!job(db.get()) && db)
            db.reset(); // a failed call may have left the connection unusable
    }
    db.reset(); // closed on the thread that opened it
    std::lock_guard lock(m_mutex);
    m_runEnded = true;
    if (m_leftBehind)
        --threadsLeftBehind();
}

DbOpenCheck::DbOpenCheck(const ConnectionSpec &database, QObject *parent)
    : QThread(parent), m_database(database)
{
}

DbOpenCheck::~DbOpenCheck() { wait(); }

void DbOpenCheck::abandon(DbOpenCheck *check)
{
    check->disconnect(check, &DbOpenCheck::done, nullptr, nullptr);
    check->setParent(nullptr);
    {
        std::lock_guard lock(check->m_mutex);
        check->m_abandoned = true;
        if (!check->m_runEnded && check->isRunning())
            ++threadsLeftBehind();
        else
            check->m_runEnded = true; // nothing left to count down
    }
    connect(check, &QThread::finished, check, &QObject::deleteLater);
    if (check->isFinished() || !check->isRunning())
        check->deleteLater();
}

void DbOpenCheck::run()
{
    QString error;
    bool created = false;
    std::unique_ptr<Connection> db = Connection::open(m_database, &error, &created, Connection::OpenMode::Create);
    const QStringList notices = db ? db->notices() : QStringList();
    const bool ok = bool(db);
    db.reset(); // closed on the thread that opened it
    std::lock_guard lock(m_mutex);
    if (m_abandoned) {
        if (!m_runEnded)
            --threadsLeftBehind();
        m_runEnded = true;
        return;
    }
    m_runEnded = true;
    emit done(ok, error, created, notices);
}

} // namespace store
