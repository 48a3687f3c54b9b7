// The metrics endpoint's HTTP limits, with real TCP clients: what a bad or
// oversized request gets and that its connection is closed; when a good one
// keeps or closes its connection; idle connections closed; connections beyond
// the cap refused at once while the held ones go on being served.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <memory>

#include "app/MetricsServer.h"

namespace {

// A raw client: what it sends is what the server gets, byte for byte.
struct Client {
    QTcpSocket socket;
    // Everything the server sent over the connection's whole life. It is never trimmed, so
    // answers() parses it from the start each time and its counts are cumulative.
    QByteArray received;
    // Set on a normal disconnect as well as on a socket error, and never reset. A test may
    // therefore check it long after the event.
    bool closed = false;
    qint64 written = 0; // handed to the kernel

    // The handlers are connected before the dial so that no early byte or close is missed. They
    // capture `this`, so a Client must stay at one address. A failed connect is only an EXPECT,
    // because gtest's ASSERT macros return from the function and cannot be used in a constructor.
    explicit Client(quint16 port)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
        QObject::connect(&socket, &QTcpSocket::disconnected, [this] { closed = true; });
        QObject::connect(&socket, &QTcpSocket::bytesWritten, [this](qint64 n) { written += n; });
        // Qt reports a close by the peer as an error too. The buffer is read once more here so
        // that an answer arriving together with the close still counts.
        QObject::connect(&socket, &QTcpSocket::errorOccurred, [this] {
            received += socket.readAll();
            closed = true;
        });
        socket.connectToHost(QHostAddress::LocalHost, port);
        EXPECT_TRUE(socket.waitForConnected(5000));
    }
    // Only queues the bytes; they go out while one of the wait methods runs the event loop.
    void send(const QByteArray &bytes) { socket.write(bytes); }
    bool waitClosed(int msecs = 10000)
    {
        return QTest::qWaitFor([&] { return closed; }, msecs);
    }
    // Until `count` whole answers (heads and Content-Length bodies) are in.
    bool waitAnswers(int count, int msecs = 10000)
    {
        return QTest::qWaitFor([&] { return answers().size() >= count; }, msecs);
    }
    // Splits `received` into whole answers and leaves out an unfinished last one. With
    // "Content-Length: 3" and the body "ok\n", an answer ends 3 bytes after its blank line and the
    // next search starts there. An answer to HEAD announces a body that never comes, so it does
    // not count as whole here.
    QList<QByteArray> answers() const
    {
        QList<QByteArray> out;
        qsizetype at = 0;
        for (;;) {
            const qsizetype end = received.indexOf("\r\n\r\n", at);
            if (end < 0)
                return out;
            // The head keeps its closing blank line, so the search below finds a line end even
            // when Content-Length is the last header.
            const QByteArray head = received.mid(at, end + 4 - at);
            qsizetype length = 0;
            // The match is case-sensitive, and the 16 below is the length of this text. Without
            // the header the body counts as empty.
            const qsizetype cl = head.indexOf("Content-Length: ");
            if (cl >= 0)
                length = head.mid(cl + 16, head.indexOf("\r\n", cl) - cl - 16).toLongLong();
            if (received.size() < end + 4 + length)
                return out;
            out << received.mid(at, end + 4 + length - at);
            at = end + 4 + length;
        }
    }
};

QByteArray statusLine(const QByteArray &answer)
{
    return answer.left(answer.indexOf("\r\n"));
}

// Each test gets a server of its own. It is not started in SetUp because some tests need other
// limits, so a test calls start() before it creates a Client.
class MetricsHttp : public ::testing::Test {
protected:
    std::unique_ptr<MetricsServer> server;
    quint16 port = 0;

    void start(const http::Limits &limits = MetricsServer::DefaultLimits)
    {
        server = std::make_unique<MetricsServer>(limits);
        QString error;
        // Port 0 lets the system pick a free port, so tests running side by side do not collide.
        // The call returns the port really used, and 0 is taken as failure.
        port = server->listen(QHostAddress::LocalHost, 0, &error);
        ASSERT_NE(port, 0) << error.toStdString();
        MetricsSnapshot s;
        s.links = {LinkFigures{LinkLoggedIn, 1, 0}};
        s.healthy = true;
        server->publish(s);
    }
};

} // namespace

