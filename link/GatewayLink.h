// One connection to the gateway: the socket, the login, link tests,
// reconnection, the in-flight table of unanswered requests, and the cutting
// of the byte stream into packets. It knows nothing of the database or of the
// operator's texts: what happens is reported as a state change with its
// reason, as a notice (the application words it), or handed to the
// IncomingHandler (SUBMIT answers and DELIVERs, decoded), whose DELIVERs it
// answers when the handler says their records are saved.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>

#include "cmpp/Framer.h"
#include "cmpp/Packets.h"
#include "link/IncomingHandler.h"
#include "link/InFlightTable.h"

class QTcpSocket;

namespace gateway {

// The connection's state, the one account of where it stands:
//   Down           no connection (and no attempt under way);
//   Connecting     an attempt is under way (connectionPending());
//   AwaitingLogin  connected, CONNECT sent, its answer awaited;
//   Up             logged in on this connection;
//   Closing        our CMPP_TERMINATE went out: only its answer and what was
//                  in flight are still taken, nothing new is sent.
// Whether a session is open (sessionOpen()) is the operator's intent and not
// a state of the connection: it outlives connections, so that a link that is
// Down with a session open is dialled again by its next link test. Folded
// into this enum it would double Down, Connecting and AwaitingLogin (a first
// login against a reconnection), and every test of them.
enum class State { Down, Connecting, AwaitingLogin, Up, Closing };

// What happens on a link, one name per event. An event that ends or fails
// a connection is the reason a state change carries (stateChanged); the
// events the operator hears of come as notices (notice(), with an argument
// where noted), and app/ words each one. Some are both: a refused login is
// heard of and is the reason the link went down.
enum class LinkEvent {
    None,
    // The connection
    SocketReady,         // notice: connected
    ConnectFailed,       // notice and reason: refused, unreachable, or no answer within the connect timeout
    BadAddress,          // notice (arg: the port): the port is outside 1-65535 (the attempt then fails)
    ConnectionLost,      // reason: the peer closed or the socket failed
    Closed,              // reason: we closed it; notice when closed on request
    // The login
    LoginSent,           // notice
    LoginSendFailed,     // notice and reason: the CONNECT could not be handed to the socket
    LoginUnanswered,     // notice (arg: the timeout in ms) and reason: no CONNECT_RESP within the login timeout
    LoginAnswerMalformed, // notice: a CONNECT_RESP that cannot be read
    LoginRefused,        // notice (arg: the Status) and reason: CONNECT_RESP with a Status other than 0
    VersionMismatch,     // reason: the gateway speaks another protocol version (versionMismatchFound says which)
    BadAuthenticator,    // notice and reason: AuthenticatorISMG is not what the shared secret gives
    LoginAccepted,       // notice
    LoginNotCompleted,   // reason: the application's login gate said no
    // Link tests
    LinkTestSent,        // notice
    LinkTestSendFailed,  // notice
    LinkTestAnswered,    // notice
    LinkTestsUnanswered, // notice (arg: how many) and reason: that many in a row went unanswered
    // The end of a session
    LogoutSent,          // notice
    LogoutSendFailed,    // notice
    LogoutAnswered,      // notice
    GatewayTerminated,   // notice and reason: the gateway sent CMPP_TERMINATE
    // The byte stream
    BrokenStream,        // notice (arg: the Total_Length) and reason: a length that cannot be a packet
    WriteStalled,        // notice (arg: bytes waiting) and reason: the peer did not read what we wrote in time
    PacketBeforeLogin,   // notice (arg: its Command_Id) and reason: a packet other than CONNECT_RESP before the login
};

struct LinkSettings {
    cmpp::Version version = cmpp::Version::V2_0; // of every packet the link writes and reads
    QByteArray spCorpId; // GBK
    QByteArray secret;   // GBK
    bool verifyGateway = true;
    int connectTimeoutMs = 5000;
    int loginTimeoutMs = 60000;
    int linkTestIntervalMs = 60000; // 0: no link tests and no reconnection
    int linkTestAnswerMs = 2000;    // a test not answered within this counts as unanswered
    int minReconnectMs = 1000;      // connection attempts never come closer together
    int writeStallMs = 60000;       // a full write buffer not drained within this ends the link
};


class GatewayLink : public QObject {
    Q_OBJECT
public:
    // address() is asked at every connection attempt (the address may change
    // between attempts); now() gives the local time for the CONNECT stamp.
    using AddressSource = std::function<std::pair<QString, int>()>;
    using LocalTime = std::function<QDateTime()>;

    GatewayLink(AddressSource address, LocalTime now, QObject *parent = nullptr);
    ~GatewayLink() override;

    void setSettings(const LinkSettings &s) { m_settings = s; }
    const LinkSettings &settings() const { return m_settings; }
    void setHandler(IncomingHandler *h) { m_handler = h; }
    // Asked when a CONNECT_RESP accepts the login; false keeps the login from
    // completing (the connection is closed with LoginNotCompleted).
    void setLoginGate(std::function<bool()> gate) { m_loginGate = std::move(gate); }

    State state() const { return m_state; }
    bool isConnected() const;
    // The login of the connection open now was accepted.
    bool isUp() const { return m_state == State::Up; }
    // A session was opened and not shut: link tests go on and a dropped
    // connection is reopened and logged in again.
    bool sessionOpen() const { return m_sessionOpen; }
    bool connectionPending() const { return m_state == State::Connecting; }

    quint32 nextSequenceId() { return m_sequence->take(); }
    quint32 peekSequenceId() const { return m_sequence->next; }
    // Links of one instance number their requests from one counter, so that a
    // Sequence_Id names one request whichever connection it went out on. The
    // counter must outlive the link; nullptr returns to the link's own.
    void shareSequence(cmpp::SequenceCounter *counter) { m_sequence = counter ? counter : &m_ownSequence; }

