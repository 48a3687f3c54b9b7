#include "tools/ismg-sim/SubmitRecord.h"

#include "cmpp/Packets.h"

namespace ismg {

SubmitRecord decodeSubmit(const QByteArray &packet, cmpp::Version version)
{
    SubmitRecord r;
    const auto *u = reinterpret_cast<const uchar *>(packet.constData());
    r.totalLength = packet.size() >= 4 ? cmpp::getU32(u) : 0;
    r.sequenceId = packet.size() >= 12 ? cmpp::getU32(u + 8) : 0;
    r.body = packet.mid(cmpp::HeaderSize);

    const cmpp::Decoded<cmpp::Submit> d = cmpp::Submit::decode(r.body, cmpp::layoutOf(version));
    if (!d) {
        // A body that ends inside its fields is a structure error; one whose
        // size disagrees with its Msg_Length (bytes left over) a length error.
        r.decodeResult = d.error.kind == cmpp::DecodeError::Long ? 4 : 1;
        r.decodeProblem = d.error.what;
        return r;
    }
    const cmpp::Submit &s = *d;
    r.msgIdField = QByteArray(reinterpret_cast<const char *>(s.msgId.bytes.data()), 8);
    r.pkTotal = s.pkTotal;
    r.pkNumber = s.pkNumber;
    r.registeredDelivery = s.registeredDelivery;
    r.msgLevel = s.msgLevel;
    r.serviceId = s.serviceId;
    r.feeUserType = s.feeUserType;
    r.feeTerminalId = s.feeTerminalId;
    r.feeTerminalType = s.feeTerminalType;
    r.tpPid = s.tpPid;
    r.tpUdhi = s.tpUdhi;
    r.msgFmt = s.msgFmt;
    r.msgSrc = s.msgSrc;
    r.feeType = s.feeType;
    r.feeCode = s.feeCode;
    r.validTime = s.validTime;
    r.atTime = s.atTime;
    r.srcId = s.srcId;
    r.destUsrTl = quint8(s.destTerminalIds.size());
    r.destTerminalIds = s.destTerminalIds;
    r.destTerminalType = s.destTerminalType;
    r.msgLength = quint8(s.msgContent.size());
    r.content = s.msgContent;
    r.linkId = s.linkId;
    if (s.destTerminalIds.isEmpty()) {
        // Nobody to send to: also what a SUBMIT of the other version often
        // reads as, its numbers falling where DestUsr_tl is looked for.
        r.decodeResult = 1;
        r.decodeProblem = QStringLiteral("SUBMIT: DestUsr_tl 0");
    }

    r.text = r.content;
    if (r.tpUdhi == 1 && !r.content.isEmpty()) {
        const int udhLength = 1 + quint8(r.content[0]);
        if (udhLength <= r.content.size()) {
            r.udh = r.content.left(udhLength);
            r.text = r.content.mid(udhLength);
        }
    }
    return r;
}

} // namespace ismg
