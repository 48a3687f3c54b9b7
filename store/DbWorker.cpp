#include "store/DbWorker.h"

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
}

} // namespace store
