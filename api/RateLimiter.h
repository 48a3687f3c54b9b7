// Per-token send rate: a bucket of `rate` messages that refills at `rate`
// per second. A request that would overdraw it is refused whole and told
// when to come back. Used on the API's HTTP thread only.
#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QString>

namespace api {

class RateLimiter {
public:
    RateLimiter() { m_clock.start(); }
    // True when `messages` may go now (and takes them); else false and
    // *retryAfterSeconds says when they would fit (at least 1).
    bool take(const QString &token, int rate, int messages, int *retryAfterSeconds);

private:
    struct Bucket {
        double level = 0;
        qint64 atMs = 0;
    };
    QHash<QString, Bucket> m_buckets;
    QElapsedTimer m_clock;
};

} // namespace api
