#include "tools/ismg-sim/DueQueue.h"

namespace ismg {

DueQueue::DueQueue(QObject *parent) : QObject(parent)
{
    m_clock.start();
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &DueQueue::fire);
}

void DueQueue::schedule(int delayMs, std::function<void()> fn)
{
    const qint64 due = m_clock.elapsed() + qMax(0, delayMs);
    // Delays are mostly equal, so the new item nearly always goes at the back.
    auto at = m_items.end();
    while (at != m_items.begin() && std::prev(at)->due > due)
        --at;
    m_items.insert(at, Item{due, std::move(fn)});
    arm();
}

void DueQueue::clear()
{
    m_items.clear();
    m_timer.stop();
}

void DueQueue::fire()
{
    const qint64 now = m_clock.elapsed();
    // Only what is due now; work scheduled by the items themselves waits for
    // the next turn of the event loop.
    qsizetype n = 0;
    for (const Item &i : m_items) {
        if (i.due > now)
            break;
        ++n;
    }
    while (n-- > 0 && !m_items.empty()) {
        auto fn = std::move(m_items.front().fn);
        m_items.pop_front();
        fn();
    }
    arm();
}

void DueQueue::arm()
{
    if (m_items.empty()) {
        m_timer.stop();
        return;
    }
    const qint64 wait = qMax<qint64>(0, m_items.front().due - m_clock.elapsed());
    if (!m_timer.isActive() || m_timer.remainingTime() > wait)
        m_timer.start(int(wait));
}

} // namespace ismg
