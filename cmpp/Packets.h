// One small value type per packet the program sends or receives, each with
// its body encoder and decoder driven by the version's layout (Version.h).
// A request type names its response. Pure values over bytes: no I/O.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QList>
#include <optional>
#include <variant>

#include "cmpp/Decoded.h"
#include "cmpp/MsgId.h"
#include "cmpp/Protocol.h"
#include "cmpp/Version.h"

namespace cmpp {

QByteArray md5(QByteArrayView input);

struct ConnectResp {
    static constexpr quint32 Command = CMPP_CONNECT_RESP;
    quint32 status = 0;
    QByteArray authenticatorIsmg; // 16 bytes
    quint8 version = 0;
    // The table the body's size matched: a gateway of the other version
    // answers in its own layout, and that is worth telling apart from garbage.
    Version layoutRead = Version::V2_0;

    // MD5(Status as statusWidth big-endian bytes + AuthenticatorSource + secret).
    static QByteArray authenticatorFor(quint32 status, int statusWidth, const QByteArray &authenticatorSource,
                                       const QByteArray &secret);
    static int bodySize(const Layout &l) { return l.statusWidth + 16 + 1; }
    QByteArray encodeBody(const Layout &l) const;
    // A body of our size, or of the other version's size (layoutRead says
    // which), or longer than ours (the surplus is ignored, as gateways pad).
    static Decoded<ConnectResp> decode(QByteArrayView body, const Layout &l);
    bool operator==(const ConnectResp &) const = default;
};

struct Connect {
    static constexpr quint32 Command = CMPP_CONNECT;
    using Response = ConnectResp;
    static constexpr int BodySize = 27;
    QByteArray sourceAddr;          // 6 bytes on the wire
    QByteArray authenticatorSource; // 16 bytes
    quint8 version = quint8(Version::V2_0);
    quint32 timestamp = 0;          // MMDDHHMMSS as a number

    // Source_Addr = the first 6 bytes of spCorpId; AuthenticatorSource =
    // MD5(spCorpId + 9 zero bytes + secret + "MMDDHHMMSS"), the whole input
    // however long the settings are; Version of the layout.
    static Connect make(const QByteArray &spCorpId, const QByteArray &secret, const QDateTime &local,
                        Version v);
    QByteArray encodeBody(const Layout &l) const;
    static Decoded<Connect> decode(QByteArrayView body, const Layout &l);
    bool operator==(const Connect &) const = default;
};

struct ActiveTestResp {
    static constexpr quint32 Command = CMPP_ACTIVE_TEST_RESP;
    quint8 reserved = 0;
    QByteArray encodeBody(const Layout &) const { return QByteArray(1, char(reserved)); }
    // One reserved byte; an empty body is taken too (some gateways send none).
    static Decoded<ActiveTestResp> decode(QByteArrayView body, const Layout &l);
    bool operator==(const ActiveTestResp &) const = default;
};

struct ActiveTest {
    static constexpr quint32 Command = CMPP_ACTIVE_TEST;
    using Response = ActiveTestResp;
    ActiveTestResp response() const { return {}; }
    QByteArray encodeBody(const Layout &) const { return {}; }
    static Decoded<ActiveTest> decode(QByteArrayView body, const Layout &l);
    bool operator==(const ActiveTest &) const = default;
};

struct TerminateResp {
    static constexpr quint32 Command = CMPP_TERMINATE_RESP;
    QByteArray encodeBody(const Layout &) const { return {}; }
    static Decoded<TerminateResp> decode(QByteArrayView body, const Layout &l);
    bool operator==(const TerminateResp &) const = default;
};

struct Terminate {
    static constexpr quint32 Command = CMPP_TERMINATE;
    using Response = TerminateResp;
    TerminateResp response() const { return {}; }
    QByteArray encodeBody(const Layout &) const { return {}; }
    static Decoded<Terminate> decode(QByteArrayView body, const Layout &l);
    bool operator==(const Terminate &) const = default;
};

struct SubmitResp {
    static constexpr quint32 Command = CMPP_SUBMIT_RESP;
    MsgId msgId;
    quint32 result = 0;
    static int bodySize(const Layout &l) { return 8 + l.resultWidth; }
    QByteArray encodeBody(const Layout &l) const;
    // At least the layout's size; bytes behind it are ignored.
    static Decoded<SubmitResp> decode(QByteArrayView body, const Layout &l);
    bool operator==(const SubmitResp &) const = default;
};

struct Submit {
    static constexpr quint32 Command = CMPP_SUBMIT;
    using Response = SubmitResp;
    MsgId msgId; // zero from an SP
    quint8 pkTotal = 1;
    quint8 pkNumber = 1;
    quint8 registeredDelivery = 0;
    quint8 msgLevel = 0;
    QByteArray serviceId;        // 10
    quint8 feeUserType = 0;
    QByteArray feeTerminalId;    // 21 / 32
    quint8 feeTerminalType = 0;  // 3.0 only: 0 real number, 1 pseudo code
    quint8 tpPid = 0;
    quint8 tpUdhi = 0;
    quint8 msgFmt = 0;
    QByteArray msgSrc;           // 6
    QByteArray feeType;          // 2
    QByteArray feeCode;          // 6
    QByteArray validTime;        // 17
    QByteArray atTime;           // 17
    QByteArray srcId;            // 21 in both versions
    QList<QByteArray> destTerminalIds; // 21 / 32 each, at most 255
    quint8 destTerminalType = 0; // 3.0 only
    QByteArray msgContent;       // at most 255 bytes
    QByteArray linkId;           // 3.0: 20 bytes; 2.0: the 8 Reserve bytes

