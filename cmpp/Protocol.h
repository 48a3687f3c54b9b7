// What every packet of every version shares: the 12-byte header, the
// Command_Id values, big-endian field access, the timestamp and the
// Sequence_Id counter; and short builders of the fixed packets over the typed
// codec (Packets.h). Pure functions over bytes: no sockets, no timers.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <cstdint>

#include "cmpp/Version.h"

namespace cmpp {

enum CommandId : quint32 {
    CMPP_CONNECT = 0x00000001,
    CMPP_CONNECT_RESP = 0x80000001,
    CMPP_TERMINATE = 0x00000002,
    CMPP_TERMINATE_RESP = 0x80000002,
    CMPP_SUBMIT = 0x00000004,
    CMPP_SUBMIT_RESP = 0x80000004,
    CMPP_DELIVER = 0x00000005,
    CMPP_DELIVER_RESP = 0x80000005,
    CMPP_ACTIVE_TEST = 0x00000008,
    CMPP_ACTIVE_TEST_RESP = 0x80000008,
};

constexpr int HeaderSize = 12;
// Longest packet either side may send; anything longer means the stream is broken.
constexpr quint32 MaxPacketSize = 4096;

struct Header {
    quint32 totalLength = 0;
    quint32 commandId = 0;
    quint32 sequenceId = 0;
};

inline void putU32(uchar *p, quint32 v)
{
    p[0] = uchar(v >> 24);
    p[1] = uchar(v >> 16);
    p[2] = uchar(v >> 8);
    p[3] = uchar(v);
}
inline quint32 getU32(const uchar *p)
{
    return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
}
inline Header readHeader(const uchar *p) { return {getU32(p), getU32(p + 4), getU32(p + 8)}; }

// A zero-filled packet of HeaderSize + body.size() bytes with the header written
// and the body copied behind it.
QByteArray buildPacket(quint32 commandId, quint32 sequenceId, QByteArrayView body = {});

// "MMDDHHMMSS" of the given local time, and that text as a number.
QByteArray timestampText(const QDateTime &local);
quint32 timestampNumber(const QByteArray &text);

// CMPP_CONNECT, 39 bytes: Source_Addr from the first 6 bytes of spCorpId,
// AuthenticatorSource = MD5(spCorpId + 9 zero bytes + passwd + timestamp text),
// Version 0x20 or 0x30, Timestamp. The whole input is digested however long it is.
QByteArray buildConnect(quint32 sequenceId, const QByteArray &spCorpId, const QByteArray &passwd,
                        const QDateTime &local, Version version = Version::V2_0);

QByteArray buildActiveTest(quint32 sequenceId);                  // 12 bytes
QByteArray buildActiveTestResp(quint32 sequenceId);              // 13 bytes, Reserved 0
QByteArray buildTerminate(quint32 sequenceId);                   // 12 bytes
QByteArray buildTerminateResp(quint32 sequenceId);               // 12 bytes
// The DELIVER's Sequence_Id, its 8 Msg_Id bytes unchanged, Result (1 byte in
// 2.0: 21 bytes in all; 4 bytes in 3.0: 24 bytes).
QByteArray buildDeliverResp(quint32 sequenceId, const uchar msgId[8], quint32 result,
                            Version version = Version::V2_0);

// Sequence_Id source. 1 first, then counting up; after 4294967295 comes 2; 0 is
// never handed out. A number is used up whenever a packet is built, sent or not.
struct SequenceCounter {
    quint32 next = 1;
    quint32 take()
    {
        if (next == 0)
            next = 2;
        return next++;
    }
};

} // namespace cmpp
