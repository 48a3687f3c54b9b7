/*
 * Runs the periodic clean-up of log files, the journal and finished database rows. Log files and
 * the journal are handled directly in runNow(), while the purge is posted to a worker thread and
 * its outcome returns to onPurgeFinished() through the application object. databaseOpened() sets
 * up the worker and its stop flag, and databaseClosed() takes them down. m_running lets one purge
 * be asked for at a time. The totals are kept across closing and reopening.
 */
#include "app/Retention.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QPointer>
#include <QStringList>

#include "app/ActivityLog.h"
#include "app/RetentionLogFiles.h"
#include "store/DbWorker.h"
#include "store/Recorder.h"

Retention::Retention(const LoadedSettings &settings, const QString &programDir, ActivityLog &log, QObject *parent)
    : QObject(parent),
      m_settings(settings),
      m_programDir(programDir),
      m_archiveDir(archiveDirectory(settings.archiveDir, programDir)),
      m_log(log)
{
    m_timer.setInterval(IntervalMsecs);
    connect(&m_timer, &QTimer::timeout, this, &Retention::runNow);
    // Log files go whether or not a database is open.
    if (m_settings.keepLogDays > 0)
        m_timer.start();
}

Retention::~Retention() { databaseClosed(); }

void Retention::setIntervalForTests(int msecs)
{
    m_timer.setInterval(msecs);
}

void Retention::databaseOpened(const store::ConnectionSpec &database, store::Recorder *recorder)
{
    // Takes down whatever an earlier opening left, so that this object holds one worker at most.
    databaseClosed();
    m_database = database;
    m_recorder = recorder;
    m_missingSaid = false;
    if (m_settings.keepDays > 0) {
        // Each opening gets a flag of its own, shared with the jobs posted under it. A worker left
        // behind still sees its old flag set, while the new purge starts with a clear one.
        m_stop = std::make_shared<std::atomic<bool>>(false);
        m_worker = std::make_unique<store::DbWorker>(database);
        m_worker->setObjectName(QStringLiteral("retention")); // the thread's name in profiles
        m_worker->start();
    }
    if (m_settings.keepDays > 0 || m_settings.keepLogDays > 0 || m_recorder) {
        m_timer.start();
        runNow();
    }
}

void Retention::databaseClosed()
{
    // The recorder is not owned here. The pointer is dropped so that later ticks, which may go on
    // for the log files, do not reach it.
    m_recorder = nullptr;
    if (m_stop)
        m_stop->store(true);
    // When the worker does not end within StopMsecs, release() gives up ownership to leave(), and
    // the reset() below finds nothing to delete.
    if (m_worker && !m_worker->stop(StopMsecs))
        store::DbWorker::leave(m_worker.release());
    m_worker.reset();
    // The next opening must be able to purge at once, without waiting for an answer from the
    // worker just dropped.
    m_running = false;
    if (m_settings.keepLogDays <= 0)
        m_timer.stop();
}

void Retention::removeLogFiles()
{
    // With keepLogDays at 0 the helper removes nothing and sets failed to 0, so neither line is
    // written.
    int failed = 0;
    const int removed = removeOldLogFiles(QDir(m_programDir).filePath(QStringLiteral("Log")), m_settings.keepLogDays,
                                          QDateTime::currentDateTime(), &failed);
    if (removed > 0)
        m_log.writeLine(QStringLiteral("已删除%1个超过%2天的日志文件.").arg(removed).arg(m_settings.keepLogDays));
    if (failed > 0)
        m_log.writeLine(QStringLiteral("%1个超过%2天的日志文件无法删除.").arg(failed).arg(m_settings.keepLogDays));
}

