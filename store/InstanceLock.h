// One program instance per program directory: an advisory lock on
// Spool.lock there. Two instances on one directory would fetch and send the
// same queue, and share one journal. The lock belongs to the open file, so it
// goes with the process however it ends (kill -9 included): nothing is left
// to clean up, and a stale lock file is harmless.
#pragma once

#include <QString>
#include <memory>

namespace store {

class InstanceLock {
public:
    // The lock, or null: then *holderInfo says who holds it ("pid 1234,
    // since 2024-05-01 10:00:00") or why the lock file cannot be used.
    static std::unique_ptr<InstanceLock> tryLock(const QString &programDir, QString *holderInfo);
    ~InstanceLock(); // releases the lock

    static QString fileName() { return QStringLiteral("Spool.lock"); }

    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

private:
    explicit InstanceLock(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

} // namespace store
