#include "http/HttpServer.h"

#include <QTcpServer>
#include <QTcpSocket>

#include "http/HttpConnection.h"

namespace http {

Server::Server(const Limits &limits, QObject *parent)
    : QObject(parent), m_limits(limits), m_listener(new QTcpServer(this))
{
    connect(m_listener, &QTcpServer::newConnection, this, &Server::onNewConnection);
}

Server::~Server() = default;

void Server::route(const QByteArray &path, const QList<QByteArray> &methods, Handler handler)
{
    m_routes.insert(path, Route{methods, std::move(handler)});
}

quint16 Server::listen(const QHostAddress &address, quint16 port)
{
    if (!m_listener->listen(address, port))
        return 0;
    return m_listener->serverPort();
}

bool Server::refusesMethod(const Request &request, Response *refusal) const
{
    const auto route = m_routes.constFind(request.path);
    if (route == m_routes.constEnd() || route->methods.contains(request.method))
        return false;
    *refusal = Response{405, {}, {}, {{"Allow", route->methods.join(", ")}}};
    return true;
}

Response Server::answer(const Request &request) const
{
    Response refusal;
    if (refusesMethod(request, &refusal))
        return refusal;
    const auto route = m_routes.constFind(request.path);
    if (route == m_routes.constEnd())
        return Response{404, {}, {}, {}};
    return route->handler(request);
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
    socket->write(serialize(Response{503, {}, {}, {}}, false, true, false));
    socket->disconnectFromHost();
    if (socket->state() == QAbstractSocket::UnconnectedState)
        socket->deleteLater();
}

} // namespace http
