// CONNECT and its answer, ACTIVE_TEST, TERMINATE and their answers.
#include <QCryptographicHash>

#include "cmpp/ByteIo.h"
#include "cmpp/Packets.h"

namespace cmpp {

namespace {
QString sizeText(qsizetype got, qsizetype want)
{
    return QStringLiteral("%1 body bytes, %2 expected").arg(got).arg(want);
}

// Shared by the packets that carry no body: a single byte already fails as Long, and success
// yields a default P. The name only labels the error text.
template <class P>
Decoded<P> emptyBody(QByteArrayView body, const char *name)
{
    if (!body.isEmpty())
        return Decoded<P>::fail(DecodeError::Long,
                                QStringLiteral("%1: %2").arg(QLatin1String(name), sizeText(body.size(), 0)));
    return Decoded<P>::ok({});
}
} // namespace

QByteArray md5(QByteArrayView input)
{
    return QCryptographicHash::hash(input, QCryptographicHash::Md5);
}

Connect Connect::make(const QByteArray &spCorpId, const QByteArray &secret, const QDateTime &local, Version v)
{
    // One stamp serves both the digest and the timestamp field. The receiver recomputes the digest
    // from the number it gets, so two separate readings of the clock could make the login fail.
    const QByteArray stamp = timestampText(local);
    QByteArray input;
    // With the full size reserved the appends don't reallocate; a reallocation could leave a copy
    // of the secret in freed memory that the fill below never reaches.
    input.reserve(spCorpId.size() + 9 + secret.size() + stamp.size());
    input.append(spCorpId).append(9, '\0').append(secret).append(stamp);
    Connect c;
    // Only the field is cut to 6 bytes; the digest input above holds the whole id.
    c.sourceAddr = spCorpId.left(6);
    c.authenticatorSource = md5(input);
    input.fill('\0'); // it carries the secret
    c.version = quint8(v);
    c.timestamp = timestampNumber(stamp);
    return c;
}

// 6 + 16 + 1 + 4 bytes make up the 27 of BodySize in either version, so the layout isn't
// consulted.
QByteArray Connect::encodeBody(const Layout &) const
{
    BodyWriter w(BodySize);
    w.text(sourceAddr, 6);
    w.text(authenticatorSource, 16);
    w.u8(version);
    w.u32(timestamp);
    Q_ASSERT(w.size() == BodySize);
    return w.take();
}

Decoded<Connect> Connect::decode(QByteArrayView body, const Layout &)
{
    if (body.size() != BodySize)
        return Decoded<Connect>::fail(body.size() < BodySize ? DecodeError::Short : DecodeError::Long,
                                      QStringLiteral("CONNECT: ") + sizeText(body.size(), BodySize));
    BodyReader r(body);
    Connect c;
    c.sourceAddr = r.text(6);
    c.authenticatorSource = r.raw(16);
    c.version = r.u8();
    c.timestamp = r.u32();
    return Decoded<Connect>::ok(std::move(c));
}

// The width changes the digest: status 3 enters as 03 with width 1 but as 00 00 00 03 with width
// 4, so pass the width the answer was read with.
QByteArray ConnectResp::authenticatorFor(quint32 status, int statusWidth, const QByteArray &authenticatorSource,
                                         const QByteArray &secret)
{
    BodyWriter w(statusWidth + 16 + secret.size());
    w.uint(statusWidth, status);
    w.text(authenticatorSource, 16);
    w.raw(secret);
    QByteArray input = w.take();
    const QByteArray digest = md5(input);
    input.fill('\0');
    return digest;
}

QByteArray ConnectResp::encodeBody(const Layout &l) const
{
    BodyWriter w(bodySize(l));
    w.uint(l.statusWidth, status);
    w.text(authenticatorIsmg, 16);
    w.u8(version);
    Q_ASSERT(w.size() == bodySize(l));
    return w.take();
}

Decoded<ConnectResp> ConnectResp::decode(QByteArrayView body, const Layout &l)
{
    const Layout &other = otherLayout(l.version);
    const Layout *read = &l;
    // The other version's exact size is tested before the surplus rule. With a 1-byte status our
    // size is 18 and the other 21: 21 bytes are read as the other version's answer, 20 as ours
    // plus 2 surplus. The other way round 18 is accepted, while 19 and 20 are Short.
    if (body.size() == bodySize(other))
        read = &other;
    else if (body.size() < bodySize(l))
        return Decoded<ConnectResp>::fail(DecodeError::Short,
                                          QStringLiteral("CONNECT_RESP: ") + sizeText(body.size(), bodySize(l)));
    BodyReader r(body);
    ConnectResp c;
    c.status = r.uint(read->statusWidth);
    c.authenticatorIsmg = r.raw(16);
    c.version = r.u8();
    c.layoutRead = read->version;
    return Decoded<ConnectResp>::ok(std::move(c));
}

Decoded<ActiveTestResp> ActiveTestResp::decode(QByteArrayView body, const Layout &)
{
    if (body.size() > 1)
        return Decoded<ActiveTestResp>::fail(DecodeError::Long,
                                             QStringLiteral("ACTIVE_TEST_RESP: ") + sizeText(body.size(), 1));
    ActiveTestResp a;
    // An empty body becomes 0, so afterwards it can't be told from a zero byte that was sent.
    a.reserved = body.isEmpty() ? 0 : quint8(body[0]);
    return Decoded<ActiveTestResp>::ok(a);
}

Decoded<ActiveTest> ActiveTest::decode(QByteArrayView body, const Layout &)
{
    return emptyBody<ActiveTest>(body, "ACTIVE_TEST");
}

Decoded<Terminate> Terminate::decode(QByteArrayView body, const Layout &)
{
    return emptyBody<Terminate>(body, "TERMINATE");
}

Decoded<TerminateResp> TerminateResp::decode(QByteArrayView body, const Layout &)
{
    return emptyBody<TerminateResp>(body, "TERMINATE_RESP");
}

} // namespace cmpp
