// The parts of long inbound messages as the event thread sees them: the
// journal's parts held in memory (read once at Start), with the changes of
// batches still on their way to the journal already applied. Each change is
// also noted for the open batch, which writes it in its own journal
// transaction. A batch that fails takes back every change not yet
// committed: the batches after it fail with it (the recorder sees to that),
// since they were built on its changes. Event thread only.
#pragma once

#include <QHash>
#include <QMap>
#include "store/PartStore.h"

namespace store {

class PartBook : public PartStore {
public:
    struct Change {
        QByteArray group;
        bool remove = false; // the whole group; else one part kept
        Part part;
    };

    // What the journal held at Start.
    void load(const QList<std::pair<QByteArray, Part>> &parts);

    bool keepPart(const QByteArray &group, int number, qint64 arrivedAt, const QByteArray &payload, bool *added,
                  QString *error) override;
    bool parts(const QByteArray &group, QList<Part> *parts, QString *error) override;
    bool removeParts(const QByteArray &group, QString *error) override;
    bool partGroupsArrivedBy(qint64 arrivedAt, QList<QByteArray> *groups, QString *error) override;

    // The changes noted since the last call: the open batch's.
    QList<Change> takeChanges();
    // A batch's changes are in the journal.
    void committed(const QList<Change> &changes);
    // A batch failed: only what the journal holds remains (and the open
    // batch's changes, noted after it).
    void discardUncommitted();

private:
    using Groups = QHash<QByteArray, QMap<int, Part>>;
    static void apply(Groups &groups, const Change &change);
    Groups m_committed;
    Groups m_view;
    QList<Change> m_open;
};

} // namespace store
