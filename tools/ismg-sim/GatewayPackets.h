// Packets the gateway side reads and writes, in CMPP 2.0 or 3.0, over the
// typed codec: the login check, CONNECT_RESP, SUBMIT_RESP, DELIVER with its
// status report content, and the Msg_Id layout.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <optional>

#include "cmpp/Version.h"

namespace ismg {

// Msg_Id as an ISMG lays it out in 64 bits, most significant first: month (4),
// day (5), hour (5), minute (6), second (6), gateway code (22), sequence (16);
// on the wire as big-endian bytes.
struct MsgIdParts {
    int month = 0, day = 0, hour = 0, minute = 0, second = 0;
    quint32 gatewayCode = 0;
    quint16 sequence = 0;
};
MsgIdParts msgIdParts(const QDateTime &local, quint32 gatewayCode, quint16 sequence);
QByteArray encodeMsgId(const MsgIdParts &p); // 8 bytes
MsgIdParts decodeMsgId(const QByteArray &bytes8);

// The body of a CMPP_CONNECT.
struct ConnectRequest {
    QByteArray sourceAddr;    // the 6-byte field up to its first zero byte
    QByteArray authenticator; // 16 bytes
    quint8 version = 0;
    quint32 timestamp = 0;
};
// nullopt unless the packet is the 39 bytes of a CONNECT.
std::optional<ConnectRequest> parseConnect(const QByteArray &packet);

// MD5(spId + 9 zero bytes + secret + Timestamp as ten digits, zero-padded): what
// a client computes from the same secret and the Timestamp it sent.
QByteArray expectedAuthenticator(const QByteArray &spId, const QByteArray &secret,
                                 quint32 timestamp);

// Status of a login: 2 wrong Source_Addr, 3 wrong authenticator, 4 a Version
// other than the gateway's, else 0 (checked in that order).
quint8 loginStatus(const ConnectRequest &req, const QByteArray &spId, const QByteArray &secret,
                   cmpp::Version version = cmpp::Version::V2_0);

// Status (1 byte in 2.0, 4 in 3.0: 30 or 33 bytes in all), AuthenticatorISMG =
// MD5(Status as sent + AuthenticatorSource + secret), Version.
QByteArray buildConnectResp(quint32 sequenceId, quint32 status, const QByteArray &authSource,
                            const QByteArray &secret, cmpp::Version version = cmpp::Version::V2_0);

// The 8 Msg_Id bytes and Result (1 byte in 2.0, 4 in 3.0).
QByteArray buildSubmitResp(quint32 sequenceId, const QByteArray &msgId, quint32 result,
                           cmpp::Version version = cmpp::Version::V2_0);

// The fields of a CMPP_DELIVER. Texts are cut to their widths and padded with
// zero bytes; Msg_Length is content.size(), at most 255.
struct DeliverFields {
    QByteArray msgId;        // 8 bytes
    QByteArray destId;       // 21
    QByteArray serviceId;    // 10
    quint8 tpPid = 0;
    quint8 tpUdhi = 0;
    quint8 msgFmt = 0;
    QByteArray srcTerminalId; // 21 / 32
    quint8 srcTerminalType = 0; // 3.0 only
    quint8 registeredDelivery = 0;
    QByteArray content;       // raw Msg_Content
    QByteArray linkId;        // 3.0 only: LinkID, 20 bytes
};
// 2.0: 12 + 65 + Msg_Length + 8 bytes, Reserve zero. 3.0: 12 + 77 +
// Msg_Length + 20 (LinkID).
QByteArray buildDeliver(quint32 sequenceId, const DeliverFields &f,
                        cmpp::Version version = cmpp::Version::V2_0);

// The content of a status report: 60 bytes in 2.0, 71 in 3.0 (a 32-byte
// Dest_terminal_Id).
struct ReportFields {
    QByteArray mtMsgId;        // 8 bytes, the Msg_Id given in the SUBMIT_RESP
    QByteArray stat;           // 7
    QByteArray submitTime;     // 10, "YYMMDDHHMM"
    QByteArray doneTime;       // 10
    QByteArray destTerminalId; // 21 / 32
    quint32 smscSequence = 0;  // big-endian
};
QByteArray buildReportContent(const ReportFields &r, cmpp::Version version = cmpp::Version::V2_0);

// The value cut to `width` bytes and padded with zero bytes.
QByteArray fixedField(const QByteArray &value, int width);
// A fixed-width field read back: its bytes up to the first zero byte.
QByteArray fieldText(const char *p, int width);

} // namespace ismg
