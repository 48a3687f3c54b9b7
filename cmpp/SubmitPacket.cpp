// CMPP_SUBMIT and CMPP_SUBMIT_RESP.
#include "cmpp/ByteIo.h"
#include "cmpp/Packets.h"

namespace cmpp {

namespace {
constexpr int MaxCount = 255; // DestUsr_tl and Msg_Length are one byte
} // namespace

// The single 1 is the Msg_Length byte. With one destination and 10 content bytes, 2.0 adds 21 + 0
// + 1 + 10 + 8 = 40 to fixedSize, and 3.0 adds 32 + 1 + 1 + 10 + 20 = 64.
int Submit::bodySize(const Layout &l, int destinations, int contentLength)
{
    return fixedSize(l) + destinations * l.terminalIdWidth + (l.terminalTypes ? 1 : 0) + 1 + contentLength
           + l.tailWidth;
}

// The writes follow the wire order, and decode reads the same fields in the same order and widths:
// a field changed here has to change there and in bodySize too.
QByteArray Submit::encodeBody(const Layout &l) const
{
    // One n serves the size, the DestUsr_tl byte and the loop, so the three agree. Of 300
    // destinations the first 255 are written and the rest left out.
    const int n = int(qMin<qsizetype>(destTerminalIds.size(), MaxCount));
    // The cut counts bytes, not characters; longer text has to be split before it gets here.
    const QByteArray content = msgContent.left(MaxCount);
    const int size = bodySize(l, n, int(content.size()));
    BodyWriter w(size);
    w.raw(msgId.bytes.data(), 8);
    w.u8(pkTotal);
    w.u8(pkNumber);
    w.u8(registeredDelivery);
    w.u8(msgLevel);
    w.text(serviceId, 10);
    w.u8(feeUserType);
    w.text(feeTerminalId, l.terminalIdWidth);
    if (l.terminalTypes)
        w.u8(feeTerminalType);
    w.u8(tpPid);
    w.u8(tpUdhi);
    w.u8(msgFmt);
    w.text(msgSrc, 6);
    w.text(feeType, 2);
    w.text(feeCode, 6);
    w.text(validTime, 17);
    w.text(atTime, 17);
    w.text(srcId, 21);
    w.u8(quint8(n));
    for (int i = 0; i < n; ++i)
        w.text(destTerminalIds[i], l.terminalIdWidth);
    if (l.terminalTypes)
        w.u8(destTerminalType);
    w.u8(quint8(content.size()));
    w.raw(content);
    // In 3.0 this is the 20-byte LinkID, in 2.0 the 8 reserved bytes; tailWidth alone tells them
    // apart.
    w.text(linkId, l.tailWidth);
    Q_ASSERT(w.size() == size);
    return w.take();
}

// Single reads are not checked: ok() is asked once before the destination loop and once at the
// end, and until then the values in s mean nothing.
Decoded<Submit> Submit::decode(QByteArrayView body, const Layout &l)
{
    auto shortBody = [&] {
        return Decoded<Submit>::fail(DecodeError::Short,
                                     QStringLiteral("SUBMIT: body of %1 bytes ends inside its fields").arg(body.size()));
    };
    BodyReader r(body);
    Submit s;
    r.read(s.msgId.bytes.data(), 8);
    s.pkTotal = r.u8();
    s.pkNumber = r.u8();
    s.registeredDelivery = r.u8();
    s.msgLevel = r.u8();
    s.serviceId = r.text(10);
    s.feeUserType = r.u8();
    s.feeTerminalId = r.text(l.terminalIdWidth);
    if (l.terminalTypes)
        s.feeTerminalType = r.u8();
    s.tpPid = r.u8();
    s.tpUdhi = r.u8();
    s.msgFmt = r.u8();
    s.msgSrc = r.text(6);
    s.feeType = r.text(2);
    s.feeCode = r.text(6);
    s.validTime = r.text(17);
    s.atTime = r.text(17);
    s.srcId = r.text(21);
    // In 2.0 a count of 3 needs 3 * 21 = 63 bytes still unread, in 3.0 it needs 96.
    const int n = r.u8();
    // The count is checked against the bytes before any number is read: a
    // wild DestUsr_tl costs nothing.
    if (!r.ok() || r.left() < qsizetype(n) * l.terminalIdWidth)
        return shortBody();
    for (int i = 0; i < n; ++i)
        s.destTerminalIds.append(r.text(l.terminalIdWidth));
    if (l.terminalTypes)
        s.destTerminalType = r.u8();
    const int length = r.u8();
    s.msgContent = r.raw(length);
    s.linkId = r.text(l.tailWidth); // LinkID, or the reserved zeros
    if (!r.ok())
        return shortBody();
    // A body is accepted when its fields use it up exactly; leftover bytes mean that the lengths
    // or the layout do not fit.
    if (r.left() > 0)
        return Decoded<Submit>::fail(DecodeError::Long,
                                     QStringLiteral("SUBMIT: %1 bytes beyond its fields").arg(r.left()));
    return Decoded<Submit>::ok(std::move(s));
}

QByteArray SubmitResp::encodeBody(const Layout &l) const
{
    BodyWriter w(bodySize(l));
    w.raw(msgId.bytes.data(), 8);
    w.uint(l.resultWidth, result);
    return w.take();
}

// The length check comes first, so the two reads below need no ok() test. It refuses a shortage
// only; bytes behind Result are not looked at.
Decoded<SubmitResp> SubmitResp::decode(QByteArrayView body, const Layout &l)
{
    if (body.size() < bodySize(l))
        return Decoded<SubmitResp>::fail(
            DecodeError::Short,
            QStringLiteral("SUBMIT_RESP: %1 body bytes, %2 expected").arg(body.size()).arg(bodySize(l)));
    BodyReader r(body);
    SubmitResp s;
    r.read(s.msgId.bytes.data(), 8);
    s.result = r.uint(l.resultWidth);
    return Decoded<SubmitResp>::ok(s);
}

} // namespace cmpp
