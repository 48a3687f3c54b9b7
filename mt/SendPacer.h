// MaxRate: SUBMITs spaced evenly at the rate, and never more than the rate
// in any second. A gateway that counts SUBMITs per second refuses the one
// past its limit with Result 8; a rate met on average (a bucket holding a
// whole second, say) is not enough, since a full bucket lets nearly twice the
// rate through in the first second.
//
// Two rules, both on the caller's clock (milliseconds, monotonic):
// - pacing: one SUBMIT every 1/rate s. A timer that fires late is forgiven up
//   to kSlackMs, so the average holds without a catch-up burst: at most
//   kSlackMs worth of SUBMITs go out back to back (after an idle spell too);
// - the cap: at most `rate` SUBMITs in any kWindowMs, counted per
//   millisecond. The pacing alone would let the slack's few extra through.
//   The window is a second and 50 ms for what lies between our write and the
//   gateway's read (the event loop, the network), which can bring two
//   SUBMITs closer; it costs 5% of the rate while the queue is long.
#pragma once

#include <QtGlobal>
#include <vector>

namespace mt {

class SendPacer {
public:
    static constexpr int kSlackMs = 20;
    static constexpr int kWindowMs = 1000 + 50;

    // SUBMITs per second; 0 (or less): no limit. Forgets what was sent.
    void setRate(int perSecond);
    int rate() const { return m_rate; }

    // Milliseconds from nowMs until the next SUBMIT may go: 0 when it may go
    // now. When it returns w > 0, one may go at nowMs + w.
    qint64 waitMs(qint64 nowMs);
    // One SUBMIT went out at nowMs (nowMs never goes back).
    void sent(qint64 nowMs);
    // The last `count` SUBMITs, counted at fromMs, were written at toMs
    // (something slow came between, such as the journal's commit): the cap
    // counts them when the gateway can see them.
    void postpone(int count, qint64 fromMs, qint64 toMs);

private:
    void advance(qint64 nowMs);

    int m_rate = 0;
    qint64 m_intervalUs = 0;
    qint64 m_dueUs = 0;        // when the next SUBMIT is due on the even schedule
    std::vector<int> m_perMs;  // SUBMITs in each millisecond of the window, by ms modulo its size
    qint64 m_windowEndMs = -1; // the last millisecond counted: the window is (end - kWindowMs, end]
    qint64 m_inWindow = 0;
};

} // namespace mt
