// Msg_Id: the gateway's 8-byte message identifier, held as the bytes that
// came (a DELIVER_RESP echoes them unchanged). As a number, for the database,
// they are read little-endian; only the log's dotted text reads them in
// network order, as the ISMG lays them out.
#pragma once

#include <QString>
#include <array>

namespace cmpp {

struct MsgId {
    std::array<uchar, 8> bytes{};

    static MsgId fromBytes(const uchar *p);
    qint64 value() const;  // first byte least significant
    QString text() const;  // "MM.DD.HH.MM.SS.gateway.sequence"
    bool operator==(const MsgId &) const = default;
};

qint64 msgIdValue(const uchar bytes[8]);
// "%.2d.%.2d.%.2d.%.2d.%.2d.%d.%d": month, day, hour, minute, second, gateway
// code, sequence.
QString msgIdText(const uchar bytes[8]);

} // namespace cmpp
