// A small HTTP/1.1 server with hard limits, for the program's own endpoints
// (metrics and health today). Every limit is a parameter (http::Limits): the
// size of a request's head and body, the time a request may take to arrive,
// the number of connections, and per route the methods it answers. Whatever a
// client sends, the server holds at most one head or one body within those
// limits per connection, and it closes what it does not want.
//
// It lives on one thread (the one it is moved to before listen) and touches
// nothing else: handlers run there and must not wait on other threads' work.
#pragma once

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QSslConfiguration>
#include <functional>

#include "http/HttpMessage.h"

class QTcpServer;
class QTcpSocket;

namespace http {

using Handler = std::function<Response(const Request &)>;
// An answer given later: callable once, from any thread.
using Reply = std::function<void(Response)>;
// A handler that hands its work elsewhere (a store thread) and answers
// through the Reply when it is done. Nothing more is read from the client
// meanwhile; without an answer within Limits::answerTimeoutMsecs the client
// gets 503 and a close.
using AsyncHandler = std::function<void(const Request &, Reply)>;
// Fills in the body of an answer the server makes itself (404, 405, 413, ...).
using ErrorBody = std::function<void(Response &)>;
// Told of every answer: the route's pattern (or the raw path when no route
// took it; empty when the request could not be parsed) and the status.
using AnswerObserver = std::function<void(const QByteArray &route, int status)>;

class Server : public QObject {
    Q_OBJECT
public:
    explicit Server(const Limits &limits = {}, QObject *parent = nullptr);
    ~Server() override;

    // Answers the exact path (the query aside) for these methods; any other
    // method gets 405 with Allow. A HEAD is answered like a GET, without the body.
    void route(const QByteArray &path, const QList<QByteArray> &methods, Handler handler);
    void routeAsync(const QByteArray &path, const QList<QByteArray> &methods, AsyncHandler handler);
    // Every path that starts with prefix and has more after it (e.g.
    // "/v1/messages/" for "/v1/messages/42"); exact routes come first.
    // `pattern` names the route for the observer ("/v1/messages/{id}").
    void routePrefix(const QByteArray &prefix, const QByteArray &pattern, const QList<QByteArray> &methods,
                     AsyncHandler handler);
    void setErrorBody(ErrorBody errorBody) { m_errorBody = std::move(errorBody); }
    // Headers every answer the server makes itself carries (404, 405, 413,
    // 503, ...): the same safety headers as the pages served beside them.
    void setOwnAnswerHeaders(Headers headers) { m_ownAnswerHeaders = std::move(headers); }
    void setObserver(AnswerObserver observer) { m_observer = std::move(observer); }
    // TLS on every connection accepted after this (call before listen).
    void useTls(const QSslConfiguration &configuration);
    bool usesTls() const { return m_tls; }

    // Listens on address:port (0 = any free port); the port it got, or 0.
    quint16 listen(const QHostAddress &address, quint16 port);

    const Limits &limits() const { return m_limits; }
    // Connections being served now (refused ones are not counted).
    int connectionCount() const { return m_connections; }

    // The routed answer to a whole request: 404, 405 or the handler's,
    // handed to reply at once or, for an asynchronous route, later.
    void answer(const Request &request, Reply reply) const;
    Response answer(const Request &request) const; // synchronous routes only
    // An answer the server makes itself, with the error body filled in.
    Response errorResponse(Response response) const;
    // The route's name for the observer.
    QByteArray routeName(const Request &request) const;
    void observe(const QByteArray &route, int status) const;
    // 405 with Allow when the route does not take the method: known from the
    // head alone, so a body is never read for it.
    bool refusesMethod(const Request &request, Response *refusal) const;

private:
    struct Route {
        QByteArray pattern;
        QList<QByteArray> methods;
        AsyncHandler handler;
    };

    const Route *findRoute(const QByteArray &path) const;
    void onNewConnection();
    void refuseAtOnce(QTcpSocket *socket);

    Limits m_limits;
    QTcpServer *m_listener;
    bool m_tls = false;
    QHash<QByteArray, Route> m_routes;
    QList<QPair<QByteArray, Route>> m_prefixRoutes;
    ErrorBody m_errorBody;
    Headers m_ownAnswerHeaders;
    AnswerObserver m_observer;
    int m_connections = 0;
};

} // namespace http
