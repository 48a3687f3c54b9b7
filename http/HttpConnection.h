// One client connection of http::Server: reads a request within the limits,
// answers it, and keeps or closes the connection. Requests that break a limit
// or cannot be parsed get their status and a close; the rest of what the
// client sends is drained briefly (so that it reads the answer instead of a
// reset) and never kept.
#pragma once

#include <QObject>
#include <QTimer>
#include <memory>
#include <mutex>

#include "http/HttpMessage.h"
#include "http/Stream.h"

class QTcpSocket;

namespace http {

class Server;

class Connection : public QObject {
    Q_OBJECT
public:
    Connection(QTcpSocket *socket, const Server &server, QObject *parent);
    ~Connection() override;

    // The streamed answer's side (http::Stream): bounded writes, the end.
    bool streamWrite(const QByteArray &bytes);
    void streamClose();
    qint64 streamUnsent() const;

signals:
    // Once, when the connection is gone; the object deletes itself after.
    void finished();

private:
    enum class State {
        ReadingHead,  // waiting for a whole request line and headers
        ReadingBody,  // the head is in; Content-Length bytes to come
        Answering,    // the request is with its handler; nothing more is read
        Writing,      // an answer is being sent; nothing more is read
        Lingering,    // answered and half-closed; what comes is discarded
        Streaming,    // a streamed answer goes on; what comes is discarded
        Closed,
    };

    void process();
    bool readHead();
    bool readBody();
    void respond();
    void deliver(quint64 serial, const Response &response);
    void startStream(const Response &response);
    void refuse(int status);
    void send(const QByteArray &bytes, bool closing);
    void onBytesWritten();
    void onTimeout();
    void linger();
    void drain();
    void close();

    QTcpSocket *m_socket;
    const Server &m_server;
    const Limits m_limits;
    State m_state = State::ReadingHead;
    QByteArray m_buffer;       // never more than the head or body limit
    Request m_request;
    qint64 m_bodyLength = 0;
    bool m_closeAfterWrite = false;
    qint64 m_drained = 0;
    QTimer m_timer;            // idle/request time, then the linger time
    // The way back for a later answer: whoever holds the Reply finds the
    // connection here while it lives, never after.
    struct Mailbox {
        std::mutex mutex;
        Connection *connection = nullptr;
    };
    std::shared_ptr<Mailbox> m_mailbox;
    quint64 m_serial = 0;      // the request being answered; later answers to earlier ones are dropped
    QByteArray m_routeName;
    std::shared_ptr<Stream> m_stream; // while Streaming
};

} // namespace http
