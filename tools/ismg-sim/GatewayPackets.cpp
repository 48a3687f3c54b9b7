#include "tools/ismg-sim/GatewayPackets.h"

#include <QCryptographicHash>

#include "cmpp/Protocol.h"

namespace ismg {

namespace {
const uchar *bytes(const QByteArray &a) { return reinterpret_cast<const uchar *>(a.constData()); }
} // namespace

MsgIdParts msgIdParts(const QDateTime &local, quint32 gatewayCode, quint16 sequence)
{
    const QDate d = local.date();
    const QTime t = local.time();
    return {d.month(), d.day(), t.hour(), t.minute(), t.second(), gatewayCode, sequence};
}

QByteArray encodeMsgId(const MsgIdParts &p)
{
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
    while (n < width && p[n] != '\0')
        ++n;
    return QByteArray(p, n);
}

std::optional<ConnectRequest> parseConnect(const QByteArray &packet)
{
    if (packet.size() < 39)
        return std::nullopt;
    const char *p = packet.constData();
    ConnectRequest r;
    r.sourceAddr = fieldText(p + 12, 6);
    r.authenticator = packet.mid(18, 16);
    r.version = quint8(p[34]);
    r.timestamp = cmpp::getU32(bytes(packet) + 35);
    return r;
}

QByteArray expectedAuthenticator(const QByteArray &spId, const QByteArray &secret,
                                 quint32 timestamp)
{
    QByteArray input = spId;
    input.append(9, '\0');
    input.append(secret);
    input.append(QByteArray::number(timestamp).rightJustified(10, '0'));
    return QCryptographicHash::hash(input, QCryptographicHash::Md5);
}

quint8 loginStatus(const ConnectRequest &req, const QByteArray &spId, const QByteArray &secret)
{
    if (req.sourceAddr != spId.left(6))
        return 2;
    if (req.authenticator != expectedAuthenticator(spId, secret, req.timestamp))
        return 3;
    if (req.version > 0x20)
        return 4;
    return 0;
}

QByteArray buildConnectResp(quint32 sequenceId, quint8 status, const QByteArray &authSource,
                            const QByteArray &secret)
{
    QByteArray input(1, char(status));
    input.append(fixedField(authSource, 16));
    input.append(secret);
    QByteArray body(1, char(status));
    body.append(QCryptographicHash::hash(input, QCryptographicHash::Md5));
    body.append(char(0x20));
    return cmpp::buildPacket(cmpp::CMPP_CONNECT_RESP, sequenceId, body);
}

QByteArray buildSubmitResp(quint32 sequenceId, const QByteArray &msgId, quint8 result)
{
    QByteArray body = fixedField(msgId, 8);
    body.append(char(result));
    return cmpp::buildPacket(cmpp::CMPP_SUBMIT_RESP, sequenceId, body);
}

QByteArray buildDeliver(quint32 sequenceId, const DeliverFields &f)
{
    const QByteArray content = f.content.left(255);
    QByteArray body;
    body.reserve(65 + content.size() + 8);
    body.append(fixedField(f.msgId, 8));
    body.append(fixedField(f.destId, 21));
    body.append(fixedField(f.serviceId, 10));
    body.append(char(f.tpPid));
    body.append(char(f.tpUdhi));
    body.append(char(f.msgFmt));
    body.append(fixedField(f.srcTerminalId, 21));
    body.append(char(f.registeredDelivery));
    body.append(char(content.size()));
    body.append(content);
    body.append(8, '\0');
    return cmpp::buildPacket(cmpp::CMPP_DELIVER, sequenceId, body);
}

QByteArray buildReportContent(const ReportFields &r)
{
    QByteArray c;
    c.reserve(60);
    c.append(fixedField(r.mtMsgId, 8));
    c.append(fixedField(r.stat, 7));
    c.append(fixedField(r.submitTime, 10));
    c.append(fixedField(r.doneTime, 10));
    c.append(fixedField(r.destTerminalId, 21));
    QByteArray seq(4, '\0');
    cmpp::putU32(reinterpret_cast<uchar *>(seq.data()), r.smscSequence);
    c.append(seq);
    return c;
}

} // namespace ismg
