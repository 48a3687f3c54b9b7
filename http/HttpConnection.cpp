#include "http/HttpConnection.h"

#include <QTcpSocket>
#include <sys/socket.h>

#include "http/HttpServer.h"
#include "http/RequestHead.h"

namespace http {

namespace {

// Qt reads the socket in steps of this much, so its own buffer stays small too.
constexpr qint64 ReadChunkBytes = 4096;

} // namespace

Connection::Connection(QTcpSocket *socket, const Server &server, QObject *parent)
    : QObject(parent), m_socket(socket), m_server(server), m_limits(server.limits())
{
    m_socket->setParent(this);
    m_socket->setReadBufferSize(ReadChunkBytes);
    connect(m_socket, &QTcpSocket::readyRead, this, &Connection::process);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &Connection::onBytesWritten);
    connect(m_socket, &QTcpSocket::disconnected, this, &Connection::close);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &Connection::close);
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &Connection::onTimeout);
    // The time runs from the connection until the whole request is in, not
    // from each byte: a client trickling bytes is closed all the same.
    m_timer.start(m_limits.idleTimeoutMsecs);
    if (m_socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &Connection::process, Qt::QueuedConnection);
    m_mailbox = std::make_shared<Mailbox>();
    m_mailbox->connection = this;
}

Connection::~Connection()
{
    const std::lock_guard lock(m_mailbox->mutex);
    m_mailbox->connection = nullptr;
}

void Connection::process()
{
    if (m_state == State::Lingering) {
        drain();
        return;
    }
    if (m_state == State::Streaming) {
        // Nothing a client sends on a stream means anything: dropped unread.
        char scratch[ReadChunkBytes];
        while (m_socket->read(scratch, sizeof scratch) > 0) {
        }
        return;
    }
    while (m_state == State::ReadingHead || m_state == State::ReadingBody) {
        if (m_state == State::ReadingHead && !readHead())
            return;
        if (m_state == State::ReadingBody && !readBody())
            return;
    }
}

// True when the head was taken (the state moved on); false to wait or when refused.
bool Connection::readHead()
{
    const qint64 room = m_limits.maxHeaderBytes - m_buffer.size();
    if (room > 0 && m_socket->bytesAvailable() > 0)
        m_buffer += m_socket->read(room);
    // Empty lines before a request are ignored (RFC 9112, 2.2).
    while (m_buffer.startsWith('\n') || m_buffer.startsWith("\r\n"))
        m_buffer.remove(0, m_buffer.startsWith('\n') ? 1 : 2);
    const qsizetype end = headEnd(m_buffer);
    if (end < 0) {
        if (m_buffer.size() >= m_limits.maxHeaderBytes)
            refuse(m_buffer.contains('\n') ? 431 : 414);
        return false;
    }
    const HeadResult head = parseHead(m_buffer.left(end));
    m_buffer.remove(0, end);
    if (head.errorStatus != 0) {
        refuse(head.errorStatus);
        return false;
    }
    // Refused before a byte of the body is read.
    Response refusal;
    m_routeName = m_server.routeName(head.request);
    if (m_server.refusesMethod(head.request, &refusal)) {
        m_server.observe(m_routeName, refusal.status);
        send(serialize(refusal, false, true, false), true);
        return false;
    }
    if (head.contentLength > m_limits.maxBodyBytes) {
        refuse(413);
        return false;
    }
    m_request = head.request;
    m_bodyLength = head.contentLength;
    m_state = State::ReadingBody;
    return true;
}

bool Connection::readBody()
{
    const qint64 missing = m_bodyLength - m_buffer.size();
    if (missing > 0 && m_socket->bytesAvailable() > 0)
        m_buffer += m_socket->read(missing);
    if (m_buffer.size() < m_bodyLength)
        return false;
    m_request.body = m_buffer.left(m_bodyLength);
    m_buffer.remove(0, m_bodyLength);
    respond();
    return false;
}

void Connection::respond()
{
    m_state = State::Answering;
    m_timer.start(m_limits.answerTimeoutMsecs);
    const quint64 serial = ++m_serial;
    std::weak_ptr<Mailbox> mailbox = m_mailbox;
    Reply reply = [mailbox, serial](Response response) {
        const std::shared_ptr<Mailbox> box = mailbox.lock();
        if (!box)
            return;
        const std::lock_guard lock(box->mutex);
        if (!box->connection)
            return;
        // Queued even on this thread: a handler that answers at once returns first.
        QMetaObject::invokeMethod(
            box->connection,
            [c = box->connection, serial, response = std::move(response)] { c->deliver(serial, response); },
            Qt::QueuedConnection);
    };
    try {
        m_server.answer(m_request, std::move(reply));
    } catch (...) {
        deliver(serial, m_server.errorResponse(Response{500, {}, {}, {}}));
    }
}

