// Retention on a schedule: after Start and then once an hour, finished rows
// older than KeepDays leave the store (archived first when ArchiveDir is
// set) on a store thread of its own; log files older than KeepLogDays are
// removed; and the journal (Spool.db) is compacted so that it does not keep
// the size of its largest backlog. Each outcome worth knowing is one line in
// the activity log; the totals feed the metrics.
#pragma once

#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <memory>
#include <optional>

#include "app/Settings.h"
#include "store/Database.h"
#include "store/Purge.h"

class ActivityLog;
namespace store { class DbWorker; class Recorder; }

class Retention : public QObject {
    Q_OBJECT
public:
    static constexpr int IntervalMsecs = 3600 * 1000;
    static constexpr int SliceRows = 10000;
    // How long closing the database waits for a purge between two slices;
    // one stuck in the database is left behind (it stops after its slice).
    static constexpr int StopMsecs = 1000;

    Retention(const LoadedSettings &settings, const QString &programDir, ActivityLog &log,
              QObject *parent = nullptr);
    ~Retention() override;

    // At every Start: the purge runs now on a store thread of its own and
    // then every interval; the journal is the recorder's.
    void databaseOpened(const store::ConnectionSpec &database, store::Recorder *recorder);
    // At Shut (and before a Start reopens): a purge stops after its slice.
    void databaseClosed();

    // Since the program started.
    QMap<QString, quint64> purgedTotals() const { return m_purged; }
    QMap<QString, quint64> archivedTotals() const { return m_archived; }
    // Age of the oldest finished row the store keeps, as the last purge saw it.
    std::optional<qint64> oldestFinishedSeconds() const { return m_oldest; }
    bool purgeRunning() const { return m_running; }

    // Tests: another interval than an hour.
    void setIntervalForTests(int msecs);
    // Runs what an hourly tick runs, now.
    void runNow();

signals:
    void purgeFinished(); // a purge run ended, whatever its outcome

private:
    void onPurgeFinished(const store::PurgeOutcome &outcome);
    void removeLogFiles();

    LoadedSettings m_settings;
    QString m_programDir;
    QString m_archiveDir;
    ActivityLog &m_log;
    QTimer m_timer;
    store::ConnectionSpec m_database;
    store::Recorder *m_recorder = nullptr;
    std::unique_ptr<store::DbWorker> m_worker;
    std::shared_ptr<std::atomic<bool>> m_stop;
    bool m_running = false;
    bool m_missingSaid = false; // the database has no CMPP2_PURGE: said once per Start
    QMap<QString, quint64> m_purged;
    QMap<QString, quint64> m_archived;
    std::optional<qint64> m_oldest;
};
