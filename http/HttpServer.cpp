/*
 * Accepts connections up to a cap and finds the answer to a request by its path. Routes of all
 * three kinds end up as a Route with an asynchronous handler, so answer() has one way through:
 * method check, lookup, then the handler, which answers through the Reply. Refusals pass through
 * errorResponse, which adds the configured body and headers. Accepted sockets go to a Connection,
 * and m_connections counts them until they finish. useTls replaces the listener, so it has to run
 * before listen.
 */
#include "http/HttpServer.h"

#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>

#include "http/HttpConnection.h"

namespace http {

Server::Server(const Limits &limits, QObject *parent)
    : QObject(parent), m_limits(limits), m_listener(new QTcpServer(this))
{
    connect(m_listener, &QTcpServer::pendingConnectionAvailable, this, &Server::onNewConnection);
}

Server::~Server() = default;

void Server::useTls(const QSslConfiguration &configuration)
{
    // Deleting the listener also ends its signal connection, so the new one is connected again
    // below.
    delete m_listener;
    auto *tls = new QSslServer(this);
    tls->setSslConfiguration(configuration);
    // A client that never finishes its handshake holds no place for long.
    tls->setHandshakeTimeout(m_limits.idleTimeoutMsecs);
    m_listener = tls;
    m_tls = true;
    // Connections are handed over once their handshake is done.
    connect(m_listener, &QTcpServer::pendingConnectionAvailable, this, &Server::onNewConnection);
}

void Server::route(const QByteArray &path, const QList<QByteArray> &methods, Handler handler)
{
    // The synchronous handler is wrapped so that it replies before it returns. A second route for
    // the same path replaces the first.
    m_routes.insert(path, Route{path, methods, [handler = std::move(handler)](const Request &request, Reply reply) {
                                    reply(handler(request));
                                }});
}

void Server::routeAsync(const QByteArray &path, const QList<QByteArray> &methods, AsyncHandler handler)
{
    m_routes.insert(path, Route{path, methods, std::move(handler)});
}

void Server::routePrefix(const QByteArray &prefix, const QByteArray &pattern, const QList<QByteArray> &methods,
                         AsyncHandler handler)
{
    m_prefixRoutes.append({prefix, Route{pattern, methods, std::move(handler)}});
}

quint16 Server::listen(const QHostAddress &address, quint16 port)
{
    if (!m_listener->listen(address, port))
        return 0;
    return m_listener->serverPort();
}

const Server::Route *Server::findRoute(const QByteArray &path) const
{
    const auto exact = m_routes.constFind(path);
    if (exact != m_routes.constEnd())
        return &*exact;
    // Prefixes are tried in the order they were added and the first match wins, so a longer one
    // must be added before a shorter one that covers it. The size check leaves out the bare
    // prefix: "/v1/messages/" does not match itself, "/v1/messages/42" does.
    for (const auto &[prefix, route] : m_prefixRoutes)
        if (path.size() > prefix.size() && path.startsWith(prefix))
            return &route;
    return nullptr;
}

QByteArray Server::routeName(const Request &request) const
{
    const Route *route = findRoute(request.path);
    return route ? route->pattern : QByteArray("other");
}

void Server::observe(const QByteArray &route, int status) const
{
    if (m_observer)
        m_observer(route, status);
}

Response Server::errorResponse(Response response) const
{
    if (m_errorBody && response.body.isEmpty())
        m_errorBody(response);
    for (const auto &header : m_ownAnswerHeaders) {
        // A header the answer already has is kept, not doubled; names may be in mixed case here,
        // like "Allow".
        const bool present = std::any_of(response.headers.cbegin(), response.headers.cend(), [&](const auto &h) {
            return h.first.compare(header.first, Qt::CaseInsensitive) == 0;
        });
        if (!present)
            response.headers.append(header);
    }
    return response;
}

bool Server::refusesMethod(const Request &request, Response *refusal) const
{
    const Route *route = findRoute(request.path);
    // An unknown path is not refused here; answer() turns it into a 404.
    if (!route || route->methods.contains(request.method))
        return false;
    *refusal = errorResponse(Response{405, {}, {}, {{"Allow", route->methods.join(", ")}}});
    return true;
}

void Server::answer(const Request &request, Reply reply) const
{
    Response refusal;
    if (refusesMethod(request, &refusal)) {
        reply(refusal);
        return;
    }
    const Route *route = findRoute(request.path);
    if (!route) {
        reply(errorResponse(Response{404, {}, {}, {}}));
        return;
    }
    route->handler(request, std::move(reply));
}

Response Server::answer(const Request &request) const
{
    // The 500 stands if the handler does not reply. The lambda writes to a local, so a reply must
    // come before this returns.
    Response out{500, {}, {}, {}};
    answer(request, [&out](Response r) { out = std::move(r); });
    return out;
}

void Server::onNewConnection()
{
    while (QTcpSocket *socket = m_listener->nextPendingConnection()) {
        if (m_connections >= m_limits.maxConnections) {
            refuseAtOnce(socket);
            continue;
        }
        ++m_connections;
        auto *connection = new Connection(socket, *this, this);
        connect(connection, &Connection::finished, this, [this] { --m_connections; });
    }
}

// Beyond the cap: 503 and close, without reading a byte of the request.
void Server::refuseAtOnce(QTcpSocket *socket)
{
    socket->setReadBufferSize(1);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    socket->write(serialize(errorResponse(Response{503, {}, {}, {}}), false, true, false));
    socket->disconnectFromHost();
    // A socket already closed before the connect above will not emit disconnected again, so it is
    // deleted here; a second deleteLater does no harm.
    if (socket->state() == QAbstractSocket::UnconnectedState)
        socket->deleteLater();
}

} // namespace http
