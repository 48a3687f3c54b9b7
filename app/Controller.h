// What the operator drives: Start and Shut, the main database connection and
// the recorder, the status-bar panels and the log lines. It owns the gateway
// links (`Connections` of them, all to the same gateway with the same
// account), the outbox that feeds them and the inbox, and wires them together;
// the window and the headless runner are thin views over it.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

#include "app/ActivityLog.h"
#include "app/Clock.h"
#include "app/Settings.h"
#include "app/TrafficCounters.h"
#include "link/GatewayLink.h"
#include "store/Database.h"

namespace store { class Recorder; class InstanceLock; class DbOpenCheck; }
namespace mt { class Outbox; }
namespace mo { class Inbox; }
class Retention;

class Controller : public QObject, private gateway::IncomingHandler {
    Q_OBJECT
public:
    enum class Panel { Database = 0, Network = 1, Submitted = 2, Delivered = 3, Reports = 4 };
    static constexpr int PanelCount = 5;

    // Reads the settings; nothing is connected and no timer runs until Start.
    explicit Controller(const QString &programDir, const Clock *clock = nullptr,
                        QObject *parent = nullptr);
    ~Controller() override;

    // --- read-only views for the window, the headless runner and tests
    ActivityLog &activityLog() { return *m_log; }
    QString panelText(int index) const { return m_panels[index]; }
    QString panelText(Panel p) const { return m_panels[int(p)]; }
    const IniParameters &params() const { return m_params; }
    const LoadedSettings &settings() const { return m_settings; }
    // Totals for the metrics endpoint (never reset by Start).
    const TrafficCounters &counters() const { return m_counters; }
    // Recordings tried again after a failed database call, over every
    // recorder since the program started.
    quint64 recordingRetries() const;
    QString programDir() const { return m_programDir; }
    QString iniPath() const { return iniFilePath(m_programDir); }
    // A session was opened by Start and not shut (survives a dropped
    // connection): on any of the links.
    bool loggedIn() const;
    // Some link is logged in on the connection it has open now (outbound
    // work waits for one).
    bool loggedInOnThisConnection() const;
    // Links logged in on their connection now, of linkCount().
    int linksUp() const;
    quint32 nextSequence() const;
    int submitCount() const;
    int deliverCount() const;
    int reportCount() const;
    const QList<QByteArray> &badWords() const;
    bool loopTimerActive() const;
    bool shutInProgress() const { return m_shutting; }
    bool checkTimerActive() const; // some link runs its link tests
    store::Recorder *recorder() const { return m_recorder.get(); }
    // Purges finished rows and old log files on a schedule (KeepDays, KeepLogDays).
    Retention &retention() const { return *m_retention; }
    // Why recording cannot work because of the journal (Spool.db): it could
    // not be opened or read at the last Start, or its last write failed.
    // Empty when it works.
    QString journalProblem() const;
    // The first gateway link, for views and tests that look below the controller.
    gateway::GatewayLink &link() { return *m_links.front(); }
    // All of them: `Connections` links, numbered from 0.
    gateway::GatewayLink &link(int index) { return *m_links.at(size_t(index)); }
    int linkCount() const { return int(m_links.size()); }
    int linksConnected() const;
    const mt::Outbox &outbox() const { return *m_outbox; }
    mt::Outbox &outbox() { return *m_outbox; }
    void setClock(const Clock *clock);
    // Tests only: a link-test period below CheckTime's floor, for every link
    // (tests of link tests and reconnection would otherwise wait 10 s a tick).
    // Not a setting: an operator cannot reach it.
    void setLinkTestPeriodForTests(int msecs);
    // Tests only: how long Start waits for the database to answer (a
    // database that hangs would otherwise hold a test DatabaseWaitMs).
    void setDatabaseWaitForTests(int msecs);
    // How long Start waits for the database to answer its connection.
    static constexpr int DatabaseWaitMs = 30000;

