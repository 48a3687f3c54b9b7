// What a gateway link hands on: the packets that carry records, decoded, in
// brackets of one read event, so that the receiver can save them together
// before the link answers them. A read event without such packets opens no
// bracket. Nothing here sees a byte of a packet body.
#pragma once

#include "cmpp/Packets.h"
#include "link/DeliverReplies.h"
#include "link/InFlightTable.h"

namespace gateway {

class IncomingHandler {
public:
    virtual ~IncomingHandler() = default;

    virtual void readEventStarted() = 0;
    // A SUBMIT_RESP read in the link's version (or why it could not be).
    // request: the SUBMIT it answers, null when none waits under its
    // Sequence_Id on this connection.
    virtual void submitAnswered(quint32 sequenceId, const cmpp::Decoded<cmpp::SubmitResp> &answer,
                                const InFlight *request) = 0;
    // A DELIVER as the forgiving reader took it (cmpp::Deliver::readForgiving):
    // fixedPartRead false when its body ended inside the fixed part. Its
    // answer is owed in the read event's replies, whatever the handler makes
    // of it.
    virtual void deliverReceived(const cmpp::Deliver &deliver, bool fixedPartRead) = 0;
    // The read event is over: `replies` answers its DELIVERs when the
    // handler sends it, now or once their records are saved. Replies never
    // sent leave the gateway to deliver again.
    virtual void readEventFinished(DeliverReplies replies) = 0;
};

} // namespace gateway
