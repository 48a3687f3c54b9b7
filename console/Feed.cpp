/*
 * Collects events under one mutex and gives up the whole queue at each take(). The first event
 * after a take() calls the wake, and m_woken holds back further wakes until the next one, so a
 * thousand pushes in between post a single event.
 */
#include "console/Feed.h"

namespace console {

void Feed::push(FeedEvent event)
{
    std::unique_lock lock(m_mutex);
    m_events.push_back(std::move(event));
    wakeLocked(lock);
}

void Feed::appendLines(const QStringList &lines)
{
    if (lines.isEmpty())
        return;
    std::unique_lock lock(m_mutex);
    // Only the last event is joined to, so a Cleared between two batches keeps its place.
    if (m_events.empty() || m_events.back().kind != FeedEvent::Lines)
        m_events.push_back(FeedEvent{FeedEvent::Lines, 0, 0, {}, lines, {}});
    else
        m_events.back().lines.append(lines);
    m_lines += int(lines.size());
    checkSizeLocked();
    wakeLocked(lock);
}

void Feed::checkSizeLocked()
{
    if (m_lines <= MaxQueuedLines)
        return;
    // Panel, Link and Init events go too, which is why every stream must start afresh.
    m_events.clear();
    m_lines = 0;
    m_events.push_back(FeedEvent{FeedEvent::Resync, 0, 0, {}, {}, {}});
}

void Feed::wakeLocked(std::unique_lock<std::mutex> &lock)
{
    if (m_woken || !m_wake)
        return;
    m_woken = true;
    // Under the lock, so that setWake(nothing) cannot pass it by; the wake
    // itself only posts an event.
    m_wake();
    (void)lock;
}

std::vector<FeedEvent> Feed::take()
{
    const std::lock_guard lock(m_mutex);
    std::vector<FeedEvent> out;
    out.swap(m_events);
    m_lines = 0;
    m_woken = false;
    return out;
}

void Feed::setWake(std::function<void()> wake)
{
    const std::lock_guard lock(m_mutex);
    m_wake = std::move(wake);
    m_woken = false;
}

} // namespace console
