#include "app/HeadlessOutput.h"

#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

HeadlessOutput::HeadlessOutput(int fd, QObject *parent) : QObject(parent), m_fd(fd)
{
    struct stat st = {};
    if (::fstat(fd, &st) != 0) {
        m_closed = true;
        return;
    }
    // Only what can fill up and stay full: a terminal or a file does not, and
    // a terminal's flags are shared with the shell that started us.
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0)
            ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        m_writable = new QSocketNotifier(qintptr(fd), QSocketNotifier::Write, this);
        m_writable->setEnabled(false);
        connect(m_writable, &QSocketNotifier::activated, this, &HeadlessOutput::flush);
    }
}

HeadlessOutput::~HeadlessOutput()
{
    writePending();
}

void HeadlessOutput::writePending()
{
    if (!m_closed)
        flush();
}

void HeadlessOutput::writeLine(const QByteArray &line)
{
    if (m_closed)
        return;
    if (m_pending.size() + line.size() > MaxPendingBytes) {
        ++m_dropped;
        ++m_droppedTotal;
        return;
    }
    m_pending += line;
    if (m_waitingForRoom)
        return; // the notifier writes it when there is room
    if (m_pending.size() >= GatherBytes) {
        flush();
        return;
    }
    if (!m_flushPosted) {
        m_flushPosted = true;
        QTimer::singleShot(0, this, &HeadlessOutput::flushGathered);
    }
}

void HeadlessOutput::flushGathered()
{
    m_flushPosted = false;
    if (!m_closed && !m_waitingForRoom)
        flush();
}

void HeadlessOutput::flush()
{
    while (!m_pending.isEmpty()) {
        const ssize_t n = ::write(m_fd, m_pending.constData(), size_t(m_pending.size()));
        if (n > 0) {
            m_pending.remove(0, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && m_writable) {
            m_waitingForRoom = true;
            m_writable->setEnabled(true); // on again when there is room
            return;
        }
        // EPIPE (with SIGPIPE ignored) or any other failure: nobody reads.
        m_closed = true;
        m_pending.clear();
        if (m_writable)
            m_writable->setEnabled(false);
        return;
    }
    m_waitingForRoom = false;
    if (m_writable)
        m_writable->setEnabled(false);
    if (m_dropped > 0) {
        const QByteArray note = "[" + QByteArray::number(m_dropped)
                                + " lines not shown: standard output was full]\n";
        m_dropped = 0;
        m_pending = note;
        flush();
    }
}
