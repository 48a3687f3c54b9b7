/*
 * Runs one client link from raw bytes to answers. onReadyRead() feeds the framer, checks each
 * packet's size and passes it to dispatch(), which answers link packets here and forwards the
 * others to the gateway's desks. Counters and signals belong to the gateway, which a session
 * updates directly. Output goes through the Writer, and m_closing stops new output while
 * m_closedEmitted limits closed() to a single emission.
 */
#include "tools/ismg-sim/Session.h"

#include <QTcpSocket>

#include "cmpp/Packets.h"

#include "tools/ismg-sim/DeliverDesk.h"
#include "tools/ismg-sim/IsmgGateway.h"
#include "tools/ismg-sim/SubmitDesk.h"
#include "tools/ismg-sim/Writer.h"

namespace ismg {

using namespace cmpp;

Session::Session(int id, QTcpSocket *socket, IsmgGateway *gateway)
    : QObject(gateway), m_id(id), m_socket(socket), m_gw(gateway),
      m_writer(new Writer(socket, this))
{
    // The session owns the socket from here on, so both go away together.
    socket->setParent(this);
    applyShape();
    connect(socket, &QTcpSocket::readyRead, this, &Session::onReadyRead);
    connect(socket, &QTcpSocket::disconnected, this, [this] {
        if (!m_closedEmitted) {
            m_closedEmitted = true;
            emit closed(this);
        }
    });
}

Session::~Session() = default;

bool Session::connected() const
{
    // A link being closed counts as down even while the socket is still connected and draining.
    return m_socket->state() == QAbstractSocket::ConnectedState && !m_closing;
}

void Session::applyShape()
{
    const IsmgConfig &c = m_gw->config();
    m_writer->setShape(c.splitBytes, c.joinPackets, c.joinWaitMs);
}

bool Session::send(const QByteArray &packet)
{
    // Callers that count sent packets must look at the return value, since a silent gateway
    // discards the packet instead of queueing it.
    if (m_gw->config().silent || !connected())
        return false;
    m_writer->send(packet);
    return true;
}

void Session::sendRaw(const QByteArray &bytes)
{
    if (connected())
        m_writer->send(bytes);
}

void Session::drop()
{
    // Set before abort(), whose disconnected signal runs handlers at once: they must already see
    // connected() as false.
    m_closing = true;
    m_socket->abort(); // emits disconnected when the socket was connected
    // Reached with the flag unset when the socket was not connected and abort() emitted nothing;
    // the owner still has to hear of the end.
    if (!m_closedEmitted) {
        m_closedEmitted = true;
        emit closed(this);
    }
}

void Session::closeWhenDrained()
{
    m_writer->closeWhenDrained();
    // Bytes already queued still go out, but send() refuses anything new, so a final answer must
    // be sent before this call.
    m_closing = true;
}

void Session::onReadyRead()
{
    m_framer.append(m_socket->readAll());
    QByteArray packet;
    Header h;
    // A handler may drop the link during dispatch(), and packets buffered behind that point must
    // then stay unread.
    while (!m_closedEmitted) {
        const Framer::Result r = m_framer.next(packet, h);
        if (r == Framer::NeedMore)
            break;
        if (r == Framer::Broken || !sizedForVersion(h)) {
            // Nothing after an impossible length can be trusted, and a
            // packet of another version's size is a client speaking another
            // protocol: a gateway drops such a link.
            ++m_gw->m_stats.brokenStreams;
            emit m_gw->brokenStream(m_id, h.totalLength);
            // Counted and announced before drop(), so listeners hear of the broken stream before
            // closed().
            m_framer.clear();
            drop();
            return;
        }
        dispatch(h, packet);
    }
}

// The packets whose size the layout fixes. SUBMIT and DELIVER_RESP are
// checked by their desks, which answer or report a bad one.
bool Session::sizedForVersion(const Header &h) const
{
    // Signed arithmetic, so a length below the header size would come out negative and not wrap to
    // a huge value.
    const qsizetype body = qsizetype(h.totalLength) - HeaderSize;
    switch (h.commandId) {
    case CMPP_CONNECT:
        return body == Connect::BodySize;
    case CMPP_ACTIVE_TEST:
    case CMPP_TERMINATE:
    case CMPP_TERMINATE_RESP:
        return body == 0;
    case CMPP_ACTIVE_TEST_RESP:
        // Accepts the answer with or without its one reserved byte.
        return body <= 1;
    default:
        return true;
    }
}

void Session::dispatch(const Header &h, const QByteArray &packet)
{
    IsmgStats &st = m_gw->m_stats;
    const bool request = h.commandId == CMPP_CONNECT || h.commandId == CMPP_ACTIVE_TEST
                         || h.commandId == CMPP_SUBMIT || h.commandId == CMPP_TERMINATE;
    // Silence swallows requests before the other counters see them. Responses still pass, so
    // answers to packets written earlier are matched as usual.
    if (request && m_gw->config().silent) {
        ++st.ignoredWhileSilent;
        return;
    }
    switch (h.commandId) {
    case CMPP_CONNECT:
        onConnect(h, packet);
        break;
    case CMPP_ACTIVE_TEST:
        ++st.activeTestsReceived;
        if (!m_loggedIn)
            ++st.requestsBeforeLogin;
        // A test before login is counted as such but answered all the same.
        send(buildActiveTestResp(h.sequenceId));
        emit m_gw->activeTestReceived(m_id, h.sequenceId);
        break;
    case CMPP_ACTIVE_TEST_RESP:
        ++st.activeTestRespsReceived;
        emit m_gw->activeTestRespReceived(m_id, h.sequenceId);
        break;
    case CMPP_TERMINATE:
        ++st.terminatesReceived;
        // The answer has to come first: once closeWhenDrained() has run, send() would refuse it.
        send(buildTerminateResp(h.sequenceId));
        closeWhenDrained();
        emit m_gw->terminateReceived(m_id, h.sequenceId);
        break;
    case CMPP_TERMINATE_RESP:
        closeWhenDrained(); // the answer to our own TERMINATE
        break;
    case CMPP_SUBMIT:
        if (!m_loggedIn)
            ++st.requestsBeforeLogin;
        m_gw->m_submitDesk->onSubmit(this, packet);
        break;
    case CMPP_DELIVER_RESP:
        m_gw->m_deliverDesk->onDeliverResp(this, h, packet);
        break;
    default:
        ++st.unknownPackets;
        emit m_gw->unknownPacket(m_id, h.commandId);
        break;
    }
}

void Session::onConnect(const Header &h, const QByteArray &packet)
{
    const IsmgConfig &c = m_gw->config();
    const std::optional<ConnectRequest> req = parseConnect(packet);
    // The status is settled in steps: a packet that does not parse gives 1, otherwise the login
    // check decides; a forceStatus of 0 or more replaces either, so 0 accepts even a bad login.
    // The connection cap is applied last and only to a login that would succeed. With
    // maxConnections 2 and two clients logged in, a third gets 5.
    quint8 status = req ? loginStatus(*req, c.spId, c.secret, c.version) : 1; // 1: structure error
    if (c.forceStatus >= 0)
        status = quint8(c.forceStatus);
    // Status 5 is the "other error" class of CMPP 2.0; gateways use it for an
    // account whose connections are all in use.
    const bool overCap = status == 0 && c.maxConnections > 0
            && m_gw->loggedInCount() >= c.maxConnections;
    if (overCap)
        status = TooManyConnectionsStatus;
    const QByteArray source = req ? req->sourceAddr : QByteArray();
    IsmgStats &st = m_gw->m_stats;

    // The computed status is still reported, but the session stays logged out even when it is 0.
    if (c.noConnectResp) {
        ++st.loginsUnanswered;
        emit m_gw->loginChecked(m_id, source, status, false);
        return;
    }
    send(buildConnectResp(h.sequenceId, status, req ? req->authenticator : QByteArray(), c.secret, c.version));
    if (status == 0) {
        ++st.loginsOk;
        m_loggedIn = true;
    } else {
        ++st.loginsRefused;
        // A login over the cap loses its link regardless of closeOnLoginFail; after other refusals
        // the client may try again on the same connection unless that switch is on.
        if (c.closeOnLoginFail || overCap)
            closeWhenDrained();
    }
    emit m_gw->loginChecked(m_id, source, status, true);
    // Comes last so that anything it sends is written behind the CONNECT_RESP.
    if (m_loggedIn)
        m_gw->onSessionLoggedIn(this);
}

} // namespace ismg
