// The system's state and operations without any window: the gateway
// connection, the main database connection, the two working timers, the
// bad-word list, the sequence counter, the login flag, the counters, the
// settings and the status-panel texts. The window (TMainForm) and the headless
// runner are thin views over it.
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

#include "app/ActivityLog.h"
#include "app/Clock.h"
#include "app/Settings.h"
#include "cmpp/Framer.h"
#include "cmpp/Protocol.h"
#include "mt/SubmitRow.h"
#include "store/Database.h"

class QTcpSocket;
namespace store { class Recorder; }

class TCmpp2Core : public QObject {
    Q_OBJECT
public:
    // Runs FormCreate: settings, FSequence := 1, empty bad-word list, panels.
    explicit TCmpp2Core(const QString &programDir, const Clock *clock = nullptr,
                        QObject *parent = nullptr);
    ~TCmpp2Core() override;

    // --- read-only views for the window, the headless runner and tests
    TActivityLog &activityLog() { return *m_log; }
    QString panelText(int index) const { return m_panels[index]; }
    const TCMPP2Parameters &params() const { return FParams; }
    QString programDir() const { return m_programDir; }
    QString iniPath() const { return GetIniConfigFile(m_programDir); }
    bool loggedIn() const { return FLoggedIn; }
    // Logged in on the connection that is open now (outbound work waits for it).
    bool loggedInOnThisConnection() const { return FLoggedIn && m_loginAccepted; }
    quint32 nextSequence() const { return m_seq.FSequence; }
    qint32 submitCount() const { return FSubmitCount; }
    qint32 deliverCount() const { return FDeliverCount; }
    qint32 reportCount() const { return FReportCount; }
    const QList<QByteArray> &badWords() const { return FBadWords; }
    bool loopTimerActive() const { return LoopTimer.isActive(); }
    bool checkTimerActive() const { return CheckTimer.isActive(); }
    QTcpSocket *socket() const { return CMPP2Socket; }
    store::Recorder *recorder() const { return m_recorder.get(); }
    void setClock(const Clock *clock);
    // How long a CMPP_CONNECT may wait for its CMPP_CONNECT_RESP (60 s, CMPP's
    // response time T) and how long a connection attempt may take (5 s).
    void setLoginTimeout(int msecs) { m_loginTimeoutMs = msecs; }
    void setConnectTimeout(int msecs) { m_connectTimeoutMs = msecs; }
    // The read handler's body: bytes as they came off the gateway socket.
    void handleIncoming(const QByteArray &bytes);

    static QString applicationTitle();

public slots:
    void Button_StartClick();
    void Button_ShutClick();
    void FormClose();
    void SpeedButton3Click(); // Config: opens CMPP2.ini in an editor
    void SpeedButton4Click(); // About

signals:
    void panelChanged(int index, const QString &text);
    // Start ran all its steps (CMPP_CONNECT sent) / stopped at a failing step.
    void startCompleted();
    void startAborted();
    void loginAccepted();
    // Shut finished (the socket is closed, records drained as far as allowed).
    void shutCompleted();

private:
    // --- shell (window creation, panels)
    void FormCreate();
    void setPanel(int index, const QString &text);
    void ADOConnBeforeConnect();
    void ADOConnAfterConnect();
    void ADOConnBeforeDisconnect();
    void ADOConnAfterDisconnect();
    void CMPP2SocketConnecting();
    void CMPP2SocketConnect();
    void CMPP2SocketDisconnect();
    void WriteInfo(const QString &text) { m_log->WriteInfo(text); }

    // --- start and stop
    void StartServer();
    bool ConnectToDB();
    void closeDatabase();
    void CheckTimerTimer();

