// Spool.db: the local journal of records not yet in the database. A record
// is appended (and synced) before its packet is acknowledged, and removed
// only after its database call succeeded, so neither a crash nor a long
// database outage loses it. An SQLite file of its own, whatever the store is.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <memory>
#include "store/PartStore.h"

namespace store {

class Journal : public PartStore {
public:
    struct Entry {
        qint64 id = 0;
        int kind = 0;
        QByteArray payload;
    };

    // The writer (one, on the recorder's journal thread) appends and removes;
    // readers (the pool threads) only read back what does not fit in memory.
    // With a single writer nobody waits for SQLite's lock.
    enum class Role { Writer, Reader };

    // Opens the journal on the calling thread, which alone may use it. The
    // writer creates the file; commit() syncs to disk before it returns. The
    // writer also checks an existing file (SQLite's quick check and a read of
    // its tables): a damaged journal is refused, never rewritten, since its
    // records may be the only copy.
    static std::unique_ptr<Journal> open(const QString &path, Role role, QString *error);
    // The same check without changing anything (for --check): true when the
    // file is missing (the first Start makes it) or sound.
    static bool check(const QString &path, QString *error);
    ~Journal() override;

    bool begin(QString *error);
    bool append(int kind, const QByteArray &payload, qint64 *id, QString *error);
    // Removal need not be synced: a removal lost in a crash only replays a
    // record that the procedures store once.
    bool remove(const QList<qint64> &ids, QString *error);
    // Synced: on disk when it returns (what is acknowledged to the gateway).
    // Unsynced: in the operating system, so it survives a kill -9 but not a
    // power cut; the next synced commit covers it too.
    enum class Sync { Synced, Unsynced };
    bool commit(QString *error, Sync sync = Sync::Synced);
    void rollback();

    // Parts of long inbound messages, kept in the same file until their
    // message is whole: written inside the transaction whose commit precedes
    // the DELIVER_RESP, so an acknowledged part is never lost. Writer only.
    bool keepPart(const QByteArray &group, int number, qint64 arrivedAt, const QByteArray &payload, bool *added,
                  QString *error) override;
    bool parts(const QByteArray &group, QList<Part> *parts, QString *error) override;
    bool removeParts(const QByteArray &group, QString *error) override;
    bool partGroupsArrivedBy(qint64 arrivedAt, QList<QByteArray> *groups, QString *error) override;
    // Every kept part with its group, for the part book at Start.
    bool allParts(QList<std::pair<QByteArray, Part>> *parts, QString *error);
    // True when parts were kept or removed since the last begin(): such a
    // commit acknowledges a DELIVER and must be synced.
    bool partsChanged() const;

    // The highest Sequence_Id the program may have used for a submission, so
    // that a later run never numbers a SUBMIT the same as a row that may still
    // wait for its answer. 0 when none was kept. Writer only.
    bool sequenceReserve(quint32 *upTo, QString *error);
    // Kept inside the open transaction (with the marks it covers).
    bool setSequenceReserve(quint32 upTo, QString *error);

    // Up to `limit` entries with an id above `afterId`, oldest first.
    bool load(qint64 afterId, int limit, QList<Entry> *entries, QString *error);
    qint64 count(QString *error);

    static QString fileName() { return QStringLiteral("Spool.db"); }

    // Gives back the disk a past backlog took: the write-ahead log is folded
    // into the file and cut to nothing (PRAGMA wal_checkpoint(TRUNCATE)), and
    // a journal that holds no record and no part is vacuumed first. Writer
    // only, outside a transaction. A reader in the middle of a read leaves
    // the log as it is until the next time.
    bool compact(QString *error);

private:
    Journal();
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace store
