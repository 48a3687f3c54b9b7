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
#include <functional>

#include "http/HttpMessage.h"

class QTcpServer;
class QTcpSocket;

namespace http {

using Handler = std::function<Response(const Request &)>;

class Server : public QObject {
    Q_OBJECT
public:
    explicit Server(const Limits &limits = {}, QObject *parent = nullptr);
    ~Server() override;

    // Answers the exact path (the query aside) for these methods; any other
    // method gets 405 with Allow. A HEAD is answered like a GET, without the body.
    void route(const QByteArray &path, const QList<QByteArray> &methods, Handler handler);

    // Listens on address:port (0 = any free port); the port it got, or 0.
    quint16 listen(const QHostAddress &address, quint16 port);

    const Limits &limits() const { return m_limits; }
    // Connections being served now (refused ones are not counted).
    int connectionCount() const { return m_connections; }

    // The routed answer to a whole request: 404, 405 or the handler's.
    Response answer(const Request &request) const;
    // 405 with Allow when the route does not take the method: known from the
    // head alone, so a body is never read for it.
    bool refusesMethod(const Request &request, Response *refusal) const;

private:
    struct Route {
        QList<QByteArray> methods;
        Handler handler;
    };

    void onNewConnection();
    void refuseAtOnce(QTcpSocket *socket);

    Limits m_limits;
    QTcpServer *m_listener;
    QHash<QByteArray, Route> m_routes;
    int m_connections = 0;
};

} // namespace http
