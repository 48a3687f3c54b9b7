// The API's and the webhooks' figures for /metrics, counted from their own
// threads and read by whoever publishes.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QMutex>
#include <QPair>
#include <atomic>

namespace api {

class ApiStats {
public:
    void countRequest(const QByteArray &route, int status)
    {
        const QMutexLocker lock(&m_mutex);
        ++m_requests[{route, status}];
    }
    QMap<QPair<QByteArray, int>, quint64> requests() const
    {
        const QMutexLocker lock(&m_mutex);
        return m_requests;
    }

    std::atomic<qint64> webhookPending{0};
    std::atomic<quint64> webhookSent{0};
    std::atomic<quint64> webhookFailed{0};
    std::atomic<qint64> webhookOldestCreatedMs{0}; // 0: nothing pending

private:
    mutable QMutex m_mutex;
    QMap<QPair<QByteArray, int>, quint64> m_requests;
};

} // namespace api
