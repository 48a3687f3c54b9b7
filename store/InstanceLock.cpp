#include "store/InstanceLock.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace store {

std::unique_ptr<InstanceLock> InstanceLock::tryLock(const QString &programDir, QString *holderInfo)
{
    const QString path = QDir(programDir).filePath(fileName());
    const QByteArray native = QFile::encodeName(path);
    // flock, not fcntl: an fcntl lock is dropped when any descriptor of the
    // file in this process is closed, a flock only with its own descriptor.
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (holderInfo)
            *holderInfo = QStringLiteral("cannot open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return nullptr;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int why = errno;
        if (holderInfo) {
            if (why == EWOULDBLOCK) {
                char buf[256] = {};
                const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
                const QString who = QString::fromUtf8(buf, n > 0 ? int(n) : 0).trimmed();
                *holderInfo = who.isEmpty() ? QStringLiteral("another process") : who;
            } else {
                *holderInfo = QStringLiteral("cannot lock %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(why)));
            }
        }
        ::close(fd);
        return nullptr;
    }
    // Who holds it, for the refusal line of a second instance.
    const QByteArray who = QStringLiteral("pid %1, since %2\n")
                               .arg(::getpid())
                               .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")))
                               .toUtf8();
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, who.constData(), size_t(who.size()), 0) != who.size()) {
        // The lock holds all the same; only the description is missing.
    }
    return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

InstanceLock::~InstanceLock()
{
    if (m_fd >= 0)
        ::close(m_fd); // releases the flock
}

} // namespace store