TEST_F(MetricsHttp, BadRequestsGetTheirStatusAndAClose)
{
    start();
    QByteArray manyHeaders = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
    // Each line is only 30 to 32 bytes, but together with the rest they make a head of 9524 bytes.
    // It is the sum that passes the limit here, not one long line.
    for (int i = 0; i < 300; ++i)
        manyHeaders += "X-Filler-" + QByteArray::number(i) + ": 0123456789abcdef\r\n";
    manyHeaders += "\r\n";
    // The expected statuses also fix the order of the checks: a length of 1000000000 gives 413 on
    // a GET, but 405 on a PUT, whose method is refused first.
    const struct {
        const char *name;
        QByteArray request;
        QByteArray status;
        QByteArray header; // one header the answer must hold, if any
    } cases[] = {
        {"one header line beyond the head limit",
         "GET /metrics HTTP/1.1\r\nX-Big: " + QByteArray(9000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large", {}},
        {"many headers beyond the head limit", manyHeaders, "HTTP/1.1 431 Request Header Fields Too Large", {}},
        {"request line beyond the head limit",
         "GET /" + QByteArray(9000, 'm') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414 URI Too Long", {}},
        {"a body larger than the limit",
         "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large", {}},
        {"POST", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
         "HTTP/1.1 405 Method Not Allowed", "Allow: GET, HEAD\r\n"},
        {"PUT with a large body, refused before it", "PUT /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed", "Allow: GET, HEAD\r\n"},
        {"DELETE", "DELETE /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
         "Allow: GET, HEAD\r\n"},
        {"garbage request line", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request", {}},
        {"binary request line", QByteArray("\x16\x03\x01\x02\x00\x01\x00\n\n", 11), "HTTP/1.1 400 Bad Request", {}},
        {"target not a path", "GET metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", {}},
        {"header without a colon", "GET /metrics HTTP/1.1\r\nHost x\r\n\r\n", "HTTP/1.1 400 Bad Request", {}},
        {"Content-Length not a number", "GET /metrics HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
         "HTTP/1.1 400 Bad Request", {}},
        {"unknown HTTP version", "GET /metrics HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported", {}},
        {"chunked body", "GET /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 501 Not Implemented", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port);
        client.send(c.request);
        // Waiting for the close first makes the count below final: leftover bytes, such as the
        // "hello" after the POST, must not have drawn a second answer.
        ASSERT_TRUE(client.waitClosed()) << client.received.constData();
        ASSERT_EQ(client.answers().size(), 1) << client.received.constData();
        const QByteArray answer = client.answers().first();
        EXPECT_EQ(statusLine(answer), c.status);
        EXPECT_TRUE(answer.contains("\r\nConnection: close\r\n")) << answer.constData();
        if (!c.header.isEmpty()) {
            EXPECT_TRUE(answer.contains("\r\n" + c.header)) << answer.constData();
        }
    }
}

TEST_F(MetricsHttp, GoodAnswersAreUnchanged)
{
    start();
    Client client(port);
    client.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(client.waitAnswers(1));
    // Compared byte for byte, so an added header, for instance a Connection line on a kept
    // connection, fails here.
    EXPECT_EQ(client.answers().first(),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n\r\nok\n");
    client.send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(client.waitAnswers(2));
    EXPECT_EQ(statusLine(client.answers()[1]), "HTTP/1.1 404 Not Found");

    // HEAD: GET's head, Content-Length included, and no body.
    Client headOnly(port);
    headOnly.send("HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    // waitAnswers() would time out here, since the announced body never follows; the end of the
    // head is awaited instead.
    ASSERT_TRUE(QTest::qWaitFor([&] { return headOnly.received.endsWith("\r\n\r\n"); }, 10000));
    EXPECT_EQ(headOnly.received, "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                                 "Content-Length: "
                                     + QByteArray::number(server->metricsText().size()) + "\r\n\r\n");
    EXPECT_FALSE(headOnly.closed);
    EXPECT_FALSE(client.closed);
}

TEST_F(MetricsHttp, WhenAConnectionEndsAfterTheAnswer)
{
    start();
    // Without a Connection header, HTTP/1.1 keeps the connection and HTTP/1.0 closes it; the
    // header overrides either. In a list such as "Keep-Alive, Close", close wins, whatever its
    // case.
    const struct {
        const char *name;
        QByteArray request;
        bool closes;
    } cases[] = {
        {"HTTP/1.0", "GET /healthz HTTP/1.0\r\n\r\n", true},
        {"HTTP/1.1 Connection: close", "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true},
        {"HTTP/1.1 Connection: Keep-Alive, Close", "GET /healthz HTTP/1.1\r\nConnection: Keep-Alive, Close\r\n\r\n",
         true},
        {"HTTP/1.1", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", false},
        {"HTTP/1.0 keep-alive", "GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port);
        client.send(c.request);
        if (c.closes) {
            ASSERT_TRUE(client.waitClosed()) << client.received.constData();
            ASSERT_EQ(client.answers().size(), 1);
            EXPECT_TRUE(client.answers().first().endsWith("Connection: close\r\n\r\nok\n"));
        } else {
            // Kept: a second request on the same connection is answered too.
            ASSERT_TRUE(client.waitAnswers(1)) << client.received.constData();
            client.send(c.request);
            ASSERT_TRUE(client.waitAnswers(2)) << client.received.constData();
            EXPECT_TRUE(client.answers()[1].endsWith("\r\n\r\nok\n"));
            EXPECT_FALSE(client.closed);
        }
    }

    // Two requests sent together are answered in order.
    Client pipelined(port);
    // The second path is unknown on purpose: its 404 tells the two answers apart and so shows
    // their order.
    pipelined.send("GET /healthz HTTP/1.1\r\n\r\nGET /nothing HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(pipelined.waitAnswers(2));
    EXPECT_EQ(statusLine(pipelined.answers()[0]), "HTTP/1.1 200 OK");
    EXPECT_EQ(statusLine(pipelined.answers()[1]), "HTTP/1.1 404 Not Found");
}

TEST_F(MetricsHttp, IdleAndSlowConnectionsAreClosed)
{
    http::Limits limits = MetricsServer::DefaultLimits;
    limits.idleTimeoutMsecs = 300;
    start(limits);

    Client idle(port);
    ASSERT_TRUE(idle.waitClosed());
    // A client that sent nothing is closed without a word, unlike the half-sent request below,
    // which gets a 408.
    EXPECT_TRUE(idle.received.isEmpty());

    // Idle after an answer.
    Client served(port);
    served.send("GET /healthz HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(served.waitAnswers(1));
    ASSERT_TRUE(served.waitClosed());

    // A request trickled a byte at a time never gets longer than the time.
    Client slow(port);
    // The blank line is missing, so the request stays incomplete even when all 32 bytes are out.
    // At one byte every 50 ms that takes 1.6 s, far beyond the 300 ms allowed.
    const QByteArray request = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
    int sent = 0;
    // Declared after the client, the text and the counter its handler refers to, so it is
    // destroyed before them.
    QTimer trickle;
    QObject::connect(&trickle, &QTimer::timeout, [&] {
        if (sent < request.size())
            slow.send(request.mid(sent++, 1));
    });
    trickle.start(50);
    ASSERT_TRUE(slow.waitClosed());
    EXPECT_EQ(statusLine(slow.received), "HTTP/1.1 408 Request Timeout");
}

TEST_F(MetricsHttp, ConnectionsBeyondTheCapAreRefusedAtOnce)
{
    http::Limits limits = MetricsServer::DefaultLimits;
    limits.maxConnections = 3;
    start(limits);

    // Held by pointer because a Client cannot move: its socket's handlers keep its address.
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<Client>(port));
        held.back()->send("GET /healthz HTTP/1.1\r\n\r\n");
        // An answer proves that the server has taken this connection, so all three places are
        // filled before the next clients dial.
        ASSERT_TRUE(held.back()->waitAnswers(1));
    }
    for (int i = 0; i < 2; ++i) {
        Client refused(port);
        // This client sends no request; the refusal comes on connecting alone.
        ASSERT_TRUE(refused.waitClosed());
        EXPECT_EQ(refused.received,
                  "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    // The held ones are still served.
    for (auto &c : held) {
        c->send("GET /healthz HTTP/1.1\r\n\r\n");
        // Two, because the answer from the filling loop above is still counted.
        ASSERT_TRUE(c->waitAnswers(2));
        EXPECT_FALSE(c->closed);
    }
    // One gone: room for another.
    held.front()->socket.disconnectFromHost();
    held.erase(held.begin());
    // The server may notice the departure a little later, so new clients are tried until one is
    // served. A 503 is a whole answer as well and ends waitAnswers() quickly; the status check
    // then leads to another try.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        Client next(port);
        next.send("GET /healthz HTTP/1.1\r\n\r\n");
        return next.waitAnswers(1, 2000) && statusLine(next.answers().first()) == "HTTP/1.1 200 OK";
    }, 10000));
}

// 10 MB of head: the server answers after the limit and closes; the client
// never gets to send most of it.
TEST_F(MetricsHttp, AnEndlessHeadIsCutOffAtTheLimit)
{
    start();
    Client client(port);
    const qint64 total = 10 * 1024 * 1024;
    // The header line never ends, so the server can only stop at its limit, not at a complete
    // head.
    client.send("GET /metrics HTTP/1.1\r\nX-Endless: " + QByteArray(total, 'x'));
    ASSERT_TRUE(client.waitClosed(20000));
    // Bytes handed to the kernel may sit in socket buffers without being read by the server, so
    // the bound is a generous half, 5 MiB, rather than the head limit.
    EXPECT_LT(client.written, total / 2) << "the server read most of it";
    // Closing a connection with unread input can make TCP reset it and discard the answer on its
    // way, so receiving nothing is accepted too.
    EXPECT_TRUE(client.received.isEmpty() || statusLine(client.received) == "HTTP/1.1 431 Request Header Fields Too Large")
        << client.received.left(200).constData();
}
