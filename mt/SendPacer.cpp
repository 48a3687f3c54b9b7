#include "mt/SendPacer.h"

#include <algorithm>

namespace mt {

void SendPacer::setRate(int perSecond)
{
    m_rate = qMax(0, perSecond);
    // Rounded up: `rate` intervals never add up to less than a second.
    m_intervalUs = m_rate > 0 ? (1000000 + m_rate - 1) / m_rate : 0;
    m_dueUs = 0;
    m_perMs.assign(m_rate > 0 ? kWindowMs : 0, 0);
    m_windowEndMs = -1;
    m_inWindow = 0;
}

void SendPacer::advance(qint64 nowMs)
{
    if (m_windowEndMs < 0) {
        m_windowEndMs = nowMs;
        return;
    }
    if (nowMs <= m_windowEndMs)
        return;
    // Milliseconds that leave the window as it moves on to nowMs.
    const qint64 steps = std::min<qint64>(nowMs - m_windowEndMs, kWindowMs);
    for (qint64 k = 1; k <= steps; ++k) {
        int &slot = m_perMs[size_t((m_windowEndMs + k) % kWindowMs)];
        m_inWindow -= slot;
        slot = 0;
    }
    m_windowEndMs = nowMs;
}

qint64 SendPacer::waitMs(qint64 nowMs)
{
    if (m_rate <= 0)
        return 0;
    advance(nowMs);
    qint64 wait = 0;
    const qint64 earliestUs = m_dueUs - qint64(kSlackMs) * 1000;
    if (earliestUs > nowMs * 1000)
        wait = (earliestUs - nowMs * 1000 + 999) / 1000;
    if (m_inWindow >= m_rate) {
        // The window is full: wait until enough of its oldest milliseconds
        // have left it.
        qint64 left = m_inWindow;
        for (qint64 ms = nowMs - kWindowMs + 1; ms <= nowMs; ++ms) {
            left -= m_perMs[size_t(((ms % kWindowMs) + kWindowMs) % kWindowMs)];
            if (left < m_rate) {
                wait = std::max(wait, ms + kWindowMs - nowMs);
                break;
            }
        }
    }
    return wait;
}

void SendPacer::sent(qint64 nowMs)
{
    if (m_rate <= 0)
        return;
    advance(nowMs);
    ++m_perMs[size_t(nowMs % kWindowMs)];
    ++m_inWindow;
    // After an idle spell the schedule starts from now: nothing is owed.
    m_dueUs = std::max(m_dueUs, nowMs * 1000) + m_intervalUs;
}

void SendPacer::postpone(int count, qint64 fromMs, qint64 toMs)
{
    if (m_rate <= 0 || count <= 0 || toMs <= fromMs)
        return;
    advance(toMs);
    if (toMs - fromMs < kWindowMs) {
        int &slot = m_perMs[size_t(fromMs % kWindowMs)];
        const int moved = qMin(slot, count);
        slot -= moved;
        m_inWindow -= moved;
    }
    m_perMs[size_t(toMs % kWindowMs)] += count;
    m_inWindow += count;
}

} // namespace mt
