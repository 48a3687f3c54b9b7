/*
 * Delivers stored events to the application's URLs from a thread of its own. A timer drives
 * round(), which collects new rows into events, claims those due and hands them to post(); the
 * answer then settles them or sets their next try, and schedules another round. Database, timer
 * and network objects are used on the worker's thread alone, so they need no locks. An event is
 * settled only after a 2xx, so a crash or a lost answer means it is sent again, and a receiver
 * must cope with duplicates.
 */
#include "api/WebhookSender.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include "store/ApiStore.h"

namespace api {

namespace {

constexpr int EventsPerRequest = 100;
// Requests out at once per type: a receiver's round trip does not cap the rate.
constexpr int RequestsInFlight = 4;

// Index into m_holds and m_inFlight, which keep MO and reports apart so that a slow receiver of
// one does not use up the other's requests.
int slot(store::EventType type)
{
    return type == store::EventType::Mo ? 0 : 1;
}

} // namespace

// The time is part of the signed text, so a receiver can refuse an old body sent again. It must
// check the bytes as received: JSON written anew may differ.
QByteArray webhookSignature(const QByteArray &secret, qint64 unixSeconds, const QByteArray &body)
{
    const QByteArray t = QByteArray::number(unixSeconds);
    const QByteArray mac =
        QMessageAuthenticationCode::hash(t + '.' + body, secret, QCryptographicHash::Sha256).toHex();
    return "t=" + t + ",v1=" + mac;
}

// Doubles once for each failure after the first. With firstMs 1000 and maxMs 600000, tries 1 gives
// 1000, 4 gives 8000, 10 gives 512000, and 11 reaches 1024000 and is cut to 600000. The loop stops
// at the cap, so a large count can't overflow.
qint64 retryDelayMs(int tries, int firstMs, int maxMs)
{
    qint64 delay = firstMs;
    for (int i = 1; i < tries && delay < maxMs; ++i)
        delay *= 2;
    return std::min<qint64>(delay, maxMs);
}

WebhookSender::WebhookSender(const WebhookConfig &config, ApiStats &stats, std::function<void(const QString &)> notice)
    : m_worker(new WebhookWorker(config, stats, std::move(notice)))
{
    m_thread.setObjectName(QStringLiteral("webhooks"));
    m_worker->moveToThread(&m_thread);
}

// The worker's timer and network manager belong to m_thread, so it is deleted there, and the
// blocking call waits for that before the event loop is told to quit. If the thread never ran, no
// loop would take the call and it would block for good; hence the plain delete.
WebhookSender::~WebhookSender()
{
    if (m_thread.isRunning()) {
        QMetaObject::invokeMethod(m_worker, [this] { delete m_worker; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    } else {
        delete m_worker;
    }
}

void WebhookSender::start()
{
    m_thread.start();
    QMetaObject::invokeMethod(m_worker, &WebhookWorker::begin, Qt::QueuedConnection);
}

WebhookWorker::WebhookWorker(const WebhookConfig &config, ApiStats &stats, std::function<void(const QString &)> notice)
    : m_config(config), m_stats(stats), m_notice(std::move(notice))
{
}

WebhookWorker::~WebhookWorker()
{
    // Requests still out end here, while what their answers touch still lives;
    // their events are claimed for a while and come again after that.
    for (QNetworkReply *reply : findChildren<QNetworkReply *>())
        reply->disconnect(this);
    delete m_network;
    m_network = nullptr;
}

void WebhookWorker::begin()
{
    // Created here and not in the constructor, which runs on the caller's thread: both must belong
    // to the thread that uses them.
    m_network = new QNetworkAccessManager(this);
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &WebhookWorker::round);
    round();
}

// The earliest wish wins: with a round due in 250 ms, schedule(5000) changes nothing and
// schedule(0) brings it forward. Callers can therefore ask without knowing what is already
// planned.
void WebhookWorker::schedule(int msecs)
{
    if (!m_timer->isActive() || m_timer->remainingTime() > msecs)
        m_timer->start(msecs);
}

bool WebhookWorker::openStore()
{
    if (m_db && m_db->isOpen())
        return true;
    QString why;
    m_db = store::Connection::open(m_config.database, &why, nullptr, store::Connection::OpenMode::Create);
    // A connection without its tables is dropped, so that a non-null m_db means the tables were
    // ensured.
    if (m_db && !store::ensureApiTables(*m_db, &why))
        m_db.reset();
    if (!m_db) {
        storeFailed(why);
        return false;
    }
    if (m_storeDownSaid) {
        m_storeDownSaid = false;
        m_notice(QStringLiteral("Webhook: 数据库已恢复,继续推送."));
    }
    return true;
}

// Drops the connection, so the next openStore() starts afresh, and tells the operator once per
// outage. After this call m_db is null: callers must leave it alone and schedule the next round
// themselves.
void WebhookWorker::storeFailed(const QString &why)
{
    m_db.reset();
    if (!m_storeDownSaid) {
        m_storeDownSaid = true;
        m_notice(QStringLiteral("Webhook: 数据库无法使用(%1),稍后重试.").arg(why));
    }
}

void WebhookWorker::round()
{
    if (!openStore()) {
        schedule(std::max(m_config.pollMs, 5000));
        return;
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    bool more = false;
    for (store::EventType type : {store::EventType::Mo, store::EventType::Report}) {
        const QUrl &url = type == store::EventType::Mo ? m_config.moUrl : m_config.reportUrl;
        if (url.isEmpty())
            continue;
        QString why;
        int added = 0;
        store::CollectOptions options{now, m_config.holdMs, 1000};
        if (!store::collectEvents(*m_db, type, m_holds[slot(type)], options, &added, &why)) {
            storeFailed(why);
            schedule(std::max(m_config.pollMs, 5000));
            return;
        }
        // A full batch suggests more rows are waiting, so the next round follows at once instead
        // of after pollMs.
        more = more || added == options.batch;
        if (m_holds[slot(type)].id >= 0)
            schedule(250); // a row waited for: look again soon
        // post() raises the count, which ends this loop: at most 4 requests of 100 events, 400
        // events per type, are out at once.
        while (m_inFlight[slot(type)] < RequestsInFlight) {
            QList<store::PendingEvent> due;
            // The claim is 5 s longer than the transfer timeout, which gives a silent request time
            // to fail before its events come due again.
            if (!store::claimDueEvents(*m_db, type, now, EventsPerRequest, m_config.requestTimeoutMs + 5000, &due,
                                       &why)) {
                storeFailed(why);
                schedule(std::max(m_config.pollMs, 5000));
                return;
            }
            if (due.isEmpty())
                break;
            post(type, url, due);
        }
    }
    store::EventBacklog backlog;
    QString why;
    // A failed read here leaves the last figures standing and does not count as an outage.
    if (store::readBacklog(*m_db, &backlog, &why)) {
        m_stats.webhookPending = backlog.pending;
        m_stats.webhookOldestCreatedMs = backlog.oldestCreatedMs;
    }
    schedule(more ? 0 : m_config.pollMs);
}

void WebhookWorker::post(store::EventType type, const QUrl &url, const QList<store::PendingEvent> &events)
{
    QJsonArray array;
    for (const store::PendingEvent &e : events)
        array.append(e.payload);
    const QByteArray body = QJsonDocument(array).toJson(QJsonDocument::Compact);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setRawHeader("X-Cmpp2sp-Signature",
                         webhookSignature(m_config.secret, QDateTime::currentSecsSinceEpoch(), body));
    request.setTransferTimeout(m_config.requestTimeoutMs);
    // Counted before sending and given back first thing in the handler, ahead of its early
    // returns; a missed decrement would block one of the type's 4 places for good.
    ++m_inFlight[slot(type)];
    QNetworkReply *reply = m_network->post(request, body);
    connect(reply, &QNetworkReply::finished, this, [this, reply, type, events] {
        reply->deleteLater();
        --m_inFlight[slot(type)];
        // Stays 0 when no HTTP answer came, as on a refused connection or a timeout; the error
        // text is then reported instead.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (!openStore()) {
            schedule(5000); // the claims run out and the events come again
            return;
        }
        QString why;
        if (status >= 200 && status < 300) {
            QList<qint64> ids;
            for (const store::PendingEvent &e : events)
                ids << e.eventId;
            if (!store::settleEvents(*m_db, ids, &why))
                storeFailed(why);
            else
                m_stats.webhookSent += quint64(ids.size());
            // A place is free again, so look for more due events at once.
            schedule(0);
            return;
        }
        const QString failure = status > 0 ? QStringLiteral("HTTP %1").arg(status) : reply->errorString();
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        for (const store::PendingEvent &e : events) {
            const int tries = e.tries + 1;
            // Giving up depends on the event's age, not on its number of tries.
            const bool giveUp = now - e.createdMs >= m_config.giveUpMs;
            if (!store::retryEvent(*m_db, e.eventId, tries,
                                   now + retryDelayMs(tries, m_config.firstRetryMs, m_config.maxRetryMs), giveUp,
                                   failure, &why)) {
                storeFailed(why);
                // storeFailed() has reset m_db, so going on would dereference null. The events not
                // yet reached come again when their claim ends.
                break;
            }
            if (giveUp) {
                ++m_stats.webhookFailed;
                m_notice(QStringLiteral("Webhook事件%1(%2)推送%3次未成功(%4),已放弃.")
                             .arg(e.eventId)
                             .arg(store::eventTypeName(type))
                             .arg(tries)
                             .arg(failure));
            }
        }
        schedule(std::min(m_config.pollMs, m_config.firstRetryMs));
    });
}

} // namespace api
