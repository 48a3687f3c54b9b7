// A CMPP_SUBMIT as the gateway read it, kept for test assertions, and the
// decoding of its body.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMetaType>

#include "cmpp/Version.h"

namespace ismg {

struct SubmitRecord {
    int sessionId = 0;
    quint32 sequenceId = 0;
    quint32 totalLength = 0;
    QByteArray body;       // the whole body as received

    QByteArray msgIdField; // the 8 bytes the client sent (zero by rule)
    quint8 pkTotal = 0;
    quint8 pkNumber = 0;
    quint8 registeredDelivery = 0;
    quint8 msgLevel = 0;
    QByteArray serviceId;
    quint8 feeUserType = 0;
    QByteArray feeTerminalId;
    quint8 feeTerminalType = 0;  // 3.0 only
    quint8 tpPid = 0;
    quint8 tpUdhi = 0;
    quint8 msgFmt = 0;
    QByteArray msgSrc;
    QByteArray feeType;
    QByteArray feeCode;
    QByteArray validTime;
    QByteArray atTime;
    QByteArray srcId;
    quint8 destUsrTl = 0;
    QList<QByteArray> destTerminalIds;
    quint8 destTerminalType = 0; // 3.0 only
    quint8 msgLength = 0;
    QByteArray content;    // Msg_Content, raw
    QByteArray udh;        // the user-data header at its front when TP_udhi is 1
    QByteArray text;       // content behind the header
    QByteArray linkId;     // 3.0: LinkID; 2.0: the Reserve bytes up to their first zero

    // 0 when the body is well formed; else the Result it earns: 1 too short for
    // its fields, 4 Total_Length disagreeing with Msg_Length.
    quint8 decodeResult = 0;
    QString decodeProblem; // why, when decodeResult is not 0

    // The gateway's answer (filled when it is decided).
    QByteArray msgId;      // 8 bytes given in the SUBMIT_RESP, zero when refused
    quint8 result = 0;
    QDateTime receivedAt;

    QByteArray dest() const { return destTerminalIds.value(0); }
};

// `packet` is one whole packet, header included, in the layout of `version`.
SubmitRecord decodeSubmit(const QByteArray &packet, cmpp::Version version = cmpp::Version::V2_0);

} // namespace ismg

Q_DECLARE_METATYPE(ismg::SubmitRecord)