    // The bytes before the destination list (DestUsr_tl included).
    static int fixedSize(const Layout &l) { return l.terminalTypes ? 129 : 117; }
    static int bodySize(const Layout &l, int destinations, int contentLength);
    SubmitResp response(const MsgId &id, quint32 result) const { return {id, result}; }
    // Texts longer than their field are cut to it; the list and the content
    // to the 255 that their count bytes can say.
    QByteArray encodeBody(const Layout &l) const;
    // Exactly the size that DestUsr_tl and Msg_Length give: Short when the
    // body ends early, Long when bytes are left over.
    static Decoded<Submit> decode(QByteArrayView body, const Layout &l);
    bool operator==(const Submit &) const = default;
};

// The content of a status report. Its size tells its layout: 60 bytes with a
// 21-byte Dest_terminal_Id (2.0), 71 with a 32-byte one (3.0); 3.0 gateways
// are met that send either, so both are read whichever version is spoken.
struct StatusReport {
    MsgId msgId; // of the SUBMIT reported on
    QByteArray stat;           // 7
    QByteArray submitTime;     // 10, YYMMDDHHMM
    QByteArray doneTime;       // 10
    QByteArray destTerminalId; // 21 / 32
    quint32 smscSequence = 0;  // big-endian on the wire

    static int sizeFor(int destWidth) { return 39 + destWidth; }
    QByteArray encode(int destWidth) const;
    static Decoded<StatusReport> decode(QByteArrayView content);
    bool operator==(const StatusReport &) const = default;
};

struct DeliverResp {
    static constexpr quint32 Command = CMPP_DELIVER_RESP;
    MsgId msgId; // the DELIVER's, unchanged
    quint32 result = 0;
    static int bodySize(const Layout &l) { return 8 + l.resultWidth; }
    QByteArray encodeBody(const Layout &l) const;
    // Exactly the layout's size.
    static Decoded<DeliverResp> decode(QByteArrayView body, const Layout &l);
    bool operator==(const DeliverResp &) const = default;
};

struct Deliver {
    static constexpr quint32 Command = CMPP_DELIVER;
    using Response = DeliverResp;
    MsgId msgId;
    QByteArray destId;           // 21 in both versions
    QByteArray serviceId;        // 10
    quint8 tpPid = 0;
    quint8 tpUdhi = 0;
    quint8 msgFmt = 0;
    QByteArray srcTerminalId;    // 21 / 32
    quint8 srcTerminalType = 0;  // 3.0 only
    quint8 registeredDelivery = 0;
    QByteArray msgContent;       // raw; a report's 60 or 71 bytes
    QByteArray linkId;           // 3.0: up to 20 bytes; 2.0: the Reserve bytes
    std::optional<StatusReport> report; // decoded when Registered_Delivery is 1

    static int fixedSize(const Layout &l) { return l.terminalTypes ? 77 : 65; }
    DeliverResp response(quint32 result = 0) const { return {msgId, result}; }
    // With a report, Msg_Content is the report in this version's size.
    QByteArray encodeBody(const Layout &l) const;
    // The fixed part and Msg_Length bytes of content must be there; the tail
    // is whatever remains, up to its width (a short LinkID is kept as it
    // came). A report must be 60 or 71 bytes.
    static Decoded<Deliver> decode(QByteArrayView body, const Layout &l);
    // What the inbox stores from any DELIVER, as gateways that break the
    // layout have always been forgiven: a body that decode() takes is read
    // so; else content and report bytes missing from the body count as zero
    // (the report block is read behind the fixed part whatever Msg_Length
    // says, in the size Msg_Length names or the layout's) and the tail is
    // left empty. *fixedPartRead is false when even the fixed part was cut
    // short: then only the Msg_Id bytes that arrived are set, for the answer.
    static Deliver readForgiving(QByteArrayView body, const Layout &l, bool *fixedPartRead);
    bool operator==(const Deliver &) const = default;
};

// Header and body of a packet, then the whole packet.
template <class P>
QByteArray encodePacket(const P &p, quint32 sequenceId, Version v)
{
    return buildPacket(P::Command, sequenceId, p.encodeBody(layoutOf(v)));
}

using AnyPacket = std::variant<Connect, ConnectResp, Terminate, TerminateResp, Submit, SubmitResp, Deliver,
                               DeliverResp, ActiveTest, ActiveTestResp>;
struct Frame {
    Header header;
    AnyPacket body;
};
// One whole packet (header included, Total_Length equal to its size) to its
// typed value.
Decoded<Frame> decodePacket(QByteArrayView packet, Version v);

} // namespace cmpp
