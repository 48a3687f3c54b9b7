/*
 * Turns gateway-side values into CMPP packets and back, with no state kept between calls. Encoding
 * and decoding of whole packets is left to the cmpp codec; the functions here fill its structs and
 * pick the layout of the given version. Login runs parseConnect first, then loginStatus on its
 * result, then buildConnectResp with the client's authenticator. A status report is built in two
 * steps, buildReportContent and then buildDeliver around it, both with the same version.
 */
#include "tools/ismg-sim/GatewayPackets.h"

#include "cmpp/Packets.h"

namespace ismg {

namespace {
cmpp::MsgId msgIdOf(const QByteArray &bytes)
{
    // The pointer handed on carries no length, so the id is first brought to exactly 8 bytes; an
    // empty one becomes eight zero bytes.
    const QByteArray b = fixedField(bytes, 8);
    return cmpp::MsgId::fromBytes(reinterpret_cast<const uchar *>(b.constData()));
}
} // namespace

MsgIdParts msgIdParts(const QDateTime &local, quint32 gatewayCode, quint16 sequence)
{
    const QDate d = local.date();
    const QTime t = local.time();
    return {d.month(), d.day(), t.hour(), t.minute(), t.second(), gatewayCode, sequence};
}

QByteArray encodeMsgId(const MsgIdParts &p)
{
    // Each mask keeps a value that is too large from spilling into the field above it. Month 12
    // and day 25 give the bits 1100 and 11001, so the first byte is 0xCC and the day's last bit
    // opens the second.
    const quint64 v = (quint64(p.month & 0xF) << 60) | (quint64(p.day & 0x1F) << 55)
                      | (quint64(p.hour & 0x1F) << 50) | (quint64(p.minute & 0x3F) << 44)
                      | (quint64(p.second & 0x3F) << 38)
                      | (quint64(p.gatewayCode & 0x3FFFFF) << 16) | quint64(p.sequence);
    QByteArray out(8, '\0');
    for (int i = 0; i < 8; ++i)
        out[i] = char(v >> (56 - 8 * i));
    return out;
}

MsgIdParts decodeMsgId(const QByteArray &b)
{
    quint64 v = 0;
    // Needs all 8 bytes: with fewer, the value sits too low and every shift below reads the wrong
    // bits.
    for (int i = 0; i < 8 && i < b.size(); ++i)
        v = (v << 8) | uchar(b[i]);
    MsgIdParts p;
    p.month = int(v >> 60);
    p.day = int((v >> 55) & 0x1F);
    p.hour = int((v >> 50) & 0x1F);
    p.minute = int((v >> 44) & 0x3F);
    p.second = int((v >> 38) & 0x3F);
    p.gatewayCode = quint32((v >> 16) & 0x3FFFFF);
    p.sequence = quint16(v);
    return p;
}

QByteArray fixedField(const QByteArray &value, int width)
{
    QByteArray f = value.left(width);
    f.append(width - f.size(), '\0');
    return f;
}

QByteArray fieldText(const char *p, int width)
{
    int n = 0;
    // A value that fills its field has no zero byte, so the width must end the scan.
    while (n < width && p[n] != '\0')
        ++n;
    return QByteArray(p, n);
}

std::optional<ConnectRequest> parseConnect(const QByteArray &packet)
{
    // sliced() requires a packet at least as long as the header, so shorter ones are turned away
    // first.
    if (packet.size() < cmpp::HeaderSize)
        return std::nullopt;
    // The CONNECT is the same in both versions but for its Version byte.
    const auto c = cmpp::Connect::decode(QByteArrayView(packet).sliced(cmpp::HeaderSize),
                                         cmpp::layoutOf(cmpp::Version::V2_0));
    if (!c)
        return std::nullopt;
    return ConnectRequest{c->sourceAddr, c->authenticatorSource, c->version, c->timestamp};
}

QByteArray expectedAuthenticator(const QByteArray &spId, const QByteArray &secret,
                                 quint32 timestamp)
{
    QByteArray input = spId;
    input.append(9, '\0');
    input.append(secret);
    // Leading zeros count in the digest: 102030405 goes in as "0102030405".
    input.append(QByteArray::number(timestamp).rightJustified(10, '0'));
    return cmpp::md5(input);
}

quint8 loginStatus(const ConnectRequest &req, const QByteArray &spId, const QByteArray &secret,
                   cmpp::Version version)
{
    // Source_Addr holds six bytes, so only that much of a longer spId can match, while the digest
    // takes it whole.
    if (req.sourceAddr != spId.left(6))
        return 2;
    if (req.authenticator != expectedAuthenticator(spId, secret, req.timestamp))
        return 3;
    // A gateway speaks one version: a client of another one, older or newer,
    // is refused with the one Status the protocol has for versions.
    if (req.version != quint8(version))
        return 4;
    return 0;
}

QByteArray buildConnectResp(quint32 sequenceId, quint32 status, const QByteArray &authSource,
                            const QByteArray &secret, cmpp::Version version)
{
    const cmpp::Layout &l = cmpp::layoutOf(version);
    cmpp::ConnectResp r;
    r.status = status;
    // The digest covers Status in its wire width, hence the version's statusWidth.
    r.authenticatorIsmg = cmpp::ConnectResp::authenticatorFor(status, l.statusWidth, authSource, secret);
    r.version = quint8(version);
    return cmpp::encodePacket(r, sequenceId, version);
}

QByteArray buildSubmitResp(quint32 sequenceId, const QByteArray &msgId, quint32 result, cmpp::Version version)
{
    return cmpp::encodePacket(cmpp::SubmitResp{msgIdOf(msgId), result}, sequenceId, version);
}

QByteArray buildDeliver(quint32 sequenceId, const DeliverFields &f, cmpp::Version version)
{
    cmpp::Deliver d;
    d.msgId = msgIdOf(f.msgId);
    d.destId = f.destId;
    d.serviceId = f.serviceId;
    d.tpPid = f.tpPid;
    d.tpUdhi = f.tpUdhi;
    d.msgFmt = f.msgFmt;
    d.srcTerminalId = f.srcTerminalId;
    d.srcTerminalType = f.srcTerminalType;
    d.registeredDelivery = f.registeredDelivery;
    d.msgContent = f.content; // a report's content is built in the version's size already
    d.linkId = f.linkId;
    return cmpp::encodePacket(d, sequenceId, version);
}

QByteArray buildReportContent(const ReportFields &r, cmpp::Version version)
{
    cmpp::StatusReport s;
    s.msgId = msgIdOf(r.mtMsgId);
    s.stat = r.stat;
    s.submitTime = r.submitTime;
    s.doneTime = r.doneTime;
    s.destTerminalId = r.destTerminalId;
    s.smscSequence = r.smscSequence;
    return s.encode(cmpp::layoutOf(version).terminalIdWidth);
}

} // namespace ismg
