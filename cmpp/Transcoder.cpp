// Whole packets to typed values: the one place a Command_Id picks a type.
#include "cmpp/Packets.h"

namespace cmpp {

namespace {
// P decodes the body alone, and the header is put back beside it here. A failure is rebuilt by
// kind and text because Decoded<P> and Decoded<Frame> are different types.
template <class P>
Decoded<Frame> as(const Header &h, QByteArrayView body, const Layout &l)
{
    Decoded<P> d = P::decode(body, l);
    if (!d)
        return Decoded<Frame>::fail(d.error.kind, d.error.what);
    return Decoded<Frame>::ok({h, AnyPacket(std::move(*d.value))});
}
} // namespace

Decoded<Frame> decodePacket(QByteArrayView packet, Version v)
{
    // readHeader takes 12 bytes without a check of its own, so this test has to come first.
    if (packet.size() < HeaderSize)
        return Decoded<Frame>::fail(DecodeError::Short, QStringLiteral("%1 bytes, no header").arg(packet.size()));
    const Header h = readHeader(reinterpret_cast<const uchar *>(packet.data()));
    // The caller passes exactly one packet, already cut from the stream. With 39 bytes in hand, a
    // Total_Length of 40 is Short and one of 38 is Long.
    if (h.totalLength != quint32(packet.size()))
        return Decoded<Frame>::fail(
            h.totalLength > quint32(packet.size()) ? DecodeError::Short : DecodeError::Long,
            QStringLiteral("Total_Length %1 for a packet of %2 bytes").arg(h.totalLength).arg(packet.size()));
    const QByteArrayView body = packet.sliced(HeaderSize);
    // The layout follows the caller's v; the Version byte inside a CONNECT has no say in it.
    const Layout &l = layoutOf(v);
    switch (h.commandId) {
    case CMPP_CONNECT: return as<Connect>(h, body, l);
    case CMPP_CONNECT_RESP: return as<ConnectResp>(h, body, l);
    case CMPP_TERMINATE: return as<Terminate>(h, body, l);
    case CMPP_TERMINATE_RESP: return as<TerminateResp>(h, body, l);
    case CMPP_SUBMIT: return as<Submit>(h, body, l);
    case CMPP_SUBMIT_RESP: return as<SubmitResp>(h, body, l);
    case CMPP_DELIVER: return as<Deliver>(h, body, l);
    case CMPP_DELIVER_RESP: return as<DeliverResp>(h, body, l);
    case CMPP_ACTIVE_TEST: return as<ActiveTest>(h, body, l);
    case CMPP_ACTIVE_TEST_RESP: return as<ActiveTestResp>(h, body, l);
    }
    // Each case above returns, so only an unlisted Command_Id gets here; 7 is reported as
    // 0x00000007.
    return Decoded<Frame>::fail(DecodeError::UnknownCommand,
                                QStringLiteral("Command_Id 0x%1").arg(h.commandId, 8, 16, QLatin1Char('0')));
}

} // namespace cmpp
