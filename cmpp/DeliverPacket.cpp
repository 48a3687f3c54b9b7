// CMPP_DELIVER, its status-report content and CMPP_DELIVER_RESP.
#include "cmpp/ByteIo.h"
#include "cmpp/Packets.h"

#include <cstring>

namespace cmpp {

namespace {
// Turns delivered messages, the status reports nested in them and the replies to them into body
// bytes and back, with the Layout argument setting the widths and optional fields that differ by
// protocol version. Encoders and decoders walk the same fields in the same order, so a change to
// one side needs the same change on the other. A deliver whose registeredDelivery is 1 carries a
// report as its content, which is decoded in a second pass over the content already cut out.
// Strict decoding rejects a damaged body, while the forgiving reader tries that first and then
// salvages what it can.
constexpr int MaxContent = 255;
// Report sizes by Dest_terminal_Id width: 2.0 (21) and 3.0 (32).
constexpr int ReportDestWidths[] = {21, 32};

// Needed for the tail, because BodyReader::text() fails when fewer bytes than the full width
// remain, while raw() keeps the zero padding.
QByteArray upToZero(const QByteArray &b)
{
    const qsizetype nul = b.indexOf('\0');
    return nul < 0 ? b : b.left(nul);
}

// The fields before the content, and the content as long as Msg_Length says.
void readHeaderAndContent(BodyReader &r, const Layout &l, Deliver &d)
{
    r.read(d.msgId.bytes.data(), 8);
    d.destId = r.text(21);
    d.serviceId = r.text(10);
    d.tpPid = r.u8();
    d.tpUdhi = r.u8();
    d.msgFmt = r.u8();
    d.srcTerminalId = r.text(l.terminalIdWidth);
    if (l.terminalTypes)
        d.srcTerminalType = r.u8();
    d.registeredDelivery = r.u8();
    const int length = r.u8();
    // Read raw, not as text: content may hold zero bytes, and a report always has them where its
    // texts are padded.
    d.msgContent = r.raw(length);
}

} // namespace

QByteArray StatusReport::encode(int destWidth) const
{
    BodyWriter w(sizeFor(destWidth));
    w.raw(msgId.bytes.data(), 8);
    w.text(stat, 7);
    w.text(submitTime, 10);
    w.text(doneTime, 10);
    w.text(destTerminalId, destWidth);
    w.u32(smscSequence);
    Q_ASSERT(w.size() == sizeFor(destWidth));
    return w.take();
}

Decoded<StatusReport> StatusReport::decode(QByteArrayView content)
{
    // The size alone picks the width: 8+7+10+10+4 = 39 bytes are fixed, so 21 gives 60 and 32
    // gives 71.
    for (const int destWidth : ReportDestWidths) {
        if (content.size() != sizeFor(destWidth))
            continue;
        BodyReader r(content);
        StatusReport s;
        r.read(s.msgId.bytes.data(), 8);
        s.stat = r.text(7);
        s.submitTime = r.text(10);
        s.doneTime = r.text(10);
        s.destTerminalId = r.text(destWidth);
        s.smscSequence = r.u32();
        return Decoded<StatusReport>::ok(std::move(s));
    }
    return Decoded<StatusReport>::fail(
        DecodeError::BadContent,
        QStringLiteral("status report of %1 bytes (60 or 71 expected)").arg(content.size()));
}

QByteArray Deliver::encodeBody(const Layout &l) const
{
    // A set report wins over msgContent and is rewritten at this layout's width, so 60 bytes
    // decoded under a 32-wide layout go out as 71. Other content is cut to 255 because its length
    // must fit one byte.
    const QByteArray content =
        (registeredDelivery == 1 && report) ? report->encode(l.terminalIdWidth) : msgContent.left(MaxContent);
    const int size = fixedSize(l) + int(content.size()) + l.tailWidth;
    BodyWriter w(size);
    w.raw(msgId.bytes.data(), 8);
    w.text(destId, 21);
    w.text(serviceId, 10);
    w.u8(tpPid);
    w.u8(tpUdhi);
    w.u8(msgFmt);
    w.text(srcTerminalId, l.terminalIdWidth);
    if (l.terminalTypes)
        w.u8(srcTerminalType);
    w.u8(registeredDelivery);
    w.u8(quint8(content.size()));
    w.raw(content);
    w.text(linkId, l.tailWidth);
    Q_ASSERT(w.size() == size);
    return w.take();
}

Decoded<Deliver> Deliver::decode(QByteArrayView body, const Layout &l)
{
    BodyReader r(body);
    Deliver d;
    readHeaderAndContent(r, l, d);
    // One check covers every field, since a failed reader stays failed; it must precede the use of
    // registeredDelivery, which may be a substituted zero.
    if (!r.ok())
        return Decoded<Deliver>::fail(
            DecodeError::Short,
            QStringLiteral("DELIVER: body of %1 bytes ends inside its fields or content").arg(body.size()));
    // The tail as far as it came: gateways are met that send a LinkID shorter
    // than 20 bytes, or none; what lies beyond its width is not ours to read.
    d.linkId = upToZero(r.raw(qMin<qsizetype>(r.left(), l.tailWidth)));
    if (d.registeredDelivery == 1) {
        Decoded<StatusReport> report = StatusReport::decode(d.msgContent);
        if (!report)
            return Decoded<Deliver>::fail(report.error.kind, QStringLiteral("DELIVER: ") + report.error.what);
        d.report = *report;
    }
    return Decoded<Deliver>::ok(std::move(d));
}

Deliver Deliver::readForgiving(QByteArrayView body, const Layout &l, bool *fixedPartRead)
{
    if (Decoded<Deliver> whole = decode(body, l)) {
        *fixedPartRead = true;
        return std::move(*whole.value);
    }
    Deliver d;
    const int fixed = fixedSize(l);
    if (body.size() < fixed) {
        *fixedPartRead = false;
        // Too short for the fixed fields: only the message id is salvaged, as far as it came.
        const qsizetype have = qMin<qsizetype>(body.size(), 8);
        if (have > 0)
            std::memcpy(d.msgId.bytes.data(), body.data(), size_t(have));
        return d;
    }
    *fixedPartRead = true;
    // Zeros behind the body stand for whatever did not arrive.
    QByteArray padded = body.toByteArray();
    // Content needs at most 255 bytes and a report 71, so no read below can fail and ok() goes
    // unchecked.
    padded.append(MaxContent + StatusReport::sizeFor(32), '\0');
    BodyReader r(padded);
    readHeaderAndContent(r, l, d);
    if (d.registeredDelivery == 1) {
        // A 3.0 gateway may send the 2.0 size; a 2.0 one knows no other.
        const int destWidth = l.terminalIdWidth == 32 && d.msgContent.size() == StatusReport::sizeFor(21) ? 21 : l.terminalIdWidth;
        // Cut by report size from the padded body, not from msgContent, whose length byte may be
        // wrong: a stated 40 still yields a decodable 60 or 71 bytes.
        const QByteArray block = padded.mid(fixed, StatusReport::sizeFor(destWidth));
        if (Decoded<StatusReport> report = StatusReport::decode(block))
            d.report = *report;
    }
    return d;
}

QByteArray DeliverResp::encodeBody(const Layout &l) const
{
    BodyWriter w(bodySize(l));
    w.raw(msgId.bytes.data(), 8);
    w.uint(l.resultWidth, result);
    return w.take();
}

Decoded<DeliverResp> DeliverResp::decode(QByteArrayView body, const Layout &l)
{
    // Unlike a deliver, the reply must match its size exactly, so the reads below need no ok()
    // check.
    if (body.size() != bodySize(l))
        return Decoded<DeliverResp>::fail(
            body.size() < bodySize(l) ? DecodeError::Short : DecodeError::Long,
            QStringLiteral("DELIVER_RESP: %1 body bytes, %2 expected").arg(body.size()).arg(bodySize(l)));
    BodyReader r(body);
    DeliverResp d;
    r.read(d.msgId.bytes.data(), 8);
    d.result = r.uint(l.resultWidth);
    return Decoded<DeliverResp>::ok(d);
}

} // namespace cmpp
