// The charts' figures: one sample a second of what the program did in that
// second, kept for the last 10 minutes. Pure values; the hub takes the
// readings on the event thread.
#pragma once

#include <QJsonObject>
#include <QtGlobal>
#include <deque>

#include "app/Metrics.h"

namespace console {

// The totals read at one tick; a sample is the difference of two.
struct Reading {
    qint64 atMs = 0;
    quint64 submitsSent = 0;
    quint64 submitsAnswered = 0;
    quint64 delivers = 0;
    LatencyHistogram::Counts deliverLatency;
    int windowInUse = 0;
    int windowSize = 0;
    bool throttled = false;
    quint64 throttleEpisodes = 0;
};

struct Sample {
    qint64 atMs = 0;
    quint64 sent = 0;      // SUBMITs sent in the second
    quint64 answered = 0;  // SUBMIT answers to requests in flight
    quint64 delivers = 0;  // DELIVERs received
    double p99Ms = -1;     // DELIVER answer time, 99th percentile (bucket bound); -1: none answered
    int window = 0;        // SUBMITs awaiting an answer at the tick
    int windowSize = 0;
    bool throttled = false; // sending paused for the gateway's flow control
    quint64 pauses = 0;     // flow-control episodes that began in the second

    QJsonObject toJson() const;
};

// The upper bound, in ms, of the bucket holding the 99th percentile of what
// was observed between two cumulative histograms; -1 when nothing was. An
// observation beyond the last bound counts as that bound.
double p99Between(const LatencyHistogram::Counts &before, const LatencyHistogram::Counts &after);

Sample sampleBetween(const Reading &before, const Reading &after);

class SampleRing {
public:
    static constexpr int Capacity = 600; // 10 minutes of seconds

    void add(const Sample &s)
    {
        m_samples.push_back(s);
        if (m_samples.size() > Capacity)
            m_samples.pop_front();
    }
    const std::deque<Sample> &samples() const { return m_samples; }

private:
    std::deque<Sample> m_samples;
};

} // namespace console