    InFlightTable &inFlight() { return m_inFlight; }

    // Opens the socket (waiting at most connectTimeoutMs) and sends CONNECT;
    // done(true) once the CONNECT went out. A later open() or close() cancels it.
    void open(std::function<void(bool)> done);
    // CMPP_TERMINATE when connected (a notice either way); once it went out
    // the link is Closing until close() or the gateway closes.
    bool sendTerminate();
    // Closes the connection and ends the session (SocketClosed notice).
    void close();
    void endSession() { m_sessionOpen = false; }
    // Opens a session before any login: the link-test tick then connects and
    // logs in until it succeeds (a link beside the first one starts this way).
    void beginSession() { m_sessionOpen = true; }

    void startLinkTests();
    void stopLinkTests();
    bool linkTestsRunning() const { return m_linkTestTimer.isActive(); }
    // One link-test tick (also reconnects a dropped session).
    void linkTestTick();

    // Builds and sends one SUBMIT with the next Sequence_Id (taken even when
    // nothing is sent); the request waits in the in-flight table under key.
    bool sendSubmit(const QByteArray &body, const QString &key, quint32 *sequenceId);
    // The same with a Sequence_Id taken before (the outbox journals it first).
    // False also when writing it found the connection reset (it is closed then).
    bool sendSubmit(quint32 sequenceId, const QByteArray &body, const QString &key);
    // False while our write buffer holds more than MaxBufferedBytes: a peer
    // that does not read gets no more requests (writable() says when it drained).
    bool canWrite() const;
    static constexpr qint64 MaxBufferedBytes = 1 << 20;
    qint64 nowMs() const { return m_clock.elapsed(); }

    // Bytes as they came off the socket (tests and fuzzing feed this directly).
    void feed(const QByteArray &bytes);
    // What came off the socket is read at most this much at a time; the rest
    // waits in the kernel, where a flood costs us nothing.
    static constexpr qint64 ReadBufferBytes = 64 * 1024;
    // Received bytes not handled yet: the socket's buffer and a partial or
    // held-back packet.
    qint64 bytesHeldIncoming() const;

    QTcpSocket *socket() const { return m_socket; }

signals:
    void stateChanged(gateway::State state, gateway::LinkEvent error);
    void notice(gateway::LinkEvent notice, qint64 arg);
    // Panel-level socket events.
    void socketConnecting();
    void socketConnected();
    void socketDisconnected();
    // The write buffer drained below its bound again.
    void writable();
    // The gateway answered the login in another protocol version (its
    // Version byte, or its answer's layout when the byte is 0) or refused
    // ours with Status 4. The login then ends with LinkEvent::VersionMismatch; the
    // line for the operator is cmpp::versionMismatchText(ours, theirs).
    void versionMismatchFound(quint8 ourVersion, quint8 theirVersion, quint32 status);

private:
    friend class DeliverReplies;
    void setState(State s, LinkEvent e = LinkEvent::None);
    // Whole reply packets, written as they are when connected; true when written.
    bool sendReply(const QByteArray &packets);
    // The same, only while the connection of that epoch is the one open.
    bool sendReplyOn(quint64 connection, const QByteArray &packets);
    bool sendRequest(const QByteArray &packet, quint32 commandId, quint32 sequenceId, const QString &key = {});
    void openSocket(std::function<void(bool)> done);
    void beginConnect(QObject *attempt, std::function<void(bool)> done);
    bool sendConnect();
    void drop(LinkEvent why); // the one teardown path of a connection
    void onDisconnected();
    void onReadyRead();
    void handleBuffered();
    void resumeReading();
    bool readingPaused();
    bool takenBeforeLogin(const cmpp::Header &h) const;
    void dispatch(const cmpp::Header &h, const QByteArray &packet);
    void onSubmitResp(const cmpp::Header &h, QByteArrayView body);
    void onDeliver(const cmpp::Header &h, QByteArrayView body);
    void onConnectResp(QByteArrayView body);
    void onLoginTimeout();
    void sendLinkTest(quint32 seq);
    bool authenticatorMatches(quint32 status, QByteArrayView authIsmg) const;
    static quint8 gatewayVersion(const cmpp::ConnectResp &resp);
    bool versionMismatch(const cmpp::ConnectResp &resp) const;
    const cmpp::Layout &layout() const { return cmpp::layoutOf(m_settings.version); }

    AddressSource m_address;
    LocalTime m_now;
    LinkSettings m_settings;
    IncomingHandler *m_handler = nullptr;
    std::function<bool()> m_loginGate;

    QTcpSocket *m_socket = nullptr;
    State m_state = State::Down;
    bool m_sessionOpen = false;
    cmpp::SequenceCounter m_ownSequence;
    cmpp::SequenceCounter *m_sequence = &m_ownSequence;
    cmpp::Framer m_framer;
    InFlightTable m_inFlight;
    QByteArray m_authenticatorSource; // of the CONNECT waiting for its answer
    // Names the connection (bumps whenever one ends): a read that outlives
    // its connection must not go on with the next one's bytes.
    quint64 m_connectionEpoch = 0;

    // Carries the continuation of the attempt under way (Connecting):
    // deleting it cancels that continuation.
    QPointer<QObject> m_attempt;
    QElapsedTimer m_clock;
    qint64 m_lastAttemptMs = -1;
    QTimer m_loginTimer;
    QTimer m_linkTestTimer;
    int m_unansweredTests = 0;
    bool m_handling = false; // handleBuffered() is on the stack
    DeliverReplies m_readReplies; // owed for the DELIVERs of the read under way
    QTimer m_writeStall; // single shot: the peer stopped reading what we wrote
    void onBytesWritten();
};

} // namespace gateway
