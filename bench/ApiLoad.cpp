/*
 * Generates HTTP load against a local port and takes in webhook posts, so that both can be
 * measured. The senders block with one request outstanding per connection: sendAll works through a
 * count on the calling thread, while PacedClients runs a connection per thread until stop(), each
 * thread merging its own tally under the mutex as it ends. WebhookReceiver serves its sockets from
 * its own thread's event loop, and its totals can be read from other threads meanwhile.
 */
#include "bench/ApiLoad.h"

#include <QHash>
#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>
#include <chrono>

namespace bench {

namespace {

qint64 monotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One kept-alive connection; answers are read by their Content-Length.
class Connection {
public:
    bool open(quint16 port)
    {
        m_socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        return m_socket.waitForConnected(5000);
    }
    // Sends the request and waits for its whole answer; false when the
    // connection failed or the answer did not come within 30 s.
    bool exchange(const QByteArray &request, RequestTally &tally)
    {
        // Taken before the write, so the latency spans sending, the server's work and reading the
        // whole answer.
        const qint64 sent = monotonicNs();
        m_socket.write(request);
        for (;;) {
            const qsizetype end = m_buffer.indexOf("\r\n\r\n");
            if (end >= 0) {
                const qsizetype at = m_buffer.indexOf("Content-Length: ");
                // The header name with its colon and space is 16 characters: found at 40, the
                // value starts at 56, and a '\r' at 58 leaves two digits. Without the header the
                // body counts as empty.
                const qsizetype length =
                    at < 0 ? 0 : m_buffer.mid(at + 16, m_buffer.indexOf('\r', at) - at - 16).toLongLong();
                // With the blank line at 100 and a length of 25, the answer is whole at 129 bytes;
                // until then the loop reads on.
                if (m_buffer.size() >= end + 4 + length) {
                    if (m_buffer.startsWith("HTTP/1.1 202"))
                        ++tally.accepted;
                    else
                        ++tally.refused;
                    tally.latencyUs.push_back((monotonicNs() - sent) / 1000);
                    m_buffer.remove(0, end + 4 + length);
                    return true;
                }
            }
            if (!m_socket.waitForReadyRead(30000))
                return false;
            m_buffer += m_socket.readAll();
        }
    }

private:
    QTcpSocket m_socket;
    QByteArray m_buffer;
};

} // namespace

QByteArray apiPost(const QByteArray &path, const QByteArray &body)
{
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + QByteArray(kApiToken)
           + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n"
           + body;
}

QByteArray singleMessageBody()
{
    return R"({"to":"13800138000","text":"bench"})";
}

QByteArray batchBody(int messages)
{
    QByteArray body = R"({"messages":[)";
    for (int i = 0; i < messages; ++i)
        body += (i ? "," : "") + singleMessageBody();
    return body + "]}";
}

void RequestTally::add(const RequestTally &other)
{
    accepted += other.accepted;
    refused += other.refused;
    latencyUs.insert(latencyUs.end(), other.latencyUs.begin(), other.latencyUs.end());
}

qint64 RequestTally::percentileUs(double p) const
{
    if (latencyUs.empty())
        return 0;
    std::vector<qint64> sorted = latencyUs;
    std::sort(sorted.begin(), sorted.end());
    // Of 4 samples, p = 50 gives index 2, the third smallest; p = 100 would give 4, one past the
    // end, and is held to 3.
    const auto at = std::min(sorted.size() - 1, std::size_t(p / 100.0 * double(sorted.size())));
    return sorted[at];
}

RequestTally sendAll(quint16 port, const QByteArray &request, int count)
{
    RequestTally tally;
    Connection c;
    if (!c.open(port))
        return tally;
    // Stops at the first failed exchange, which is counted neither as accepted nor as refused, so
    // the tally may total less than count.
    for (int i = 0; i < count && c.exchange(request, tally); ++i) {
    }
    return tally;
}

// --- PacedClients

PacedClients::PacedClients(quint16 port, QByteArray request, int clients, double perSecond)
    : m_port(port), m_request(std::move(request)), m_clients(std::max(1, clients)), m_perSecond(perSecond)
{
}

PacedClients::~PacedClients()
{
    stop();
}

void PacedClients::start()
{
    // Set before the threads exist, because each works out its first turn from it.
    m_startNs = monotonicNs();
    for (int i = 0; i < m_clients; ++i)
        m_threads.emplace_back([this, i] { client(i); });
}

RequestTally PacedClients::stop()
{
    // Clients look at this between requests, so the joins below may wait for an answer still on
    // its way.
    m_stop = true;
    for (std::thread &t : m_threads)
        t.join();
    // A repeated call, such as the destructor's after an explicit stop(), finds no threads and
    // keeps the first end time.
    if (!m_threads.empty())
        m_stopNs = monotonicNs();
    m_threads.clear();
    const std::lock_guard lock(m_mutex);
    return m_tally;
}

double PacedClients::seconds() const
{
    return m_stopNs > m_startNs ? (m_stopNs - m_startNs) / 1e9 : 0;
}

void PacedClients::client(int index)
{
    RequestTally tally;
    Connection c;
    if (c.open(m_port)) {
        // Each client's turns are spread evenly and shifted by its index, so
        // that the clients together send at an even pace.
        const qint64 intervalNs = m_perSecond > 0 ? qint64(1e9 * m_clients / m_perSecond) : 0;
        // With 4 clients at 200 per second, each has a turn every 20 ms, and their first turns
        // fall at 0, 5, 10 and 15 ms. A rate of 0 gives no interval, and each client sends as soon
        // as it is answered.
        qint64 due = m_startNs + intervalNs * index / m_clients;
        while (!m_stop) {
            if (intervalNs > 0) {
                const qint64 wait = due - monotonicNs();
                if (wait > 0) {
                    // Sleeps 20 ms at most before looking at m_stop again, however far off the
                    // turn is.
                    std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<qint64>(wait, 20000000)));
                    continue;
                }
                // Counted from the planned time, not from now: a client held up by a slow answer
                // sends its missed turns back to back until it has caught up.
                due += intervalNs;
            }
            if (!c.exchange(m_request, tally))
                break;
        }
    }
    const std::lock_guard lock(m_mutex);
    m_tally.add(tally);
}

