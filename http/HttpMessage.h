// The few HTTP/1.1 pieces the server needs: its limits, a parsed request, an
// answer, and the answer's bytes. No sockets here.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <functional>
#include <memory>

namespace http {

// Everything a client can make the server hold or keep open is bounded here.
struct Limits {
    int maxHeaderBytes = 8 * 1024;   // request line and headers together
    qint64 maxBodyBytes = 0;         // a larger Content-Length is refused (413)
    int idleTimeoutMsecs = 5000;     // a whole request must come within this
    int maxConnections = 32;         // more are refused at once (503)
    int lingerMsecs = 1000;          // after a refusal: how long the rest is drained
    int lingerBytes = 64 * 1024;     // ... and how much of it, before a hard close
    // An answer that a handler gives later (Server::routeAsync) must come
    // within this, or the client gets 503 and a close.
    int answerTimeoutMsecs = 30000;
    // A streamed answer (Response::stream): what a client that does not read
    // may leave unsent with us; a write while more is unsent drops the client.
    qint64 maxStreamBufferBytes = 256 * 1024;
};

using Headers = QList<QPair<QByteArray, QByteArray>>; // names in lower case

struct Request {
    QByteArray method;
    QByteArray path;  // without the query
    QByteArray query; // after '?', undecoded
    int minorVersion = 1; // HTTP/1.x
    Headers headers;
    QByteArray body;

    // The first header of that (lower-case) name, trimmed; empty when absent.
    QByteArray header(const QByteArray &name) const;
    // Whether the client wants the connection kept after the answer.
    bool keepAlive() const;
};

class Stream;
// Set on a Response: the answer is a stream (Server-Sent Events). The head
// goes out without a length, the connection ends with the stream, and the
// handle written to later is handed over once the head is on its way.
using StreamOpened = std::function<void(std::shared_ptr<Stream>)>;

struct Response {
    int status = 200;
    QByteArray contentType; // no Content-Type header when empty
    QByteArray body;
    Headers headers;        // further headers, e.g. Allow
    StreamOpened stream = {}; // set: a streamed answer; body is its first bytes
};

// "OK", "Not Found", ...
QByteArray reasonPhrase(int status);

// The answer's bytes: status line, headers, Content-Length, Connection: close
// when the connection ends after it, and the body unless it answers a HEAD.
QByteArray serialize(const Response &response, bool headRequest, bool closing, bool keepAlive10);
// The head of a streamed answer: no length, and the connection closes when
// the stream ends; then the body's bytes.
QByteArray serializeStreamHead(const Response &response);

} // namespace http
