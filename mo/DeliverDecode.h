// A CMPP_DELIVER, as the codec read it, mapped to the message or
// status-report record the store keeps. No body bytes come here: the link
// reads them (cmpp::Deliver::readForgiving).
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include "cmpp/Packets.h"
#include "store/Records.h"

namespace mo {

enum class DeliverKind {
    ShortFixedPart, // the body ends inside the fixed part: "接收短信包失败."
    Message,        // Registered_Delivery 0
    Report,         // Registered_Delivery 1
    Other,          // any other Registered_Delivery: only answered
};

// A concatenated-message information element of the user-data header
// (3GPP TS 23.040: IEI 00 with an 8-bit reference, IEI 08 with a 16-bit one).
struct Concatenation {
    bool present = false;
    int referenceBits = 0; // 8 or 16
    quint16 reference = 0;
    quint8 total = 0;      // parts of the whole message
    quint8 number = 0;     // this part, from 1
};

struct DecodedDeliver {
    DeliverKind kind = DeliverKind::ShortFixedPart;
    InboundMessage message;
    StatusReport report;
    // A message with TP_udhi 1: its user-data header, read off before the
    // text was decoded, and the concatenation element found in it.
    QByteArray userDataHeader; // the header's bytes, its length byte included
    Concatenation concatenation;
    QByteArray userData;       // the content behind the header, undecoded
};

// The record of a DELIVER the codec read (fixedPartRead false: it ended
// inside its fixed part) in the layout of `version`; 2.0's trailing Reserve
// bytes are nobody's LinkID. A report's SMSC_sequence is kept as the 4
// bytes received read little-endian, as stores have always held it.
DecodedDeliver recordOf(const cmpp::Deliver &deliver, bool fixedPartRead, cmpp::Version version);

// Content text by Msg_Fmt: GBK as it stands, UCS-2 big-endian straight to
// UTF-16, or empty; trimmed of code units up to 0x20 at both ends.
QString decodeContent(quint8 msgFmt, QByteArrayView content);

// Big-endian UCS-2 bytes (count div 2 units) to text. A surrogate without its
// partner becomes U+FFFD and what follows it is kept.
QString ucs2ToString(const char *bytes, int count);

// Splits content with TP_udhi 1 into the user-data header (length byte
// first) and the user data behind it; finds the concatenation element. A
// header longer than the content takes all of it.
void splitUserDataHeader(QByteArrayView content, QByteArray *header, QByteArray *userData,
                         Concatenation *concatenation);

} // namespace mo
