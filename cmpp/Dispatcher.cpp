// The read handler of the gateway socket: gathers bytes, cuts whole packets by
// Total_Length and hands each to its branch exactly once, however TCP split or
// joined them. The records of one read event are saved together before their
// DELIVER_RESPs go out, so the gateway is never told "received" for a record
// that could not be saved.
#include "app/Core.h"

#include <QTcpSocket>

#include "store/Recorder.h"

void TCmpp2Core::CMPP2SocketRead()
{
    if (CMPP2Socket)
        handleIncoming(CMPP2Socket->readAll());
}

void TCmpp2Core::handleIncoming(const QByteArray &bytes)
{
    m_framer.append(bytes);

    // Cut every whole packet first: then we know whether this event records
    // anything before opening a batch for it.
    QList<std::pair<cmpp::Header, QByteArray>> packets;
    bool broken = false;
    cmpp::Header header;
    for (;;) {
        QByteArray packet;
        const cmpp::Framer::Result r = m_framer.next(packet, header);
        if (r == cmpp::Framer::NeedMore)
            break;
        if (r == cmpp::Framer::Broken) {
            broken = true;
            break;
        }
        packets.append({header, std::move(packet)});
    }

    bool records = false;
    for (const auto &p : packets)
        records |= p.first.commandId == cmpp::CMPP_DELIVER
                || p.first.commandId == cmpp::CMPP_SUBMIT_RESP;
    const bool batch = records && m_recorder;
    if (batch)
        m_recorder->beginBatch();
    // A Start or Shut run from a branch (through a signal) replaces the recorder.
    const quint64 generation = m_generation;

    // A branch may end the connection (the gateway's CMPP_TERMINATE); what
    // followed it on the stream belongs to a session that is over.
    const bool wasConnected = CMPP2Socket && CMPP2Socket->state() == QAbstractSocket::ConnectedState;
    for (const auto &p : packets) {
        dispatch(p.first, p.second);
        if (wasConnected && CMPP2Socket->state() != QAbstractSocket::ConnectedState)
            break;
    }

    if (generation != m_generation) {
        // The session these packets came on is gone; the gateway resends
        // what it did not see answered.
        m_pendingDeliverReplies.clear();
        return;
    }
    const bool saved = batch ? m_recorder->commitBatch() : m_recorder != nullptr;
    if (!m_pendingDeliverReplies.isEmpty()) {
        if (!saved)
            WriteInfo(QStringLiteral("短信记录无法保存,已回应网关稍后重发."));
        // Result 9 makes the gateway keep the message and deliver it again.
        const quint8 result = saved ? 0 : 9;
        QByteArray replies;
        replies.reserve(m_pendingDeliverReplies.size() * 21);
        for (const PendingReply &r : std::as_const(m_pendingDeliverReplies))
            replies += cmpp::buildDeliverResp(r.sequenceId, r.msgId, result);
        m_pendingDeliverReplies.clear();
        sendResponse(replies); // whole packets, one write
    }

    if (broken) {
        // Nothing after a bad length can be trusted to start a packet; a new
        // connection (the next link test) starts the stream afresh.
        WriteInfo(QStringLiteral("网关数据包长度错误(Total_Length=%1),断开连接.")
                          .arg(header.totalLength));
        dropConnection();
    }
}

void TCmpp2Core::dispatch(const cmpp::Header &h, const QByteArray &packet)
{
    // Each branch sees exactly its packet's body: bytes a branch does not read
    // are skipped with the packet, so the next packet always starts aligned.
    const QByteArrayView body = QByteArrayView(packet).sliced(cmpp::HeaderSize);
    switch (h.commandId) {
    case cmpp::CMPP_CONNECT_RESP:
        onConnectResp(h.sequenceId, body);
        break;
    case cmpp::CMPP_TERMINATE_RESP:
        onTerminateResp(h.sequenceId);
        break;
    case cmpp::CMPP_SUBMIT_RESP:
        onSubmitResp(h.sequenceId, body);
        break;
    case cmpp::CMPP_DELIVER:
        onDeliver(h.sequenceId, body);
        break;
    case cmpp::CMPP_ACTIVE_TEST_RESP:
        onActiveTestResp(h.sequenceId);
        break;
    case cmpp::CMPP_ACTIVE_TEST:
        onActiveTest(h.sequenceId);
        break;
    case cmpp::CMPP_TERMINATE:
        onTerminate(h.sequenceId);
        break;
    default:
        break; // not ours to handle: skipped silently
    }
}
