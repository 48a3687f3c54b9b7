// Where the parts of long inbound messages are kept until their message is
// whole. The journal keeps them on disk; the recorder's part book mirrors
// them in memory so that the event thread never reads the disk, and writes
// its changes into the journal transaction of the batch they belong to.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace store {

class PartStore {
public:
    // `group` names one message (source number, reference, total).
    struct Part {
        int number = 0;
        qint64 arrivedAt = 0; // seconds since the epoch
        QByteArray payload;
    };
    virtual ~PartStore() = default;

    // *added is false when the group already holds that number (a duplicate).
    virtual bool keepPart(const QByteArray &group, int number, qint64 arrivedAt, const QByteArray &payload,
                          bool *added, QString *error) = 0;
    virtual bool parts(const QByteArray &group, QList<Part> *parts, QString *error) = 0; // by number
    virtual bool removeParts(const QByteArray &group, QString *error) = 0;
    // Groups whose first part arrived at or before `arrivedAt`, oldest first.
    virtual bool partGroupsArrivedBy(qint64 arrivedAt, QList<QByteArray> *groups, QString *error) = 0;
};

} // namespace store
