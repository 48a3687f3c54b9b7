// Feeds the metrics endpoint from the running controller: a snapshot of every
// link, the counters and the recorder about once a second and at every change
// of a link's state. Everything is read on the event thread from values
// that are already there; the endpoint's own thread only copies the last
// snapshot, so a scrape never waits for the work and never changes it.
#pragma once

#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>

#include "app/Metrics.h"
#include "link/GatewayLink.h"

class Controller;
class MetricsServer;

class MetricsPublisher : public QObject {
    Q_OBJECT
public:
    explicit MetricsPublisher(Controller &core, QObject *parent = nullptr);
    ~MetricsPublisher() override;

    // The endpoint on address:port, when the settings ask for one (MetricsPort
    // > 0); a failure to listen is one line in the activity log, and the
    // program goes on without it. Null when there is no endpoint.
    static std::unique_ptr<MetricsPublisher> startIfConfigured(Controller &core);

    // Listens and publishes from now on; the port it got, or 0 (logged).
    quint16 start(const QString &address, int port);
    quint16 port() const { return m_port; }

    // What the next publish sends, judged for /healthz.
    MetricsSnapshot snapshot() const;
    void publish();

    static constexpr int IntervalMsecs = 1000;

    // Further figures (the HTTP API's), added to every snapshot on the event thread.
    void addSource(std::function<void(MetricsSnapshot &)> source) { m_sources.append(std::move(source)); }

private:
    void onLinkState(int index, gateway::State state, gateway::LinkEvent error);
    int linkStateValue(int index) const;

    // Per link, as the controller numbers them.
    struct LinkHistory {
        gateway::LinkEvent lastError = gateway::LinkEvent::None;
        quint64 logins = 0;
        quint64 reconnections = 0;
    };

    Controller &m_core;
    std::unique_ptr<MetricsServer> m_server;
    quint16 m_port = 0;
    QTimer m_tick;
    qint64 m_startTime;
    QList<LinkHistory> m_links;
    QList<std::function<void(MetricsSnapshot &)>> m_sources;
};
