#include "api/RateLimiter.h"

#include <cmath>

namespace api {

bool RateLimiter::take(const QString &token, int rate, int messages, int *retryAfterSeconds)
{
    if (rate <= 0)
        return true;
    const qint64 now = m_clock.elapsed();
    auto it = m_buckets.find(token);
    if (it == m_buckets.end())
        it = m_buckets.insert(token, Bucket{double(rate), now});
    Bucket &b = *it;
    b.level = std::min(double(rate), b.level + double(now - b.atMs) * rate / 1000.0);
    b.atMs = now;
    // A request larger than the bucket can ever hold goes when the bucket is
    // full, and leaves it in debt: the rate holds over time all the same.
    const double need = std::min(double(messages), double(rate));
    if (b.level >= need) {
        b.level -= messages;
        return true;
    }
    *retryAfterSeconds = std::max(1, int(std::ceil((need - b.level) / rate)));
    return false;
}

} // namespace api