void Retention::runNow()
{
    removeLogFiles();
    if (m_recorder)
        m_recorder->compactJournal();
    // A tick that comes while a purge is still running skips only the purge; the log files and the
    // journal have had their turn already.
    if (!m_worker || m_running)
        return;
    m_running = true;
    // The job gets its settings, the date and the stop flag by value, because it runs on another
    // thread and may outlast this object. The date is fixed here, so a purge that runs past
    // midnight keeps the same day.
    store::PurgeSettings settings;
    settings.keepDays = m_settings.keepDays;
    settings.archiveDir = m_archiveDir;
    settings.sliceRows = SliceRows;
    settings.instanceId = m_database.instanceId;
    const QDate day = QDate::currentDate();
    const std::shared_ptr<std::atomic<bool>> stop = m_stop;
    // The answer goes through the application object, which outlives a
    // store thread left behind at Shut; this object may be gone by then.
    QPointer<Retention> self(this);
    m_worker->post([self, settings, day, stop](store::Connection *db) {
        store::PurgeOutcome outcome;
        // Without a connection the job still sends a Failed outcome along the usual path. If it
        // sent none, m_running would stay set and later ticks would skip the purge.
        if (db) {
            outcome = store::purgeFinishedRows(*db, settings, day, stop.get());
        } else {
            outcome.state = store::PurgeOutcome::State::Failed;
            outcome.error = QStringLiteral("the database cannot be opened");
        }
        QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, outcome] {
                    // Tested on the application object's thread when the answer is delivered, not
                    // in the job, since this object may be destroyed between the two.
                    if (self)
                        self->onPurgeFinished(outcome);
                },
                Qt::QueuedConnection);
        return outcome.state != store::PurgeOutcome::State::Failed;
    });
}

void Retention::onPurgeFinished(const store::PurgeOutcome &outcome)
{
    using State = store::PurgeOutcome::State;
    m_running = false;
    // Negative counts are taken as 0; cast to unsigned they would add a huge number to the totals.
    for (auto it = outcome.purged.cbegin(); it != outcome.purged.cend(); ++it)
        m_purged[it.key()] += quint64(qMax<qint64>(0, it.value()));
    for (auto it = outcome.archived.cbegin(); it != outcome.archived.cend(); ++it)
        m_archived[it.key()] += quint64(qMax<qint64>(0, it.value()));
    // A run that reports no age leaves the last known one in place.
    if (outcome.oldestSeconds)
        m_oldest = outcome.oldestSeconds;

    if (outcome.totalPurged() > 0) {
        QStringList parts;
        for (auto it = outcome.purged.cbegin(); it != outcome.purged.cend(); ++it)
            if (it.value() > 0)
                parts << QStringLiteral("%1 %2").arg(it.key()).arg(it.value());
        QString line = QStringLiteral("已清理%1条超过%2天的已完成记录(%3).")
                               .arg(outcome.totalPurged())
                               .arg(m_settings.keepDays)
                               .arg(parts.join(QStringLiteral(", ")));
        if (!m_archiveDir.isEmpty())
            line += QStringLiteral("删除前已归档到%1.").arg(QDir::toNativeSeparators(m_archiveDir));
        m_log.writeLine(line);
    }
    switch (outcome.state) {
    case State::NoProcedure:
        // Both missing cases share this flag, so the hourly runs repeat neither line until
        // databaseOpened() clears it.
        if (!m_missingSaid)
            m_log.writeLine(QStringLiteral("数据库没有过程CMPP2_PURGE,已完成的记录不会被清理."));
        m_missingSaid = true;
        break;
    case State::NoArchiveParameter:
        if (!m_missingSaid)
            m_log.writeLine(QStringLiteral("数据库过程CMPP2_PURGE没有参数@Archive,无法先归档,已完成的记录不会被清理."));
        m_missingSaid = true;
        break;
    case State::Failed:
        m_log.writeLine(QStringLiteral("清理已完成的记录失败: %1").arg(outcome.error));
        break;
    // Nothing more to log: rows that a stopped run had already purged were added to the totals and
    // reported above.
    case State::Done:
    case State::Off:
    case State::Stopped:
        break;
    }
    emit purgeFinished();
}
