/*
 * Keeps two maps of message parts: one of committed parts, one a working view that also carries
 * changes still pending. Reads and duplicate checks use the view, while each write alters it and
 * queues the same change. Lists from takeChanges() must reach committed() in the order taken,
 * since replaying them brings the first map level.
 */
#include "store/PartBook.h"

#include <algorithm>
#include <limits>

namespace store {

void PartBook::apply(Groups &groups, const Change &change)
{
    if (change.remove)
        groups.remove(change.group);
    else
        groups[change.group].insert(change.part.number, change.part);
}

void PartBook::load(const QList<std::pair<QByteArray, Part>> &parts)
{
    m_committed.clear();
    m_open.clear();
    for (const auto &[group, part] : parts)
        m_committed[group].insert(part.number, part);
    m_view = m_committed;
}

bool PartBook::keepPart(const QByteArray &group, int number, qint64 arrivedAt, const QByteArray &payload,
                        bool *added, QString *)
{
    const auto it = m_view.constFind(group);
    *added = it == m_view.cend() || !it->contains(number);
    // A repeated number keeps the part stored first and queues nothing.
    if (!*added)
        return true;
    Change change{group, false, Part{number, arrivedAt, payload}};
    apply(m_view, change);
    m_open.append(std::move(change));
    return true;
}

bool PartBook::parts(const QByteArray &group, QList<Part> *parts, QString *)
{
    // QMap iterates by ascending key, which gives the order by part number.
    const auto it = m_view.constFind(group);
    if (it != m_view.cend())
        for (const Part &p : *it)
            parts->append(p);
    return true;
}

bool PartBook::removeParts(const QByteArray &group, QString *)
{
    Change change{group, true, {}};
    apply(m_view, change);
    m_open.append(std::move(change));
    return true;
}

bool PartBook::partGroupsArrivedBy(qint64 arrivedAt, QList<QByteArray> *groups, QString *)
{
    QList<std::pair<qint64, QByteArray>> found;
    for (auto it = m_view.cbegin(); it != m_view.cend(); ++it) {
        qint64 first = std::numeric_limits<qint64>::max();
        for (const Part &p : *it)
            first = std::min(first, p.arrivedAt);
        // With arrivals at 50 and 70, first is 50, so a limit of 60 includes the group.
        if (!it->isEmpty() && first <= arrivedAt)
            found.append({first, it.key()});
    }
    // Equal times fall back to comparing group keys.
    std::sort(found.begin(), found.end());
    for (const auto &f : std::as_const(found))
        groups->append(f.second);
    return true;
}

QList<PartBook::Change> PartBook::takeChanges()
{
    QList<Change> changes;
    changes.swap(m_open);
    return changes;
}

void PartBook::committed(const QList<Change> &changes)
{
    for (const Change &c : changes)
        apply(m_committed, c);
}

void PartBook::discardUncommitted()
{
    // This drops changes already taken but not committed; those still in m_open are then reapplied
    // in order.
    m_view = m_committed;
    for (const Change &c : std::as_const(m_open))
        apply(m_view, c);
}

} // namespace store
