// A plain socket client for stream tests: it connects, sends, and reads only
// when told to, so that a test can play a browser that stops reading. It
// never blocks: the server runs on the test's own event loop.
#pragma once

#include <QByteArray>
#include <QTest>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace consoletest {

class RawClient {
public:
    // receiveBuffer > 0: a small kernel buffer, set before connecting.
    RawClient(quint16 port, int receiveBuffer = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    }
    ~RawClient() { close(); }
    bool connected() const { return m_connected; }
    void send(const QByteArray &bytes) { (void)!::write(m_fd, bytes.constData(), size_t(bytes.size())); }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    // Reads what is there now; false once the server has closed.
    bool readNow()
    {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n > 0) {
                m_received.append(buf, n);
                continue;
            }
            if (n == 0)
                return false;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
    }
    // Reads while the event loop runs until the bytes hold `needle`.
    bool waitFor(const QByteArray &needle, int msecs = 10000)
    {
        return QTest::qWaitFor([&] {
            readNow();
            return m_received.contains(needle);
        }, msecs);
    }
    bool waitForClose(int msecs = 10000)
    {
        return QTest::qWaitFor([&] { return !readNow(); }, msecs);
    }
    const QByteArray &received() const { return m_received; }

private:
    int m_fd = -1;
    bool m_connected = false;
    QByteArray m_received;
};

} // namespace consoletest
