// Requests sent to the gateway and not answered yet, keyed by Sequence_Id.
// The link fills it when a request goes out and empties it when the answer
// comes, the connection closes or an entry grows too old; what leaves without
// an answer is handed back to the caller, never forgotten.
#pragma once

#include <QHash>
#include <QList>
#include <QMetaType>
#include <QString>

namespace gateway {

struct InFlight {
    quint32 sequenceId = 0;
    quint32 commandId = 0;
    QString key;        // what the request was for (the queue row's ID for a SUBMIT)
    qint64 sentAtMs = 0; // monotonic milliseconds
};

class InFlightTable {
public:
    // capacity 0: no limit.
    explicit InFlightTable(int capacity = 0) : m_capacity(capacity) {}

    void setCapacity(int capacity) { m_capacity = capacity; }
    int capacity() const { return m_capacity; }
    int size() const { return int(m_entries.size()); }
    // Room for one more entry of this command (only SUBMITs count against the window).
    bool hasRoomFor(quint32 commandId) const;
    int countOf(quint32 commandId) const;
    // A request of this command waits under this Sequence_Id.
    bool contains(quint32 sequenceId, quint32 commandId) const
    {
        const auto it = m_entries.constFind(sequenceId);
        return it != m_entries.cend() && it->commandId == commandId;
    }

    void offer(const InFlight &entry);
    // The entry answered by this Sequence_Id, removed; false when none was waiting.
    bool complete(quint32 sequenceId, quint32 commandId, InFlight *entry = nullptr);
    // Entries sent at or before nowMs - maxAgeMs, removed, oldest first.
    QList<InFlight> expire(qint64 nowMs, qint64 maxAgeMs, quint32 commandId);
    // Everything, removed (the connection closed).
    QList<InFlight> takeAll();

private:
    int m_capacity = 0;
    QHash<quint32, InFlight> m_entries;
    QHash<quint32, int> m_perCommand;
};

} // namespace gateway

Q_DECLARE_METATYPE(gateway::InFlight)
