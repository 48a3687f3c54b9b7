// Decoding of a CMPP_DELIVER body into a message or a status-report record.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include "store/Records.h"

namespace mo {

constexpr int FixedPartSize = 65;
constexpr int ReportBlockSize = 68; // 60 bytes of report content + 8 reserved

enum class DeliverKind {
    ShortFixedPart, // fewer than 65 body bytes: "接收短信包失败."
    Message,        // Registered_Delivery 0
    Report,         // Registered_Delivery 1
    Other,          // any other Registered_Delivery: only answered
};

struct DecodedDeliver {
    DeliverKind kind = DeliverKind::ShortFixedPart;
    uchar msgId[8] = {}; // the Msg_Id bytes that arrived, zero for those that did not
    TReceiveShortMessage message;
    TReceiveReport report;
};

// `body` is everything behind the 12-byte header of one whole packet. Missing
// content or report bytes count as zero; a Msg_Length above 140 is read in full.
DecodedDeliver decodeDeliver(QByteArrayView body);

// Content text by Msg_Fmt: GBK as it stands, UCS-2 big-endian straight to
// UTF-16, or empty; trimmed of code units up to 0x20 at both ends.
QString decodeContent(quint8 msgFmt, QByteArrayView content);

// Big-endian UCS-2 bytes (count div 2 units) to text.
QString UniCodeArrayToString(const char *bytes, int count);

} // namespace mo
