/*
 * Turns two readings of running totals into one chart sample. Totals become differences, while the
 * window figures, the throttled flag and the time are taken from the later reading as they stand.
 */
#include "console/Samples.h"

#include <QJsonValue>
#include <cmath>

namespace console {

namespace {

quint64 minus(quint64 a, quint64 b)
{
    // A total never goes down; if one did (a counter replaced), the second shows nothing.
    return a >= b ? a - b : 0;
}

} // namespace

QJsonObject Sample::toJson() const
{
    // A p99 below zero is sent as null, so a second without answers is not drawn as a time.
    return QJsonObject{{QStringLiteral("t"), double(atMs)},
                       {QStringLiteral("sent"), double(sent)},
                       {QStringLiteral("answered"), double(answered)},
                       {QStringLiteral("delivers"), double(delivers)},
                       {QStringLiteral("p99"), p99Ms < 0 ? QJsonValue() : QJsonValue(p99Ms)},
                       {QStringLiteral("window"), window},
                       {QStringLiteral("windowSize"), windowSize},
                       {QStringLiteral("throttled"), throttled ? 1 : 0},
                       {QStringLiteral("pauses"), double(pauses)}};
}

// The buckets are cumulative, so the difference at index i counts the observations up to
// Bounds[i], and the first one to reach the rank holds the percentile. With 250 observations the
// rank is ceil(247.5) = 248. Bounds are in seconds, hence the factor of 1000.
double p99Between(const LatencyHistogram::Counts &before, const LatencyHistogram::Counts &after)
{
    const quint64 total = minus(after.count, before.count);
    if (total == 0)
        return -1;
    const auto rank = quint64(std::ceil(double(total) * 0.99));
    for (size_t i = 0; i < LatencyHistogram::Bounds.size(); ++i)
        if (minus(after.buckets[i], before.buckets[i]) >= rank)
            return LatencyHistogram::Bounds[i] * 1000.0;
    return LatencyHistogram::Bounds.back() * 1000.0;
}

Sample sampleBetween(const Reading &before, const Reading &after)
{
    Sample s;
    s.atMs = after.atMs;
    s.sent = minus(after.submitsSent, before.submitsSent);
    s.answered = minus(after.submitsAnswered, before.submitsAnswered);
    s.delivers = minus(after.delivers, before.delivers);
    s.p99Ms = p99Between(before.deliverLatency, after.deliverLatency);
    s.window = after.windowInUse;
    s.windowSize = after.windowSize;
    s.throttled = after.throttled;
    s.pauses = minus(after.throttleEpisodes, before.throttleEpisodes);
    return s;
}

} // namespace console
