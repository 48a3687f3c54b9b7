// Header and builders of the fixed packets the client sends.
#include "cmpp/Protocol.h"

#include <QDate>
#include <QTime>
#include <cstring>

#include "cmpp/Md5.h"

namespace cmpp {

QByteArray buildPacket(quint32 commandId, quint32 sequenceId, QByteArrayView body)
{
    const qsizetype total = HeaderSize + body.size();
    QByteArray packet(total, '\0');
    uchar *p = reinterpret_cast<uchar *>(packet.data());
    putU32(p, quint32(total));
    putU32(p + 4, commandId);
    putU32(p + 8, sequenceId);
    if (!body.isEmpty())
        std::memcpy(p + HeaderSize, body.data(), size_t(body.size()));
    return packet;
}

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
                        const QDateTime &local)
{
    constexpr int ConnectLength = 39;
    const QByteArray stamp = timestampText(local);

    // Authenticator input: SPCorpID, 9 zero bytes, Passwd, timestamp text. The
    // whole input is digested, however long the two settings are: that is what
    // the gateway computes on its side.
    QByteArray auth;
    auth.reserve(spCorpId.size() + 9 + passwd.size() + stamp.size());
    auth.append(spCorpId).append(9, '\0').append(passwd).append(stamp);
    unsigned char digest[16];
    Md5State md5;
    MD5Start(md5);
    MD5Feed(md5, reinterpret_cast<const unsigned char *>(auth.constData()), int32_t(auth.size()));
    MD5Finish(md5, digest);
    auth.fill('\0'); // the input carries the password

    QByteArray packet(ConnectLength, '\0');
    uchar *p = reinterpret_cast<uchar *>(packet.data());
    putU32(p, ConnectLength);
    putU32(p + 4, CMPP_CONNECT);
    putU32(p + 8, sequenceId);
    std::memcpy(p + 12, spCorpId.constData(), size_t(qMin<qsizetype>(spCorpId.size(), 6)));
    std::memcpy(p + 18, digest, 16);
    p[34] = 0x20;
    putU32(p + 35, timestampNumber(stamp));
    return packet;
}

QByteArray buildActiveTest(quint32 sequenceId) { return buildPacket(CMPP_ACTIVE_TEST, sequenceId); }

QByteArray buildActiveTestResp(quint32 sequenceId)
{
    static const char reserved = 0;
    return buildPacket(CMPP_ACTIVE_TEST_RESP, sequenceId, QByteArrayView(&reserved, 1));
}

QByteArray buildTerminate(quint32 sequenceId) { return buildPacket(CMPP_TERMINATE, sequenceId); }

QByteArray buildTerminateResp(quint32 sequenceId) { return buildPacket(CMPP_TERMINATE_RESP, sequenceId); }

QByteArray buildDeliverResp(quint32 sequenceId, const uchar msgId[8], quint8 result)
{
    char body[9];
    std::memcpy(body, msgId, 8);
    body[8] = char(result);
    return buildPacket(CMPP_DELIVER_RESP, sequenceId, QByteArrayView(body, 9));
}

} // namespace cmpp
