// Retention: finished rows older than KeepDays leave the store through the
// database's CMPP2_PURGE procedure, in slices, on a store thread (never on
// the event thread). With an archive directory, each slice is first picked,
// read and appended to the archive files (synced), and only then deleted:
// a crash in between leaves a row in both places, never in neither.
#pragma once

#include <QDate>
#include <QMap>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <optional>

namespace store {

class Connection;

struct PurgeSettings {
    int keepDays = 0;        // 0: keep for ever (nothing is purged)
    QString archiveDir;      // absolute; empty: no archive
    int sliceRows = 10000;   // @Limit of each call
    // The connection's instance (ConnectionSpec::instanceId): the procedure
    // keeps each instance's slice apart under it ('' for none).
    QString instanceId;
    // Tests only: called once a slice is archived and before it is deleted;
    // returning false ends the run there, as a crash at that point would.
    std::function<bool()> afterArchive;
};

struct PurgeOutcome {
    enum class State {
        Done,               // every finished old row is gone (or nothing was due)
        Off,                // KeepDays is 0
        NoProcedure,        // the database has no CMPP2_PURGE
        NoArchiveParameter, // archive wanted, the procedure cannot pick without deleting
        Failed,             // a database call or the archive failed: see error
        Stopped,            // asked to stop between two slices
    };
    State state = State::Done;
    QString error;
    QMap<QString, qint64> purged;   // by table
    QMap<QString, qint64> archived; // by table
    // Age of the oldest finished row the store keeps, in seconds, by the
    // procedures' clock; empty when the procedure did not say.
    std::optional<qint64> oldestSeconds;
    int slices = 0;

    qint64 totalPurged() const;
    qint64 totalArchived() const;
};

inline constexpr char kPurgeProcedure[] = "CMPP2_PURGE";

// The tables the reference procedure purges, in the order it picks them.
const QStringList &purgeTables();

// Calls CMPP2_PURGE in slices until a slice comes back short, after a call
// that starts the run afresh (the procedure carries each table's position
// from one slice to the next). The archive files are named by `day`. `stop`
// (when given) is read between slices.
PurgeOutcome purgeFinishedRows(Connection &db, const PurgeSettings &settings, const QDate &day,
                               const std::atomic<bool> *stop = nullptr);

} // namespace store
