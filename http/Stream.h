// The writing end of a streamed answer (Server-Sent Events): the handler that
// answered with Response::stream gets one and writes to it for as long as the
// client stays. It belongs to the server's thread and is used there only.
//
// A client that does not read must not make the server hold its data without
// end: what is left unsent is bounded (Limits::maxStreamBufferBytes plus one
// write), and a write while more than the bound is unsent drops the client
// instead of waiting for it.
#pragma once

#include <QByteArray>
#include <QPointer>
#include <functional>

namespace http {

class Connection;

class Stream {
public:
    // False when the client is gone or was just dropped for not reading.
    bool write(const QByteArray &bytes);
    bool isOpen() const { return m_open; }
    // Ends the answer and the connection.
    void close();
    // Called once when the stream ends, whichever side ended it.
    void setClosedHandler(std::function<void()> handler) { m_onClosed = std::move(handler); }
    // Bytes handed over and not yet taken by the client's socket.
    qint64 unsentBytes() const;

private:
    friend class Connection;
    explicit Stream(Connection *connection);
    void ended();

    QPointer<Connection> m_connection;
    std::function<void()> m_onClosed;
    bool m_open = true;
};

} // namespace http
