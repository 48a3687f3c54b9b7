#include "tools/ismg-sim/SubmitRecord.h"

#include "cmpp/Protocol.h"
#include "tools/ismg-sim/GatewayPackets.h"

namespace ismg {

// Body layout of CMPP 2.0 SUBMIT: 117 fixed bytes, DestUsr_tl numbers of 21
// bytes, Msg_Length, the content, 8 reserved bytes.
SubmitRecord decodeSubmit(const QByteArray &packet)
{
    SubmitRecord r;
    const auto *u = reinterpret_cast<const uchar *>(packet.constData());
    r.totalLength = packet.size() >= 4 ? cmpp::getU32(u) : 0;
    r.sequenceId = packet.size() >= 12 ? cmpp::getU32(u + 8) : 0;
    r.body = packet.mid(cmpp::HeaderSize);

    const QByteArray &b = r.body;
    const char *p = b.constData();
    if (b.size() < 117) { // up to and including DestUsr_tl
        r.decodeResult = 1;
        return r;
    }
    r.msgIdField = b.left(8);
    r.pkTotal = quint8(p[8]);
    r.pkNumber = quint8(p[9]);
    r.registeredDelivery = quint8(p[10]);
    r.msgLevel = quint8(p[11]);
    r.serviceId = fieldText(p + 12, 10);
    r.feeUserType = quint8(p[22]);
    r.feeTerminalId = fieldText(p + 23, 21);
    r.tpPid = quint8(p[44]);
    r.tpUdhi = quint8(p[45]);
    r.msgFmt = quint8(p[46]);
    r.msgSrc = fieldText(p + 47, 6);
    r.feeType = fieldText(p + 53, 2);
    r.feeCode = fieldText(p + 55, 6);
    r.validTime = fieldText(p + 61, 17);
    r.atTime = fieldText(p + 78, 17);
    r.srcId = fieldText(p + 95, 21);
    r.destUsrTl = quint8(p[116]);

    const qsizetype lengthAt = 117 + 21 * qsizetype(r.destUsrTl);
    if (b.size() < lengthAt + 1) {
        r.decodeResult = 1;
        return r;
    }
    for (int i = 0; i < r.destUsrTl; ++i)
        r.destTerminalIds.append(fieldText(p + 117 + 21 * i, 21));
    r.msgLength = quint8(p[lengthAt]);
    const qsizetype contentAt = lengthAt + 1;
    if (b.size() < contentAt + r.msgLength + 8) {
        r.decodeResult = 1;
        r.content = b.mid(contentAt);
        return r;
    }
    r.content = b.mid(contentAt, r.msgLength);
    r.reserve = b.mid(contentAt + r.msgLength, 8);
    if (b.size() != contentAt + r.msgLength + 8)
        r.decodeResult = 4;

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
