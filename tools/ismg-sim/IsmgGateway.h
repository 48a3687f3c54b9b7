// A CMPP 2.0 or 3.0 gateway (ISMG) for tests, the demo and the benchmarks: listens on
// a loopback port, checks logins, answers link tests, SUBMITs and TERMINATE,
// sends status reports and MO messages, checks every DELIVER_RESP, and has
// switches for the faults a real gateway and a real network produce.
// Everything runs on the thread that owns it, driven by its event loop.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <memory>

#include "cmpp/Protocol.h"
#include "tools/ismg-sim/GatewayPackets.h"
#include "tools/ismg-sim/IsmgConfig.h"
#include "tools/ismg-sim/IsmgStats.h"
#include "tools/ismg-sim/SubmitRecord.h"

class QTcpServer;

namespace ismg {

class Session;
class SubmitDesk;
class DeliverDesk;

class IsmgGateway : public QObject {
    Q_OBJECT
public:
    explicit IsmgGateway(QObject *parent = nullptr);
    explicit IsmgGateway(const IsmgConfig &config, QObject *parent = nullptr);
    ~IsmgGateway() override;

    // Port 0 picks a free port; port() tells which.
    bool listen(quint16 port = 0, const QHostAddress &address = QHostAddress::LocalHost);
    quint16 port() const;
    QHostAddress address() const;
    QString errorString() const;
    void close(); // stops listening and aborts every connection

    const IsmgConfig &config() const { return m_config; }
    void setConfig(const IsmgConfig &config);

    IsmgStats stats() const;
    void resetStats();

    // The local clock behind Msg_Ids and report times (tests fix it).
    void setClock(std::function<QDateTime()> clock);
    QDateTime now() const;
    // The 16-bit sequence the next Msg_Id carries.
    void setNextMsgIdSequence(quint16 sequence) { m_msgIdSequence = sequence; }

    // One record per SUBMIT while keepSubmits is on, oldest first.
    const QList<SubmitRecord> &submits() const { return m_submits; }
    void clearSubmits() { m_submits.clear(); }

    int sessionCount() const { return int(m_sessions.size()); }
    bool hasLoggedInClient() const;
    // Connections logged in and still open, and their ids (as in SubmitRecord::sessionId).
    int loggedInCount() const;
    QList<int> loggedInSessionIds() const;
    // Aborts one connection (a gateway dropping one of a client's links).
    bool dropSession(int sessionId);

    // --- actions. DELIVERs go to the most recently logged-in client; while
    // there is none (or the gateway is silent) they wait.
    // `count` MO messages of `text` at `ratePerSecond` (0: as fast as
    // possible). With `longMessage` each goes as segments behind a user-data
    // header, TP_udhi 1.
    void sendMo(int count, int ratePerSecond, MoCoding coding, const QString &text,
                bool longMessage = false);
    // One DELIVER with the given fields (an empty msgId gets a fresh one).
    // Returns its Sequence_Id, or 0 when no client is logged in.
    quint32 sendDeliver(const DeliverFields &fields);
    // `count` DELIVERs, `reportPercent` of them status reports and the rest MO,
    // written as fast as they are answered with at most `window` unanswered;
    // burstFinished() reports the latencies. False while another one runs.
    bool startBurst(int count, int window = 16, int reportPercent = 50, int ratePerSecond = 0);
    bool burstRunning() const;
    BurstStats burstStats() const;

    void sendActiveTest();                  // to every logged-in client
    void sendTerminate();                   // to every client
    void sendRaw(const QByteArray &bytes);  // to every client, as they are
    // A header whose Total_Length is `totalLength` (Command_Id ACTIVE_TEST).
    void sendBadLength(quint32 totalLength = 8);
    void dropConnections();                 // abort every connection now

signals:
    void clientConnected(int sessionId);
    void clientDisconnected(int sessionId);
    void loginChecked(int sessionId, const QByteArray &sourceAddr, int status, bool answered);
    void activeTestReceived(int sessionId, quint32 sequenceId);
    void activeTestSent(int sessionId, quint32 sequenceId);
    void activeTestRespReceived(int sessionId, quint32 sequenceId);
    void terminateReceived(int sessionId, quint32 sequenceId);
    // Emitted once the answer is decided (msgId, result filled in).
    void submitReceived(const ismg::SubmitRecord &record);
    void submitRespSent(quint32 sequenceId, const QByteArray &msgId, int result);
    void deliverSent(quint32 sequenceId, const QByteArray &packet);
    void reportSent(quint32 sequenceId, const QByteArray &msgId, const QByteArray &mtMsgId,
                    const QByteArray &stat, const QByteArray &destTerminalId);
    void moSent(quint32 sequenceId, const QByteArray &msgId, int msgFmt, const QByteArray &content);
    // One per DELIVER_RESP: ok is false when its length, Sequence_Id or Msg_Id
    // echo is wrong (problem says which); latency from write to read.
    void deliverRespChecked(quint32 sequenceId, int result, bool ok, const QString &problem,
                            qint64 latencyUs);
    void burstFinished(const ismg::BurstStats &stats);
    void brokenStream(int sessionId, quint32 totalLength);
    void unknownPacket(int sessionId, quint32 commandId);

private:
    friend class Session;
    friend class SubmitDesk;
    friend class DeliverDesk;

    void init();
    void onNewConnection();
    void onSessionClosed(Session *s);
    void onSessionLoggedIn(Session *s);
    void onActiveTestTick();
    Session *activeSession() const; // logged in, connected, not silent
    quint32 nextSequence() { return m_seq.take(); }
    QByteArray nextMsgId();
    void keepSubmit(const SubmitRecord &r);
    void applyTimers();

    IsmgConfig m_config;
    IsmgStats m_stats;
    QTcpServer *m_server;
    QList<Session *> m_sessions;
    QPointer<Session> m_active;
    int m_nextSessionId = 1;
    cmpp::SequenceCounter m_seq;
    quint16 m_msgIdSequence = 1;
    std::function<QDateTime()> m_clock;
    QList<SubmitRecord> m_submits;
    QTimer m_activeTestTimer;
    QTimer m_dropTimer;
    std::unique_ptr<SubmitDesk> m_submitDesk;
    std::unique_ptr<DeliverDesk> m_deliverDesk;
};

} // namespace ismg
