// A raw HTTP/1.1 client for the API tests: one kept-alive connection (plain
// or TLS), requests written byte for byte, answers read by Content-Length.
// It blocks the test's thread only; the API answers from threads of its own.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslSocket>
#include <QTcpSocket>
#include <gtest/gtest.h>
#include <memory>

namespace apitest {

// A default Answer, with status 0, stands for no answer at all.
struct Answer {
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers; // names in lower case
    QByteArray body;
    QByteArray header(const QByteArray &name) const
    {
        // Names are compared exactly, so ask in lower case. The first of several equal headers
        // wins; a missing one gives an empty value.
        for (const auto &[k, v] : headers)
            if (k == name)
                return v;
        return {};
    }
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

// Connects at the first request and again whenever the connection is gone. One request at a time:
// bytes beyond an answer's length are dropped, so pipelined answers would be lost.
class HttpClient {
public:
    explicit HttpClient(quint16 port, bool tls = false) : m_port(port), m_tls(tls) {}

    Answer request(const QByteArray &method, const QByteArray &path, const QByteArray &body = {},
                   const QByteArray &token = "test-token-0123456789", const QByteArray &extraHeaders = {})
    {
        QByteArray head = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        // An empty token leaves the header out, for requests without authorization.
        if (!token.isEmpty())
            head += "Authorization: Bearer " + token + "\r\n";
        // A POST states its length even when the body is empty, as Content-Length: 0.
        if (!body.isEmpty() || method == "POST")
            head += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
        // extraHeaders go in as they are, so each must end in \r\n; the blank line is added here.
        return raw(head + extraHeaders + "\r\n" + body);
    }

    // Any bytes; the answer to them.
    Answer raw(const QByteArray &bytes)
    {
        if (!connected())
            return {};
        m_socket->write(bytes);
        return readAnswer();
    }

    bool connected()
    {
        if (m_socket && m_socket->state() == QAbstractSocket::ConnectedState)
            return true;
        if (m_tls) {
            auto *ssl = new QSslSocket;
            // Accepts any server certificate, a self-signed one included.
            ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
            // m_socket owns the socket from here on; ssl is kept for the calls only QSslSocket
            // has.
            m_socket.reset(ssl);
            ssl->connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_port);
            if (!ssl->waitForEncrypted(10000)) {
                ADD_FAILURE() << "no TLS session: " << ssl->errorString().toStdString();
                return false;
            }
        } else {
            m_socket = std::make_unique<QTcpSocket>();
            m_socket->connectToHost(QStringLiteral("127.0.0.1"), m_port);
            if (!m_socket->waitForConnected(10000)) {
                ADD_FAILURE() << "cannot connect to port " << m_port;
                return false;
            }
        }
        return true;
    }

private:
    Answer readAnswer()
    {
        QByteArray buf;
        QElapsedTimer clock;
        clock.start();
        qsizetype end = -1;
        while ((end = buf.indexOf("\r\n\r\n")) < 0) {
            // The clock limits the whole answer, so a server sending a few bytes at a time can't
            // keep the loop going.
            if (clock.elapsed() > 30000 || !waitForBytes()) {
                ADD_FAILURE() << "no whole answer head; got: " << buf.toStdString();
                return {};
            }
            buf += m_socket->readAll();
        }
        Answer a;
        // Splitting at \n leaves a \r on each line, which trimmed() removes below. From "HTTP/1.1
        // 200 OK" the second word gives 200; a malformed line gives 0.
        const QList<QByteArray> lines = buf.left(end).split('\n');
        a.status = lines.value(0).split(' ').value(1).toInt();
        qsizetype length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            // Only the first colon separates, so a value may contain colons.
            const qsizetype colon = line.indexOf(':');
            const QByteArray name = line.left(colon).toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            a.headers.append({name, value});
            if (name == "content-length")
                length = value.toLongLong();
        }
        // The reads may have brought part of the body along with the head; it starts after the
        // four bytes of the blank line.
        QByteArray rest = buf.mid(end + 4);
        // Without a Content-Length the length is 0 and the body stays empty.
        while (rest.size() < length) {
            if (clock.elapsed() > 30000 || !waitForBytes()) {
                ADD_FAILURE() << "answer body cut short";
                break;
            }
            rest += m_socket->readAll();
        }
        a.body = rest.left(length);
        // The server is closing, so the socket is dropped now and the next request opens a new
        // one.
        if (a.header("connection") == "close")
            m_socket.reset();
        return a;
    }

    bool waitForBytes()
    {
        // waitForReadyRead waits for new data only; bytes already buffered would otherwise be
        // waited past.
        if (m_socket->bytesAvailable() > 0)
            return true;
        return m_socket->waitForReadyRead(30000);
    }

    quint16 m_port;
    bool m_tls;
    std::unique_ptr<QTcpSocket> m_socket;
};

} // namespace apitest
