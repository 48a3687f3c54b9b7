// Databases that hold phone numbers and message texts (the SQLite store, the
// journal) are readable by their owner only, whatever the umask: such a file
// is made here with mode 0600 before SQLite opens it.
// SQLite gives its -wal and -shm files the mode of the database file, so
// creating the database file this way covers them too.
#pragma once

#include <QFile>
#include <QString>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace store {

// Creates an empty file with mode 0600 when there is none; an existing file is
// left as it is. False with the reason in *error when it cannot be made.
inline bool ensurePrivateFile(const QString &path, QString *error = nullptr)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            return true;
        if (error)
            *error = QStringLiteral("cannot create %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    ::close(fd);
    return true;
}

} // namespace store
