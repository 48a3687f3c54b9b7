// The metrics and health endpoint: GET /metrics (Prometheus text) and
// GET /healthz, answered on a thread of its own from the last snapshot the
// controller published. A scrape never waits for the event thread and never
// changes what the program does; any other path is 404, any other method 405.
// The HTTP server bounds what a client can make it hold or keep open
// (http::Limits); tests pass smaller limits.
#pragma once

#include <QHostAddress>
#include <QMutex>
#include <QThread>

#include "app/Metrics.h"
#include "http/HttpMessage.h"

namespace http {
class Server;
}

class MetricsServer {
public:
    // A scrape is a GET of a few hundred bytes: no body is wanted.
    static constexpr http::Limits DefaultLimits{8 * 1024, 1024, 5000, 32, 1000, 64 * 1024};

    explicit MetricsServer(const http::Limits &limits = DefaultLimits);
    ~MetricsServer();
    MetricsServer(const MetricsServer &) = delete;
    MetricsServer &operator=(const MetricsServer &) = delete;

    // Listens on address:port (0 = any free port). Returns the port it got,
    // or 0 with the reason in *error.
    quint16 listen(const QHostAddress &address, quint16 port, QString *error = nullptr);

    // Cheap and callable from any thread: one copy under a mutex.
    void publish(const MetricsSnapshot &snapshot);

    // What the two paths answer, for the server thread and for tests.
    QByteArray metricsText() const;
    // 200 "ok", or 503 with the one-line reason.
    bool health(QByteArray *body) const;

private:
    mutable QMutex m_mutex;
    MetricsSnapshot m_snapshot;
    bool m_published = false;
    QThread m_thread;
    http::Server *m_server; // lives on m_thread
};
