// MaxRate pacing on a clock of the test's own: a gateway counting SUBMITs per
// second never sees more than the rate, the SUBMITs are spread evenly, and a
// late or stalled timer costs neither a burst nor (much of) the rate.
#include <gtest/gtest.h>

#include <QRandomGenerator>
#include <vector>

#include "mt/SendPacer.h"

namespace {

// A sender with an endless queue: at each wake it sends what the pacer
// allows, then sleeps for the pacer's wait plus the timer's lateness.
std::vector<qint64> run(mt::SendPacer &pacer, qint64 untilMs, int maxLateMs, quint32 seed,
                        qint64 stallAtMs = -1, int stallMs = 0)
{
    QRandomGenerator random(seed);
    std::vector<qint64> sends;
    qint64 now = 0;
    while (now < untilMs) {
        while (pacer.waitMs(now) == 0) {
            pacer.sent(now);
            sends.push_back(now);
        }
        const qint64 wait = pacer.waitMs(now);
        EXPECT_GT(wait, 0);
        qint64 next = now + wait + (maxLateMs > 0 ? random.bounded(maxLateMs + 1) : 0);
        if (stallAtMs >= 0 && now < stallAtMs && next >= stallAtMs)
            next = stallAtMs + stallMs; // the thread was busy elsewhere
        now = next;
    }
    return sends;
}

// Most SUBMITs in any window of `windowMs` (sends within [t, t + windowMs)).
int mostIn(const std::vector<qint64> &sends, qint64 windowMs)
{
    int most = 0;
    size_t first = 0;
    for (size_t i = 0; i < sends.size(); ++i) {
        while (sends[i] - sends[first] >= windowMs)
            ++first;
        most = std::max(most, int(i - first + 1));
    }
    return most;
}

TEST(SendPacer, NoSecondHoldsMoreThanTheRateAndTheSendsAreSpread)
{
    const struct {
        int rate;
        int maxLateMs;
    } cases[] = {
        {1, 0}, {7, 3}, {100, 0}, {100, 2}, {100, 15}, {250, 1}, {1000, 2}, {5000, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate << ", timer up to " << c.maxLateMs << " ms late");
        mt::SendPacer pacer;
        pacer.setRate(c.rate);
        const qint64 untilMs = c.rate < 10 ? 10000 : 5000;
        const std::vector<qint64> sends = run(pacer, untilMs, c.maxLateMs, quint32(c.rate * 31 + c.maxLateMs));
        // A second that starts anywhere, the first one included.
        EXPECT_LE(mostIn(sends, 1000), c.rate);
        // Spread over the second: a tenth of it holds a tenth of the rate,
        // the slack's few and the rounding to milliseconds.
        const int slack = c.rate * mt::SendPacer::kSlackMs / 1000 + 1;
        if (c.rate >= 10) {
            EXPECT_LE(mostIn(sends, 100), c.rate / 10 + slack + 1);
        }
        // And the rate is met, late timers or not (the margin of the cap
        // costs 5%).
        EXPECT_GE(double(sends.size()), 0.93 * c.rate * untilMs / 1000.0 - 1) << sends.size();
    }
}

// A thread busy for 300 ms does not make up for it with a burst.
TEST(SendPacer, NoCatchUpAfterAStall)
{
    mt::SendPacer pacer;
    pacer.setRate(100);
    const std::vector<qint64> sends = run(pacer, 3000, 1, 7, 1000, 300);
    int atOnce = 0;
    for (qint64 t : sends)
        atOnce += t == 1300;
    EXPECT_LE(atOnce, 1 + 100 * mt::SendPacer::kSlackMs / 1000);
    EXPECT_LE(mostIn(sends, 1000), 100);
    EXPECT_LE(mostIn(sends, 100), 10 + 3 + 1);
}

// An idle pacer owes nothing: the first SUBMIT goes at once, the next after
// the interval less the slack, and the rate can be changed or lifted.
TEST(SendPacer, IdleAndRateChanges)
{
    mt::SendPacer pacer;
    EXPECT_EQ(pacer.waitMs(0), 0); // no limit
    pacer.setRate(10);
    EXPECT_EQ(pacer.waitMs(5000), 0);
    pacer.sent(5000);
    EXPECT_EQ(pacer.waitMs(5000), 100 - mt::SendPacer::kSlackMs);
    EXPECT_EQ(pacer.waitMs(5070), 10);
    EXPECT_EQ(pacer.waitMs(5080), 0);
    pacer.setRate(0);
    EXPECT_EQ(pacer.waitMs(5001), 0);
}

} // namespace
