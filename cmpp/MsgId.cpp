#include "cmpp/MsgId.h"

#include <cstring>

#include "cmpp/Protocol.h"

namespace cmpp {

MsgId MsgId::fromBytes(const uchar *p)
{
    MsgId id;
    std::memcpy(id.bytes.data(), p, 8);
    return id;
}

qint64 MsgId::value() const { return msgIdValue(bytes.data()); }

QString MsgId::text() const { return msgIdText(bytes.data()); }

qint64 msgIdValue(const uchar bytes[8])
{
    // The bytes as received, first byte least significant: the same number
    // every worker and database column uses, so a report's MT_Msg_Id matches.
    quint64 v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | bytes[i];
    return qint64(v);
}

QString msgIdText(const uchar bytes[8])
{
    // Msg_Id layout, read in network order: month 4 bits, day 5, hour 5,
    // minute 6, second 6, gateway code 22, sequence 16.
    const quint32 w1 = getU32(bytes);
    const quint32 w2 = getU32(bytes + 4);
    return QString::asprintf("%.2d.%.2d.%.2d.%.2d.%.2d.%d.%d", int(w1 >> 28), int((w1 >> 23) & 0x1F),
                             int((w1 >> 18) & 0x1F), int((w1 >> 12) & 0x3F), int((w1 >> 6) & 0x3F),
                             int((w1 & 0x3F) * 65536 + (w2 >> 16)), int(w2 & 0xFFFF));
}

} // namespace cmpp
