// The gateway connection. Nothing here waits in a loop: a connection attempt
// continues from the socket's connected/error signals or a single-shot timer,
// and an object per attempt (m_attempt) carries those connections, so
// dropping it cancels the attempt's continuation.
#include "link/GatewayLink.h"

#include <QLoggingCategory>
#include <QTcpSocket>

#include <cerrno>
#include <sys/socket.h>

#include "cmpp/Packets.h"
#include "cmpp/Results.h"

namespace gateway {
namespace {
Q_LOGGING_CATEGORY(lcLink, "cmpp.link", QtInfoMsg)

// A CMPP gateway stops answering a client whose link tests go unanswered three
// times; we hold the gateway to the same rule.
constexpr int MaxUnansweredTests = 3;

bool carriesRecords(quint32 commandId)
{
    return commandId == cmpp::CMPP_DELIVER || commandId == cmpp::CMPP_SUBMIT_RESP;
}

// Hands the bytes to the kernel at once when nothing of ours waits in Qt's
// buffer: Qt's own path arms the socket's write notifier for every packet
// and disarms it after the flush, two wakeups of the event loop each time.
// What the kernel does not take now (a full send buffer, an error) goes to
// Qt's buffer behind it, which writes it when the socket can take it and
// reports an error as it always does. False when Qt refuses the rest.
bool writeToSocket(QTcpSocket *socket, const QByteArray &bytes)
{
    qsizetype sent = 0;
    const qintptr fd = socket->socketDescriptor();
    if (fd >= 0 && socket->bytesToWrite() == 0) {
        while (sent < bytes.size()) {
            const ssize_t n = ::send(int(fd), bytes.constData() + sent, size_t(bytes.size() - sent),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += n;
            else if (n < 0 && errno == EINTR)
                continue;
            else
                break;
        }
        if (sent == bytes.size())
            return true;
    }
    const qint64 rest = bytes.size() - sent;
    if (socket->write(bytes.constData() + sent, rest) != rest)
        return false;
    socket->flush();
    return true;
}

} // namespace

GatewayLink::GatewayLink(AddressSource address, LocalTime now, QObject *parent)
    : QObject(parent), m_address(std::move(address)), m_now(std::move(now))
{
    m_clock.start();
    m_loginTimer.setSingleShot(true);
    connect(&m_loginTimer, &QTimer::timeout, this, &GatewayLink::onLoginTimeout);
    connect(&m_linkTestTimer, &QTimer::timeout, this, &GatewayLink::linkTestTick);
    m_writeStall.setSingleShot(true);
    connect(&m_writeStall, &QTimer::timeout, this, [this] {
        emit notice(LinkEvent::WriteStalled, m_socket->bytesToWrite());
        drop(LinkEvent::WriteStalled);
    });

    m_socket = new QTcpSocket(this);
    QTcpSocket *s = m_socket;
    // Past this Qt stops reading from the kernel until we read.
    s->setReadBufferSize(ReadBufferBytes);
    // "Connecting" once per attempt: a host name passes HostLookupState first.
    connect(s, &QAbstractSocket::stateChanged, this,
            [this, previous = QAbstractSocket::UnconnectedState](QAbstractSocket::SocketState st) mutable {
                const bool attempt = st == QAbstractSocket::HostLookupState
                        || (st == QAbstractSocket::ConnectingState
                            && previous != QAbstractSocket::HostLookupState);
                previous = st;
                if (attempt)
                    emit socketConnecting();
            });
    connect(s, &QTcpSocket::connected, this, [this] {
        // Our answers are small and the gateway may wait for them: without
        // this each would wait for the peer's delayed ACK of the one before.
        m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        m_unansweredTests = 0;
        m_framer.clear();
        emit socketConnected();
    });
    connect(s, &QTcpSocket::disconnected, this, &GatewayLink::onDisconnected);
    connect(s, &QTcpSocket::readyRead, this, &GatewayLink::onReadyRead);
    connect(s, &QTcpSocket::bytesWritten, this, &GatewayLink::onBytesWritten);
    // Socket errors are never shown to the operator: a failed attempt ends in
    // its failure notice, a dropped link in the disconnect event.
    connect(s, &QAbstractSocket::errorOccurred, this, [s](QAbstractSocket::SocketError e) {
        qCDebug(lcLink) << "socket error" << e << s->errorString();
    });
}

GatewayLink::~GatewayLink()
{
    // Nothing may call back into a half-destroyed link.
    m_loginTimer.stop();
    m_linkTestTimer.stop();
    delete m_attempt.data();
    m_socket->disconnect();
    m_socket->abort();
}

bool GatewayLink::isConnected() const
{
    return m_socket->state() == QAbstractSocket::ConnectedState;
}

void GatewayLink::setState(State s, LinkEvent e)
{
    if (m_state == s && e == LinkEvent::None)
        return;
    m_state = s;
    qCDebug(lcLink) << "state" << int(s) << "error" << int(e);
    emit stateChanged(s, e);
}

void GatewayLink::drop(LinkEvent why)
{
    delete m_attempt.data(); // a pending attempt's continuation never runs
    m_loginTimer.stop();
    m_writeStall.stop();
    m_unansweredTests = 0;
    m_framer.clear();
    m_authenticatorSource.clear();
    ++m_connectionEpoch;
    // The state first: closing the socket below reports its own disconnect,
    // which must not read as a lost connection. Requests still unanswered
    // die with the connection (the outbox's resend rule covers SUBMITs).
    m_inFlight.takeAll();
    if (m_state != State::Down)
        setState(State::Down, why);
    if (m_socket->state() == QAbstractSocket::ConnectedState) {
        // What was handed to the socket (a CMPP_TERMINATE, its answer) goes out
        // before the close: push Qt's buffer to the kernel, then close.
        m_socket->flush();
        m_socket->disconnectFromHost();
    }
    if (m_socket->state() != QAbstractSocket::UnconnectedState)
        m_socket->abort();
}

void GatewayLink::onDisconnected()
{
    m_loginTimer.stop();
    m_writeStall.stop();
    m_unansweredTests = 0;
    m_framer.clear();
    ++m_connectionEpoch;
    emit socketDisconnected();
    m_inFlight.takeAll();
    // A gateway that closes after answering our CMPP_TERMINATE did what we
    // asked; any other close before we closed is a lost connection.
    if (m_state == State::Closing)
        setState(State::Down, LinkEvent::Closed);
    else if (m_state != State::Down && m_state != State::Connecting)
        setState(State::Down, LinkEvent::ConnectionLost);
}

void GatewayLink::open(std::function<void(bool)> done)
{
    openSocket([this, done = std::move(done)](bool connected) {
        const bool sent = connected && sendConnect();
        if (done)
            done(sent);
    });
}

void GatewayLink::openSocket(std::function<void(bool)> done)
{
    drop(LinkEvent::Closed);
    auto *attempt = new QObject(this);
    m_attempt = attempt;
    setState(State::Connecting);

    // A gateway that fails at once must not be dialled thousands of times a
    // second, whatever the link-test period: attempts keep their distance.
    const qint64 since = m_lastAttemptMs < 0 ? -1 : nowMs() - m_lastAttemptMs;
    const qint64 wait = since < 0 ? 0 : qMax<qint64>(0, m_settings.minReconnectMs - since);
    if (wait == 0) {
        beginConnect(attempt, std::move(done));
        return;
    }
    QTimer::singleShot(wait, attempt, [this, attempt, done = std::move(done)]() mutable {
        beginConnect(attempt, std::move(done));
    });
}

void GatewayLink::beginConnect(QObject *attempt, std::function<void(bool)> done)
{
    m_lastAttemptMs = nowMs();
    const auto [ip, port] = m_address();
    auto finish = [this, attempt, done = std::move(done)](bool ok) {
        if (m_attempt != attempt)
            return; // cancelled or already finished
        m_attempt = nullptr;
        attempt->deleteLater();
        if (ok) {
            emit notice(LinkEvent::SocketReady, 0);
        } else {
            // A refused or unreachable gateway ends the wait at once; a silent
            // one after the timeout. Either way nothing stays half open.
            if (m_socket->state() != QAbstractSocket::UnconnectedState)
                m_socket->abort();
            emit notice(LinkEvent::ConnectFailed, 0);
            setState(State::Down, LinkEvent::ConnectFailed);
        }
        if (done)
            done(ok);
    };
    if (port < 1 || port > 65535) {
        emit notice(LinkEvent::BadAddress, port);
        // Queued like every other outcome: the caller's sequence goes on after open() returned.
        QTimer::singleShot(0, attempt, [finish] { finish(false); });
        return;
    }
    // Queued: an attempt that fails inside connectToHost() must not continue
    // the caller's sequence before openSocket has returned.
    connect(m_socket, &QTcpSocket::connected, attempt, [finish] { finish(true); }, Qt::QueuedConnection);
    connect(m_socket, &QAbstractSocket::errorOccurred, attempt, [finish] { finish(false); },
            Qt::QueuedConnection);
    QTimer::singleShot(m_settings.connectTimeoutMs, attempt, [finish] { finish(false); });

    qCDebug(lcLink) << "connecting to" << ip << port;
    m_socket->connectToHost(ip, quint16(port));
}

bool GatewayLink::canWrite() const
{
    return m_socket->bytesToWrite() <= MaxBufferedBytes;
}

// Qt's write buffer has no bound of its own: a peer that stops reading would
// let it grow until memory runs out. Past the bound no request is written,
// and a buffer that does not drain within the response time ends the link.
void GatewayLink::onBytesWritten()
{
    if (!m_writeStall.isActive() || !canWrite())
        return;
    m_writeStall.stop();
    emit writable();
    // Reading that stopped for the full buffer goes on, from the event loop:
    // this may run inside a write of ours.
    QMetaObject::invokeMethod(this, &GatewayLink::resumeReading, Qt::QueuedConnection);
}

bool GatewayLink::sendRequest(const QByteArray &packet, quint32 commandId, quint32 sequenceId, const QString &key)
{
    if (!isConnected())
        return false;
    if (!canWrite()) {
        if (!m_writeStall.isActive())
            m_writeStall.start(m_settings.writeStallMs);
        return false;
    }
    // The kernel or Qt's buffer takes the whole packet, or it fails; nothing
    // blocks. "Sent" means handed over, as with a socket send: a peer that
    // vanished unnoticed loses it, and the link test finds out.
    if (!writeToSocket(m_socket, packet))
        return false;
    // A flush that met a reset closed the connection (and emptied the table)
    // on the way: nothing of this connection may be left waiting.
    if (!isConnected())
        return true;
    if (commandId == cmpp::CMPP_SUBMIT || commandId == cmpp::CMPP_ACTIVE_TEST)
        m_inFlight.offer({sequenceId, commandId, key, nowMs()});
    return true;
}

bool GatewayLink::sendReply(const QByteArray &packets)
{
    if (!isConnected())
        return false;
    if (!canWrite()) {
        // A peer that floods us with requests and reads none of our answers:
        // its answers are not kept, and the link ends if it does not catch up.
        if (!m_writeStall.isActive())
            m_writeStall.start(m_settings.writeStallMs);
        return false;
    }
    return writeToSocket(m_socket, packets);
}

// Answers go only where their requests came from: a gateway that sees a
// DELIVER_RESP on another connection than its DELIVER's cannot match it.
bool GatewayLink::sendReplyOn(quint64 connection, const QByteArray &packets)
{
    return connection == m_connectionEpoch && sendReply(packets);
}

bool GatewayLink::sendConnect()
{
    const cmpp::Connect request =
            cmpp::Connect::make(m_settings.spCorpId, m_settings.secret, m_now(), m_settings.version);
    const quint32 seq = nextSequenceId();
    const QByteArray packet = cmpp::encodePacket(request, seq, m_settings.version);
    if (!isConnected()) {
        // Closed between connecting and this: no attempt is under way any more.
        setState(State::Down, LinkEvent::ConnectionLost);
        return false;
    }
    if (!sendRequest(packet, cmpp::CMPP_CONNECT, seq)) {
        emit notice(LinkEvent::LoginSendFailed, 0);
        setState(State::Down, LinkEvent::LoginSendFailed);
        return false;
    }
    m_authenticatorSource = request.authenticatorSource;
    emit notice(LinkEvent::LoginSent, 0);
    setState(State::AwaitingLogin);
    if (m_settings.loginTimeoutMs > 0)
        m_loginTimer.start(m_settings.loginTimeoutMs);
    return true;
}

void GatewayLink::onLoginTimeout()
{
    emit notice(LinkEvent::LoginUnanswered, m_settings.loginTimeoutMs);
    drop(LinkEvent::LoginUnanswered);
}

// AuthenticatorISMG = MD5(Status + AuthenticatorSource + shared secret). CMPP
// 2.0 has a 1-byte Status, yet gateways built on CMPP 3.0 code digest it as 4
// bytes even when they speak 2.0: either proves the gateway knows the secret.
// A 3.0 Status is 4 bytes, and so is its digest.
bool GatewayLink::authenticatorMatches(quint32 status, QByteArrayView authIsmg) const
{
    using cmpp::ConnectResp;
    const QByteArray &source = m_authenticatorSource;
    const QByteArray &secret = m_settings.secret;
    if (authIsmg == ConnectResp::authenticatorFor(status, 4, source, secret))
        return true;
    return m_settings.version == cmpp::Version::V2_0 && status <= 0xFF
            && authIsmg == ConnectResp::authenticatorFor(status, 1, source, secret);
}

// The version the gateway says it speaks: its Version byte, or, from a
// gateway that leaves the byte 0, the layout its answer came in. (The layout
// alone does not decide: gateways built on 3.0 code are met that answer a
// 2.0 login with a 4-byte Status and Version 0x20.)
quint8 GatewayLink::gatewayVersion(const cmpp::ConnectResp &resp)
{
    return resp.version != 0 ? resp.version : quint8(resp.layoutRead);
}

// A gateway of another version, or one that refuses ours with Status 4
// ("version too high").
bool GatewayLink::versionMismatch(const cmpp::ConnectResp &resp) const
{
    return gatewayVersion(resp) != quint8(m_settings.version) || resp.status == cmpp::StatusVersionTooHigh;
}

void GatewayLink::onConnectResp(QByteArrayView body)
{
    const cmpp::Decoded<cmpp::ConnectResp> decoded = cmpp::ConnectResp::decode(body, layout());
    if (!decoded) {
        qCInfo(lcLink) << "CONNECT_RESP not understood:" << decoded.error.what;
        emit notice(LinkEvent::LoginAnswerMalformed, 0);
        return;
    }
    const cmpp::ConnectResp &resp = *decoded;
    m_loginTimer.stop();
    if (versionMismatch(resp)) {
        // No quiet fallback to the gateway's version: the operator chooses it.
        const quint8 theirs = gatewayVersion(resp);
        qCWarning(lcLink).noquote() << "gateway speaks CMPP" << cmpp::versionText(theirs) << "(Status"
                                    << resp.status << "), we speak CMPP" << cmpp::versionText(m_settings.version);
        emit versionMismatchFound(quint8(m_settings.version), theirs, resp.status);
        if (resp.status != 0)
            emit notice(LinkEvent::LoginRefused, resp.status);
        else
            emit notice(LinkEvent::LoginAnswerMalformed, 0);
        drop(LinkEvent::VersionMismatch);
        return;
    }
    if (resp.status != 0) {
        emit notice(LinkEvent::LoginRefused, resp.status);
        drop(LinkEvent::LoginRefused);
        return;
    }
    if (m_settings.verifyGateway && !authenticatorMatches(resp.status, resp.authenticatorIsmg)) {
        emit notice(LinkEvent::BadAuthenticator, 0);
        drop(LinkEvent::BadAuthenticator);
        return;
    }
    emit notice(LinkEvent::LoginAccepted, 0);
    if (m_loginGate && !m_loginGate()) {
        drop(LinkEvent::LoginNotCompleted);
        return;
    }
    m_sessionOpen = true;
    setState(State::Up);
}

void GatewayLink::startLinkTests()
{
    // An interval of 0 never ticks.
    if (m_settings.linkTestIntervalMs > 0)
        m_linkTestTimer.start(m_settings.linkTestIntervalMs);
}

void GatewayLink::stopLinkTests()
{
    m_linkTestTimer.stop();
}

void GatewayLink::linkTestTick()
{
    if (!m_sessionOpen)
        return;
    if (isConnected()) {
        sendLinkTest(nextSequenceId());
        return;
    }
    if (connectionPending())
        return; // a reconnection is already under way (ticks shorter than its wait)
    // The test's number is taken before the reconnection's CONNECT takes its own.
    const quint32 seq = nextSequenceId();
    openSocket([this, seq](bool ok) {
        if (!ok || !sendConnect())
            return;
        // Right behind the new CMPP_CONNECT, without waiting for its answer.
        sendLinkTest(seq);
    });
}

void GatewayLink::sendLinkTest(quint32 seq)
{
    // A test counts as unanswered once its answer is overdue, not merely
    // because the next tick came: with a short period the answer may simply
    // still be on its way. One test waits at a time.
    m_unansweredTests +=
            int(m_inFlight.expire(nowMs(), m_settings.linkTestAnswerMs, cmpp::CMPP_ACTIVE_TEST).size());
    if (m_unansweredTests >= MaxUnansweredTests) {
        emit notice(LinkEvent::LinkTestsUnanswered, MaxUnansweredTests);
        drop(LinkEvent::LinkTestsUnanswered);
        return;
    }
    if (m_inFlight.countOf(cmpp::CMPP_ACTIVE_TEST) > 0)
        return;
    if (sendRequest(cmpp::encodePacket(cmpp::ActiveTest{}, seq, m_settings.version), cmpp::CMPP_ACTIVE_TEST, seq))
        emit notice(LinkEvent::LinkTestSent, 0);
    else
        emit notice(LinkEvent::LinkTestSendFailed, 0);
}

bool GatewayLink::sendTerminate()
{
    const quint32 seq = nextSequenceId();
    const QByteArray packet = cmpp::encodePacket(cmpp::Terminate{}, seq, m_settings.version);
    if (!isConnected())
        return false;
    if (!sendRequest(packet, cmpp::CMPP_TERMINATE, seq)) {
        emit notice(LinkEvent::LogoutSendFailed, 0);
        return false;
    }
    emit notice(LinkEvent::LogoutSent, 0);
    // Only a logged-in link closes this way: before the login the gateway has
    // not proved itself, and nothing it sends is taken.
    if (m_state == State::Up && isConnected())
        setState(State::Closing);
    return true;
}

void GatewayLink::close()
{
    m_sessionOpen = false;
    drop(LinkEvent::Closed);
    emit notice(LinkEvent::Closed, 0);
}

bool GatewayLink::sendSubmit(const QByteArray &body, const QString &key, quint32 *sequenceId)
{
    *sequenceId = nextSequenceId();
    return sendSubmit(*sequenceId, body, key);
}

bool GatewayLink::sendSubmit(quint32 sequenceId, const QByteArray &body, const QString &key)
{
    // Handed over and the connection still open: a SUBMIT written into a
    // connection that the write found reset never reached the gateway.
    return sendRequest(cmpp::buildPacket(cmpp::CMPP_SUBMIT, sequenceId, body), cmpp::CMPP_SUBMIT, sequenceId, key)
            && isConnected();
}

void GatewayLink::onReadyRead()
{
    if (readingPaused())
        return;
    feed(m_socket->readAll());
}

qint64 GatewayLink::bytesHeldIncoming() const
{
    return m_socket->bytesAvailable() + m_framer.buffered();
}

// A peer that sends requests and reads none of our answers: what it sends
// stays in the kernel (and so with the peer) until our answers can be written
// again, and the link ends if they cannot within the response time.
bool GatewayLink::readingPaused()
{
    if (canWrite())
        return false;
    if (!m_writeStall.isActive())
        m_writeStall.start(m_settings.writeStallMs);
    return true;
}

void GatewayLink::resumeReading()
{
    if (!isConnected() || m_handling)
        return;
    handleBuffered();
    if (isConnected() && m_socket->bytesAvailable() > 0)
        onReadyRead();
}

void GatewayLink::feed(const QByteArray &bytes)
{
    m_framer.append(bytes);
    if (!m_handling)
        handleBuffered();
}

// Each packet is handled as it is cut, so a read holds no more than its own
// bytes. The first DELIVER or SUBMIT_RESP of a read opens the handler's batch
// and the end of the read closes it, handing over the DELIVER_RESPs owed: the
// answers of one read go out together, after one save.
void GatewayLink::handleBuffered()
{
    m_handling = true;
    const quint64 epoch = m_connectionEpoch;
    bool batch = false;
    bool broken = false;
    cmpp::Header header;
    // A packet may end the connection (the gateway's CMPP_TERMINATE); what
    // followed it on the stream belongs to a session that is over.
    while (epoch == m_connectionEpoch && !readingPaused()) {
        QByteArray packet;
        const cmpp::Framer::Result r = m_framer.next(packet, header);
        if (r == cmpp::Framer::NeedMore)
            break;
        if (r == cmpp::Framer::Broken) {
            broken = true;
            break;
        }
        if (m_state != State::Up && m_state != State::Closing && !takenBeforeLogin(header)) {
            // Until the login is accepted the peer has not shown that it knows
            // the shared secret: nothing it sends is answered or stored.
            emit notice(LinkEvent::PacketBeforeLogin, header.commandId);
            drop(LinkEvent::PacketBeforeLogin);
            break;
        }
        if (!batch && m_handler && carriesRecords(header.commandId)) {
            m_readReplies = DeliverReplies(this, epoch, m_settings.version);
            m_handler->readEventStarted();
            batch = true;
        }
        dispatch(header, packet);
    }
    if (batch)
        m_handler->readEventFinished(std::exchange(m_readReplies, DeliverReplies()));
    m_handling = false;

    if (broken && epoch == m_connectionEpoch) {
        // Nothing after a bad length can be trusted to start a packet; a new
        // connection (the next link test) starts the stream afresh.
        emit notice(LinkEvent::BrokenStream, header.totalLength);
        drop(LinkEvent::BrokenStream);
    }
}

// Before the login only its answer is taken, and the answer to the link test
// a reconnection sends right behind its CONNECT (a gateway may answer that
// one first; it carries nothing and is answered by nothing).
bool GatewayLink::takenBeforeLogin(const cmpp::Header &h) const
{
    return h.commandId == cmpp::CMPP_CONNECT_RESP
            || (h.commandId == cmpp::CMPP_ACTIVE_TEST_RESP
                && m_inFlight.contains(h.sequenceId, cmpp::CMPP_ACTIVE_TEST));
}

void GatewayLink::dispatch(const cmpp::Header &h, const QByteArray &packet)
{
    // Each branch sees exactly its packet's body: bytes a branch does not read
    // are skipped with the packet, so the next packet always starts aligned.
    const QByteArrayView body = QByteArrayView(packet).sliced(cmpp::HeaderSize);
    switch (h.commandId) {
    case cmpp::CMPP_CONNECT_RESP:
        onConnectResp(body);
        break;
    case cmpp::CMPP_TERMINATE_RESP:
        emit notice(LinkEvent::LogoutAnswered, 0);
        break;
    case cmpp::CMPP_SUBMIT_RESP:
        onSubmitResp(h, body);
        break;
    case cmpp::CMPP_DELIVER:
        onDeliver(h, body);
        break;
    case cmpp::CMPP_ACTIVE_TEST_RESP:
        m_inFlight.complete(h.sequenceId, cmpp::CMPP_ACTIVE_TEST);
        m_unansweredTests = 0;
        emit notice(LinkEvent::LinkTestAnswered, 0);
        break;
    case cmpp::CMPP_ACTIVE_TEST:
        sendReply(cmpp::encodePacket(cmpp::ActiveTest{}.response(), h.sequenceId, m_settings.version));
        break;
    case cmpp::CMPP_TERMINATE:
        // The gateway ends the session: answer, then close; while the session
        // is open the next link-test tick reconnects as after any dropped link.
        sendReply(cmpp::encodePacket(cmpp::Terminate{}.response(), h.sequenceId, m_settings.version));
        emit notice(LinkEvent::GatewayTerminated, 0);
        drop(LinkEvent::GatewayTerminated);
        break;
    default:
        break; // not ours to handle: skipped silently
    }
}

// Read once, in the version spoken; a body too short for it still completes
// its request and goes on as a decode failure.
void GatewayLink::onSubmitResp(const cmpp::Header &h, QByteArrayView body)
{
    InFlight request;
    const bool known = m_inFlight.complete(h.sequenceId, cmpp::CMPP_SUBMIT, &request);
    if (m_handler)
        m_handler->submitAnswered(h.sequenceId, cmpp::SubmitResp::decode(body, layout()),
                                  known ? &request : nullptr);
}

// Every DELIVER is answered, however little of it could be read: the
// gateway would only send it again. The answer echoes whatever Msg_Id bytes
// arrived.
void GatewayLink::onDeliver(const cmpp::Header &h, QByteArrayView body)
{
    if (!m_handler)
        return;
    bool fixedPartRead = false;
    const cmpp::Deliver deliver = cmpp::Deliver::readForgiving(body, layout(), &fixedPartRead);
    m_readReplies.m_owed.append({h.sequenceId, deliver.msgId});
    m_handler->deliverReceived(deliver, fixedPartRead);
}

} // namespace gateway
