// Posts every MO and every status report to the application's URLs, at least
// once, from a thread of its own: it turns new CMPP2_Deliver / CMPP2_Report
// rows into events (store/WebhookStore.h), posts the due ones as JSON arrays
// of up to 100, signed with HMAC-SHA256, and settles them on a 2xx. Anything
// else is tried again after 1 s, 2 s, 4 s ... up to 10 min apart, for 24 h,
// then given up with one line. Nothing here is on the way of a DELIVER's answer.
#pragma once

#include <QObject>
#include <QThread>
#include <functional>
#include <memory>

#include "api/ApiConfig.h"
#include "api/ApiStats.h"
#include "store/WebhookStore.h"

class QNetworkAccessManager;
class QTimer;

namespace api {

// The signature header's value for a body sent at unixSeconds:
// "t=<unixSeconds>,v1=<hex HMAC-SHA256 of "t." + body>".
QByteArray webhookSignature(const QByteArray &secret, qint64 unixSeconds, const QByteArray &body);

// The delay before try number `tries` + 1 after `tries` failures.
qint64 retryDelayMs(int tries, int firstMs, int maxMs);

class WebhookWorker;

class WebhookSender {
public:
    // notice: one operator line (an event given up, the store failing); called
    // on the sender's thread.
    WebhookSender(const WebhookConfig &config, ApiStats &stats, std::function<void(const QString &)> notice);
    ~WebhookSender();
    WebhookSender(const WebhookSender &) = delete;
    WebhookSender &operator=(const WebhookSender &) = delete;
    void start();

private:
    QThread m_thread;
    WebhookWorker *m_worker; // lives on m_thread
};

class WebhookWorker : public QObject {
    Q_OBJECT
public:
    WebhookWorker(const WebhookConfig &config, ApiStats &stats, std::function<void(const QString &)> notice);
    ~WebhookWorker() override;
    void begin();

private:
    void round();
    void post(store::EventType type, const QUrl &url, const QList<store::PendingEvent> &events);
    bool openStore();
    void storeFailed(const QString &why);
    void schedule(int msecs);

    WebhookConfig m_config;
    ApiStats &m_stats;
    std::function<void(const QString &)> m_notice;
    std::unique_ptr<store::Connection> m_db;
    QNetworkAccessManager *m_network = nullptr;
    QTimer *m_timer = nullptr;
    store::CollectorHold m_holds[2];
    int m_inFlight[2] = {0, 0}; // requests out per type, at most RequestsInFlight
    bool m_storeDownSaid = false;
};

} // namespace api