    // --- link: login, link test, logout
    void OpenSocket(std::function<void(bool)> done);
    void CloseSocket();
    bool CMPP2_CONNECT();
    void CMPP2_ACTIVE_TEST(std::function<void(bool)> done = {});
    bool CMPP2_TERMINATE();
    quint32 CMPP2_GetLSH() { return m_seq.CMPP2_GetLSH(); }
    bool sendRequest(const QByteArray &packet); // the one send rule
    void sendResponse(const QByteArray &packet);
    void CMPP2SocketRead();
    void dispatch(const cmpp::Header &h, const QByteArray &packet);
    void onConnectResp(quint32 seq, QByteArrayView body);
    void onTerminateResp(quint32 seq);
    void onActiveTestResp(quint32 seq);
    void onActiveTest(quint32 seq);
    void onTerminate(quint32 seq);
    bool loadBadWords();
    void wireLink();            // timer and socket signals, once
    void dropConnection();      // the one teardown path of a gateway connection
    void onSocketDisconnected();
    void onLoginTimeout();
    void sendActiveTest(quint32 seq, const std::function<void(bool)> &done);

    // --- outbound
    void LoopTimerTimer();
    void onSubmitResp(quint32 seq, QByteArrayView body);
    bool CMPP2_SUBMIT_L(const QByteArray &body, quint32 &sequenceId);
    // One submit run is walked row by row from single-shot timers; a
    // continuation whose run id is no longer m_submitRun does nothing.
    void submitNextRow(quint64 run);
    void pauseBeforeNextRow(quint64 run);
    void endSubmitRun(quint64 run, const QString &failure = {});

    // --- inbound
    void onDeliver(quint32 seq, QByteArrayView body);

    QString m_programDir;
    Clock m_systemClock;
    const Clock *m_clock;
    std::unique_ptr<TActivityLog> m_log;
    QString m_panels[5];

    TCMPP2Parameters FParams;
    QList<QByteArray> FBadWords;
    cmpp::SequenceCounter m_seq;
    bool FLoggedIn = false;
    bool m_loginAccepted = false; // CONNECT_RESP accepted on the current connection
    qint32 FSubmitCount = 0;
    qint32 FDeliverCount = 0;
    qint32 FReportCount = 0;
    QByteArray FSubmitBuf;
    qint32 m_recordThreads = 4;

    QTimer LoopTimer;
    QTimer CheckTimer;
    QTcpSocket *CMPP2Socket = nullptr;
    cmpp::Framer m_framer;

    store::ConnectionSpec m_dbSpec;
    std::unique_ptr<store::Connection> ADOConn;
    std::unique_ptr<store::Recorder> m_recorder;

    quint64 m_generation = 0; // bumps on every Start/Shut: stale continuations do nothing

    // --- link state
    bool m_linkWired = false;
    QPointer<QObject> m_connectWait; // the connection attempt under way (its signals and timer)
    int m_connectTimeoutMs = 5000;
    QTimer m_loginTimer;             // single shot: CMPP_CONNECT_RESP overdue
    int m_loginTimeoutMs = 60000;
    int m_unansweredTests = 0;       // link tests sent without an answer, in a row
    bool m_startLoginPending = false; // the login of a Start is not answered yet

    // The submit run under way: the whole fetched queue, walked by index.
    store::ResultSet m_submitQueue;
    QList<int> m_submitColumns; // column index per queue field, -1 when absent
    qsizetype m_submitRow = 0;
    quint64 m_submitRun = 0;
    bool m_submitRunning = false;
    bool m_submitFailing = false; // logged once when runs start failing, once when they recover
    QElapsedTimer m_submitPause;
    // After a failed run the main connection may be dead (a database server
    // that went away): it is opened again, at most this often.
    QElapsedTimer m_dbReopen;
    static constexpr qint64 DbReopenIntervalMs = 10000;
    void reopenMainConnection();

    // DELIVER_RESPs of the packets handled in one read event; sent once the
    // event's records have been saved (Result 0) or could not be (Result 9).
    struct PendingReply {
        quint32 sequenceId;
        uchar msgId[8];
    };
    QList<PendingReply> m_pendingDeliverReplies;
};
