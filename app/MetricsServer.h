// The metrics and health endpoint: GET /metrics (Prometheus text) and
// GET /healthz, answered on a thread of its own from the last snapshot the
// controller published. A scrape never waits for the event thread and never
// changes what the program does; any other path is 404.
#pragma once

#include <QHostAddress>
#include <QMutex>
#include <QThread>

#include "app/Metrics.h"

class QHttpServer;

class MetricsServer {
public:
    MetricsServer();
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
    QHttpServer *m_server; // lives on m_thread
};