void Connection::deliver(quint64 serial, const Response &response)
{
    if (m_state != State::Answering || serial != m_serial)
        return; // answered already (timed out), or the connection has moved on
    m_server.observe(m_routeName, response.status);
    if (response.stream && m_request.method != "HEAD") {
        startStream(response);
        return;
    }
    const bool keep = m_request.keepAlive();
    send(serialize(response, m_request.method == "HEAD", !keep, keep && m_request.minorVersion == 0),
         !keep);
}

void Connection::startStream(const Response &response)
{
    m_state = State::Streaming;
    m_timer.stop(); // a stream lasts as long as the client wants it
    m_request = Request();
    m_buffer.clear();
    m_socket->write(serializeStreamHead(response));
    m_stream.reset(new Stream(this));
    response.stream(m_stream);
    process(); // what came after the request is not kept
}

bool Connection::streamWrite(const QByteArray &bytes)
{
    if (m_state != State::Streaming)
        return false;
    // A client that leaves more than the bound unread is not keeping up: it
    // is dropped rather than buffered for. What it may hold is thus the bound
    // plus one write, however large that write (a new stream's first state).
    if (m_socket->bytesToWrite() > m_limits.maxStreamBufferBytes) {
        close();
        return false;
    }
    m_socket->write(bytes);
    return true;
}

void Connection::streamClose()
{
    if (m_state != State::Streaming)
        return;
    m_closeAfterWrite = true;
    m_state = State::Writing;
    if (std::shared_ptr<Stream> stream = std::move(m_stream))
        stream->ended();
    if (m_socket->bytesToWrite() == 0)
        linger();
    else
        m_timer.start(m_limits.idleTimeoutMsecs); // the rest goes out, or the client is closed
}

qint64 Connection::streamUnsent() const
{
    return m_state == State::Streaming ? m_socket->bytesToWrite() : 0;
}

void Connection::refuse(int status)
{
    m_server.observe(m_routeName, status);
    send(serialize(m_server.errorResponse(Response{status, {}, {}, {}}), false, true, false), true);
}

void Connection::send(const QByteArray &bytes, bool closing)
{
    m_state = State::Writing;
    m_closeAfterWrite = closing;
    m_request = Request();
    m_socket->write(bytes);
}

void Connection::onBytesWritten()
{
    if (m_state != State::Writing || m_socket->bytesToWrite() > 0)
        return;
    if (m_closeAfterWrite) {
        linger();
        return;
    }
    // Kept alive: the next request has the whole idle time again, and may be
    // in the buffer already (pipelined).
    m_state = State::ReadingHead;
    m_routeName.clear();
    m_timer.start(m_limits.idleTimeoutMsecs);
    process();
}

void Connection::onTimeout()
{
    if (m_state == State::Answering) {
        // The handler's work is stuck (a store that does not answer): the
        // client hears so rather than waiting for ever.
        Response late = m_server.errorResponse(Response{503, {}, {}, {{"Retry-After", "5"}}});
        ++m_serial;
        m_server.observe(m_routeName, 503);
        send(serialize(late, false, true, false), true);
        m_timer.start(m_limits.idleTimeoutMsecs);
        return;
    }
    if (m_state == State::ReadingHead && m_buffer.isEmpty() && m_socket->bytesAvailable() == 0) {
        close(); // idle between requests
    } else if (m_state == State::ReadingHead || m_state == State::ReadingBody) {
        refuse(408);
        m_timer.start(m_limits.idleTimeoutMsecs); // for the answer to go out
    } else {
        close(); // an answer the client does not read, or the linger time is over
    }
}

// Half-close after the answer: the client reads it and the end of the stream,
// rather than a reset for the bytes it sent that were never read.
void Connection::linger()
{
    m_state = State::Lingering;
    m_buffer.clear();
    if (m_server.usesTls()) {
        // Under TLS the end is the session's own close notice.
        m_socket->disconnectFromHost();
    } else if (m_socket->socketDescriptor() >= 0) {
        ::shutdown(int(m_socket->socketDescriptor()), SHUT_WR);
    }
    m_timer.start(m_limits.lingerMsecs);
    drain();
}

void Connection::drain()
{
    char scratch[ReadChunkBytes];
    for (;;) {
        const qint64 n = m_socket->read(scratch, sizeof scratch);
        if (n <= 0)
            break;
        m_drained += n;
        if (m_drained > m_limits.lingerBytes) {
            close();
            return;
        }
    }
}

void Connection::close()
{
    if (m_state == State::Closed)
        return;
    m_state = State::Closed;
    m_timer.stop();
    m_buffer.clear();
    m_socket->disconnect(this);
    m_socket->abort();
    if (std::shared_ptr<Stream> stream = std::move(m_stream))
        stream->ended();
    emit finished();
    deleteLater();
}

} // namespace http
