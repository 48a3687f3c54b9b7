// The outbox: on each tick of its timer it fetches the outbound queue, sends
// each row as a CMPP_SUBMIT over the gateway link, marks the row with the
// Sequence_Id that went out and paces the rows by the configured delay. It
// also takes the gateway's answers to those SUBMITs and hands them to the
// recorder. Rows are walked from single-shot timers, so the gateway's packets
// and the operator's buttons are handled between rows.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>

#include "link/GatewayLink.h"
#include "mt/QueueRow.h"
#include "store/Database.h"

namespace store { class Recorder; }

namespace mt {

struct OutboxSettings {
    int loopIntervalMs = 1000; // 0: the loop never ticks
    int delayMs = 20;          // pause after each SUBMIT (0: until the clock moves on; < 0: none)
    QByteArray spCorpId;       // GBK, Msg_src of every SUBMIT
    bool maskBadWords = false;
    int baseFetchFlag = 1;
};

class Outbox : public QObject {
    Q_OBJECT
public:
    // database() gives the main connection (null when there is none);
    // reopenDatabase() replaces it with a fresh one.
    Outbox(gateway::GatewayLink &link, std::function<store::Connection *()> database,
           std::function<void()> reopenDatabase, QObject *parent = nullptr);

    void setSettings(const OutboxSettings &s);
    void setBadWords(const QList<QByteArray> &words) { m_badWords = words; }
    const QList<QByteArray> &badWords() const { return m_badWords; }
    void setRecorder(store::Recorder *recorder) { m_recorder = recorder; }

    // The timer runs between start() and stop(); a run under way ends at its next row.
    void start();
    void stop();
    bool timerActive() const { return m_timer.isActive(); }

    int acceptedCount() const { return m_accepted; }
    void resetCounts() { m_accepted = 0; }

    // One queue run now (what the timer's tick does).
    void tick();
    // The gateway's answer to one of our SUBMITs.
    void onSubmitAnswered(quint32 sequenceId, QByteArrayView body);

signals:
    void logLine(const QString &text);
    void acceptedCountChanged(int count);

private:
    void submitNextRow(quint64 run);
    void pauseBeforeNextRow(quint64 run);
    void endRun(quint64 run, const QString &failure = {});

    gateway::GatewayLink &m_link;
    std::function<store::Connection *()> m_database;
    std::function<void()> m_reopenDatabase;
    store::Recorder *m_recorder = nullptr;
    OutboxSettings m_settings;
    QList<QByteArray> m_badWords;
    QTimer m_timer;
    bool m_started = false;
    int m_accepted = 0;

    // The run under way: the whole fetched queue, walked by index.
    store::ResultSet m_queue;
    std::unique_ptr<QueueRowReader> m_reader;
    qsizetype m_row = 0;
    quint64 m_run = 0;
    bool m_running = false;
    bool m_failing = false; // logged once when runs start failing, once when they recover
    QElapsedTimer m_pause;
    QByteArray m_body; // reused for every SUBMIT body
    // After a failed run the main connection may be dead (a database server
    // that went away): it is opened again, at most this often.
    QElapsedTimer m_dbReopen;
    static constexpr qint64 DbReopenIntervalMs = 10000;
};

} // namespace mt