// --- WebhookReceiver

quint16 WebhookReceiver::listen()
{
    start();
    // The port turns nonzero once run() is listening. The wait lasts about 5 s at most and ends
    // early if the thread has stopped; 0 then tells the caller it failed.
    for (int i = 0; i < 1000 && port == 0 && isRunning(); ++i)
        QThread::msleep(5);
    return port;
}

void WebhookReceiver::finish()
{
    quit();
    wait();
}

qint64 WebhookReceiver::distinctEvents() const
{
    const std::lock_guard lock(m_mutex);
    // An event posted twice adds two to events but one here.
    return m_ids.size();
}

void WebhookReceiver::count(const QByteArray &body)
{
    static const QByteArray key = "\"event_id\":\"";
    qint64 n = 0;
    const std::lock_guard lock(m_mutex);
    // The key is matched byte for byte, so a body with a space after the colon would count no
    // events.
    for (qsizetype at = body.indexOf(key); at >= 0; at = body.indexOf(key, at + key.size())) {
        const qsizetype from = at + key.size();
        m_ids.insert(body.mid(from, body.indexOf('"', from) - from).toLongLong());
        ++n;
    }
    events += n;
    ++requests;
}

void WebhookReceiver::run()
{
    // Before the server: its sockets say they are disconnected as it deletes them.
    QHash<QTcpSocket *, QByteArray> buffers;
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket *s = server.nextPendingConnection()) {
            QObject::connect(s, &QTcpSocket::disconnected, s, [&, s] {
                buffers.remove(s);
                s->deleteLater();
            });
            QObject::connect(s, &QTcpSocket::readyRead, [&, s] {
                QByteArray &b = buffers[s];
                b += s->readAll();
                // One read may hold several requests or part of one: whole ones are answered in
                // turn, and the rest stays buffered for the next readyRead.
                for (;;) {
                    const qsizetype end = b.indexOf("\r\n\r\n");
                    if (end < 0)
                        return;
                    // Lowercasing keeps the positions, so an offset found in the copy also holds
                    // in b.
                    const qsizetype at = b.left(end).toLower().indexOf("content-length: ");
                    const qsizetype length = at < 0 ? 0 : b.mid(at + 16, b.indexOf('\r', at) - at - 16).toLongLong();
                    if (b.size() < end + 4 + length)
                        return;
                    count(b.mid(end + 4, length));
                    b.remove(0, end + 4 + length);
                    // Written after count(), so a request is already in the totals when its sender
                    // sees the answer.
                    s->write("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
                }
            });
        }
    });
    // Published only once the connection handler is in place, since listen() takes a nonzero port
    // as ready.
    port = server.serverPort();
    exec();
}

} // namespace bench
