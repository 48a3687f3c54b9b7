// The DELIVER_RESPs a link owes for the DELIVERs of one read event. The
// handler decides when they go (once their records are saved, or at once
// when they cannot be) and whether they say saved; the link decides where:
// only on the connection the DELIVERs came on, and only while it is up.
#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QPointer>

#include "cmpp/MsgId.h"
#include "cmpp/Version.h"

namespace gateway {

class GatewayLink;

class DeliverReplies {
public:
    DeliverReplies() = default;

    bool isEmpty() const { return m_owed.isEmpty(); }
    qsizetype size() const { return m_owed.size(); }
    // Nanoseconds since the read event that brought the DELIVERs began: their
    // answer latency, whatever other read events came in meanwhile.
    qint64 nsecsSinceReceived() const { return m_received.isValid() ? m_received.nsecsElapsed() : 0; }

    // One DELIVER_RESP per DELIVER, in the order they came, written as one
    // block: Result 0 when their records were saved, 9 when not (the gateway
    // keeps the message and delivers it again). Nothing is written when the
    // connection they came on has ended or its write buffer is full. True
    // when written. Call it once: a copy sends again.
    bool send(bool saved) const;

private:
    friend class GatewayLink;
    DeliverReplies(GatewayLink *link, quint64 connection, cmpp::Version version);
    struct Owed {
        quint32 sequenceId;
        cmpp::MsgId msgId;
    };
    QPointer<GatewayLink> m_link;
    quint64 m_connection = 0; // the link's connection epoch the DELIVERs came on
    cmpp::Version m_version = cmpp::Version::V2_0;
    QElapsedTimer m_received; // started when the read event began
    QList<Owed> m_owed;
};

} // namespace gateway
