/*
 * Serves /metrics and /healthz from a stored copy of the last published snapshot, on a thread
 * owned by this class. publish() replaces the copy under a mutex, and the handlers read it under
 * the same mutex. After construction the HTTP server is touched only by calls that run on its own
 * thread, including its deletion.
 */
#include "app/MetricsServer.h"

#include "http/HttpServer.h"

MetricsServer::MetricsServer(const http::Limits &limits) : m_server(new http::Server(limits))
{
    const QList<QByteArray> readOnly = {"GET", "HEAD"};
    m_server->route("/metrics", readOnly, [this](const http::Request &) {
        return http::Response{200, "text/plain; version=0.0.4; charset=utf-8", metricsText(), {}};
    });
    m_server->route("/healthz", readOnly, [this](const http::Request &) {
        QByteArray body;
        const bool ok = health(&body);
        return http::Response{ok ? 200 : 503, "text/plain; charset=utf-8", body, {}};
    });
    m_thread.setObjectName(QStringLiteral("metrics-http"));
    // The routes are registered before the move and before the thread starts, so no request can
    // meet a half-filled table. The server has no parent, which moveToThread() requires.
    m_server->moveToThread(&m_thread);
    m_thread.start();
}

MetricsServer::~MetricsServer()
{
    // Its sockets belong to the server thread: they go there, before it ends.
    QMetaObject::invokeMethod(m_server, [this] { delete m_server; }, Qt::BlockingQueuedConnection);
    // Only after the blocking delete has returned: that call needs the thread's event loop, which
    // quit() ends.
    m_thread.quit();
    m_thread.wait();
}

quint16 MetricsServer::listen(const QHostAddress &address, quint16 port, QString *error)
{
    // The lambda writes to this local by reference, which holds because the call blocks until it
    // has run. Calling listen() from the server thread itself would deadlock.
    quint16 bound = 0;
    // Once, at start-up: the listening socket must be made on the thread that
    // answers the scrapes.
    QMetaObject::invokeMethod(m_server, [&] { bound = m_server->listen(address, port); },
                              Qt::BlockingQueuedConnection);
    if (bound == 0 && error)
        *error = QStringLiteral("cannot listen on %1 port %2").arg(address.toString()).arg(port);
    return bound;
}

void MetricsServer::publish(const MetricsSnapshot &snapshot)
{
    const QMutexLocker lock(&m_mutex);
    m_snapshot = snapshot;
    m_published = true;
}

QByteArray MetricsServer::metricsText() const
{
    // Rendering works on a copy outside the lock, so publish() waits for a copy at most and not
    // for the text to be built.
    MetricsSnapshot copy;
    {
        const QMutexLocker lock(&m_mutex);
        copy = m_snapshot;
    }
    return renderMetrics(copy);
}

bool MetricsServer::health(QByteArray *body) const
{
    bool healthy;
    QString reason;
    {
        const QMutexLocker lock(&m_mutex);
        // Before the first publish the answer is unhealthy with the reason "starting", whatever
        // the default snapshot holds.
        healthy = m_published && m_snapshot.healthy;
        reason = m_published ? m_snapshot.unhealthyReason : QStringLiteral("starting");
    }
    if (healthy) {
        *body = "ok\n";
        return true;
    }
    if (reason.isEmpty())
        reason = QStringLiteral("unhealthy");
    // One line, whatever the reason text holds.
    reason.replace(u'\r', u' ').replace(u'\n', u' ');
    *body = reason.toUtf8() + '\n';
    return false;
}
