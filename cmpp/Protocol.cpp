// Header, timestamp and the builders of the fixed packets the client sends.
#include "cmpp/Protocol.h"

#include <QDate>
#include <QTime>
#include <cstring>

#include "cmpp/Packets.h"

namespace cmpp {

// Total_Length counts the header too: with its 12 bytes, a CONNECT body of 27 gives 39.
QByteArray buildPacket(quint32 commandId, quint32 sequenceId, QByteArrayView body)
{
    const qsizetype total = HeaderSize + body.size();
    QByteArray packet(total, '\0');
    uchar *p = reinterpret_cast<uchar *>(packet.data());
    putU32(p, quint32(total));
    putU32(p + 4, commandId);
    putU32(p + 8, sequenceId);
    // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
    if (!body.isEmpty())
        std::memcpy(p + HeaderSize, body.data(), size_t(body.size()));
    return packet;
}

// 5 March, 14:07:09 gives "0305140709"; the year is left out.
QByteArray timestampText(const QDateTime &local)
{
    // Built from the fields, not a locale format: always ASCII digits.
    const QDate d = local.date();
    const QTime t = local.time();
    const int parts[5] = {d.month(), d.day(), t.hour(), t.minute(), t.second()};
    QByteArray text(10, '0');
    for (int i = 0; i < 5; ++i) {
        text[2 * i] = char('0' + parts[i] / 10 % 10);
        text[2 * i + 1] = char('0' + parts[i] % 10);
    }
    return text;
}

// Stops at the first non-digit; empty text gives 0. A leading zero is lost, "0305140709" becoming
// 305140709, and the largest date, 1231235959, still fits 32 bits.
quint32 timestampNumber(const QByteArray &text)
{
    quint32 n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        n = n * 10 + quint32(c - '0');
    }
    return n;
}

QByteArray buildConnect(quint32 sequenceId, const QByteArray &spCorpId, const QByteArray &passwd,
                        const QDateTime &local, Version version)
{
    return encodePacket(Connect::make(spCorpId, passwd, local, version), sequenceId, version);
}

// The version named here has no effect on the bytes, since ActiveTest ignores the layout; the same
// holds for the next three builders.
QByteArray buildActiveTest(quint32 sequenceId) { return encodePacket(ActiveTest{}, sequenceId, Version::V2_0); }

QByteArray buildActiveTestResp(quint32 sequenceId)
{
    return encodePacket(ActiveTestResp{}, sequenceId, Version::V2_0);
}

QByteArray buildTerminate(quint32 sequenceId) { return encodePacket(Terminate{}, sequenceId, Version::V2_0); }

QByteArray buildTerminateResp(quint32 sequenceId)
{
    return encodePacket(TerminateResp{}, sequenceId, Version::V2_0);
}

// Reads 8 bytes at msgId, so the pointer must cover them; the version selects the layout that sets
// the result's width.
QByteArray buildDeliverResp(quint32 sequenceId, const uchar msgId[8], quint32 result, Version version)
{
    return encodePacket(DeliverResp{MsgId::fromBytes(msgId), result}, sequenceId, version);
}

} // namespace cmpp