    static QString applicationTitle();

public slots:
    void start();
    void shut();
    void close();       // the window closes: Shut
    void openConfig();  // CMPP2.ini in the desktop's editor
    void showAbout();

signals:
    void panelChanged(int index, const QString &text);
    // Start ran all its steps (CMPP_CONNECT sent) / stopped at a failing step.
    void startCompleted();
    void startAborted();
    void loginAccepted();
    // Shut finished (the socket is closed, records drained as far as allowed).
    void shutCompleted();

private:
    void setPanel(Panel p, const QString &text);
    void writeInfo(const QString &text) { m_log->writeLine(text); }
    void wireLink(int index);
    void updateNetworkPanel(const QString &oneLinkText);
    QString linkPrefix(int index) const; // what a link's log lines start with
    void applyLinkSettings();
    void startAfterClose(quint64 generation);
    void checkDatabase(quint64 generation);
    void databaseChecked(store::DbOpenCheck *check, quint64 generation, bool ok, const QString &error,
                         bool created, const QStringList &notices);
    void abandonDatabaseCheck();
    void databaseFailed(const QString &error); // the panel and the two lines of a failed connection
    bool openDatabase(bool created, const QStringList &notices);
    void closeDatabaseThen(std::function<void()> then);
    void drainTick();
    cmpp::Version linkVersion() const; // the Version setting, 2.0 when it names none
    bool loadBadWords();
    bool onLoginAccepted(int index); // the link's login gate
    void onLinkNotice(int index, gateway::LinkEvent n, qint64 arg);
    void onLinkState(int index, gateway::State s, gateway::LinkEvent e);
    void openOtherLinks();
    void closeOtherLinks();
    bool anyLinkConnected() const;
    void abortStart();
    void finishShut();
    void dropShutWait();
    void waitThen(std::function<bool()> done, int timeoutMs, quint64 generation,
                  std::function<void()> then);
    static constexpr int AnswersWaitMs = 5000; // Shut waits this long for SUBMIT answers
    static constexpr int LogoutWaitMs = 2000;  // and this long for the logout's answer
    static constexpr int ShutPollMs = 10;
    static constexpr int DrainPollMs = 20; // how often closing looks at the records left
    // How long closing the database waits for the recorder's threads once
    // they are told to stop; one stuck in a database call is left behind.
    static constexpr int RecorderStopMs = 1000;
    // Answers to no SUBMIT in flight: one line, then one line per this
    // period saying how many more were dropped.
    static constexpr int StrayAnswersQuietMs = 10000;
    void strayAnswer(quint32 sequenceId, const cmpp::SubmitResp *answer);

    // What every link hands on (gateway::IncomingHandler): the controller
    // opens a recorder batch per read event and, once it is committed, has
    // the link send the DELIVERs' answers.
    void readEventStarted() override;
    void submitAnswered(quint32 sequenceId, const cmpp::Decoded<cmpp::SubmitResp> &answer,
                        const gateway::InFlight *request) override;
    void deliverReceived(const cmpp::Deliver &deliver, bool fixedPartRead) override;
    void readEventFinished(gateway::DeliverReplies replies) override;
    void answerDelivers(const gateway::DeliverReplies &replies, bool saved);

    QString m_programDir;
    Clock m_systemClock;
    const Clock *m_clock;
    std::unique_ptr<ActivityLog> m_log;
    QString m_panels[PanelCount];

    IniParameters m_params;
    LoadedSettings m_settings;
    int m_linkTestPeriodForTests = -1; // < 0: from CheckTime

    store::ConnectionSpec m_dbSpec;
    store::DbOpenCheck *m_dbCheck = nullptr; // Start's check of the database, while it runs
    std::vector<QPointer<store::DbOpenCheck>> m_abandonedChecks; // given up on, perhaps still running
    static constexpr unsigned long AbandonedCheckExitWaitMs = 2000;
    QTimer m_databaseWait;             // single shot: the check took too long
    int m_databaseWaitMs = DatabaseWaitMs;
    QTimer m_drainWait;                // closing: looks at the records left
    QElapsedTimer m_drainTime;         // since closing began
    std::function<void()> m_afterClose; // what goes on once the database is closed
    std::unique_ptr<store::Recorder> m_recorder;
    std::unique_ptr<store::InstanceLock> m_instanceLock; // held from the first Start on
    QString m_journalOpenError;    // the journal refused at the last Start
    quint64 m_earlierRetries = 0;  // of the recorders closed before this one
    bool m_sequenceRestored = false; // the counter was set from the journal once
    QTimer m_strayAnswersQuiet;    // single shot: stray answers are counted, not logged
    int m_strayAnswersDropped = 0; // while it runs

    // One Sequence_Id counter for all links: marks and answers are keyed by it.
    cmpp::SequenceCounter m_sequence;
    std::vector<std::unique_ptr<gateway::GatewayLink>> m_links;
    std::unique_ptr<mt::Outbox> m_outbox;
    std::unique_ptr<mo::Inbox> m_inbox;

    quint64 m_generation = 0;      // bumps on every Start/Shut: stale continuations do nothing
    bool m_startPending = false;   // the login of a Start is not answered yet
    quint64 m_eventGeneration = 0; // generation when the current read event began
    QPointer<store::Recorder> m_eventRecorder; // the current read event opened a batch on it
    bool m_shutting = false;       // a Shut waits for answers or for the logout's answer
    std::vector<bool> m_logoutAwaited; // per link: this Shut's TERMINATE waits for its answer
    bool m_logoutSent = false;     // this Shut's CMPP_TERMINATE went out (or failed)
    std::unique_ptr<QTimer> m_shutWait;
    TrafficCounters m_counters;
    std::unique_ptr<Retention> m_retention;
};
