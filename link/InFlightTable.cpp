/*
 * Keeps unanswered requests by Sequence_Id beside a running count per command, and both must
 * change together. Requests enter through offer() and leave by a matching answer, by age or all at
 * once. offer() does not check the capacity, so a caller has to ask hasRoomFor() first.
 */
#include "link/InFlightTable.h"

#include <algorithm>

#include "cmpp/Protocol.h"

namespace gateway {

bool InFlightTable::hasRoomFor(quint32 commandId) const
{
    // Only SUBMITs are bounded, and a capacity of 0 or less lifts the bound.
    if (commandId != cmpp::CMPP_SUBMIT || m_capacity <= 0)
        return true;
    return countOf(commandId) < m_capacity;
}

int InFlightTable::countOf(quint32 commandId) const
{
    return m_perCommand.value(commandId, 0);
}

void InFlightTable::offer(const InFlight &entry)
{
    // A Sequence_Id comes round again only after 2^32 requests; the older
    // request is long gone by then.
    auto old = m_entries.constFind(entry.sequenceId);
    // Uncount the old entry before insert() overwrites its commandId.
    if (old != m_entries.cend())
        --m_perCommand[old->commandId];
    m_entries.insert(entry.sequenceId, entry);
    ++m_perCommand[entry.commandId];
}

bool InFlightTable::complete(quint32 sequenceId, quint32 commandId, InFlight *entry)
{
    auto it = m_entries.find(sequenceId);
    // An answer for another command leaves the request waiting.
    if (it == m_entries.end() || it->commandId != commandId)
        return false;
    if (entry)
        *entry = *it;
    --m_perCommand[it->commandId];
    m_entries.erase(it);
    return true;
}

QList<InFlight> InFlightTable::expire(qint64 nowMs, qint64 maxAgeMs, quint32 commandId)
{
    QList<InFlight> out;
    if (countOf(commandId) == 0)
        return out;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        // The limit is inclusive: sent at 1000 with maxAgeMs 2000, a request expires at 3000.
        if (it->commandId == commandId && nowMs - it->sentAtMs >= maxAgeMs) {
            out.append(*it);
            --m_perCommand[it->commandId];
            it = m_entries.erase(it);
        } else {
            ++it;
        }
    }
    // The table is keyed by Sequence_Id, so oldest-first order needs a sort.
    std::sort(out.begin(), out.end(),
              [](const InFlight &a, const InFlight &b) { return a.sentAtMs < b.sentAtMs; });
    return out;
}

QList<InFlight> InFlightTable::takeAll()
{
    QList<InFlight> out = m_entries.values();
    std::sort(out.begin(), out.end(),
              [](const InFlight &a, const InFlight &b) { return a.sentAtMs < b.sentAtMs; });
    m_entries.clear();
    m_perCommand.clear();
    return out;
}

} // namespace gateway
