/*
 * Turns the DELIVERs noted in m_owed, which GatewayLink fills as it reads, into one block of
 * answers and hands it to the link.
 */
#include "link/DeliverReplies.h"

#include "cmpp/Packets.h"
#include "cmpp/Results.h"
#include "link/GatewayLink.h"

namespace gateway {

DeliverReplies::DeliverReplies(GatewayLink *link, quint64 connection, cmpp::Version version)
    : m_link(link), m_connection(connection), m_version(version)
{
    m_received.start();
}

bool DeliverReplies::send(bool saved) const
{
    if (m_owed.isEmpty() || !m_link)
        return false;
    cmpp::DeliverResp answer;
    answer.result = saved ? cmpp::DeliverReceived : cmpp::DeliverNotStored;
    QByteArray packets;
    packets.reserve(m_owed.size() * (cmpp::HeaderSize + cmpp::DeliverResp::bodySize(cmpp::layoutOf(m_version))));
    // One answer object serves for the whole block: the result is shared, while Msg_Id and
    // sequence number change per DELIVER.
    for (const Owed &o : m_owed) {
        answer.msgId = o.msgId;
        packets += cmpp::encodePacket(answer, o.sequenceId, m_version);
    }
    return m_link->sendReplyOn(m_connection, packets);
}

} // namespace gateway
