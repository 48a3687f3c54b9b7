#include "mo/DeliverDecode.h"

#include <cstring>
#include "cmpp/Gbk.h"
#include "mt/MsgId.h"

namespace mo {
namespace {

// Offsets of the CMPP_DELIVER fixed part and of the status-report content.
enum FixedOffset {
    OffMsgId = 0,
    OffDestId = 8,
    OffServiceId = 29,
    OffTpPid = 39,
    OffTpUdhi = 40,
    OffMsgFmt = 41,
    OffSrcTerminalId = 42,
    OffRegisteredDelivery = 63,
    OffMsgLength = 64,
};
enum ReportOffset {
    OffMtMsgId = 0,
    OffStat = 8,
    OffSubmitTime = 15,
    OffDoneTime = 25,
    OffDestTerminalId = 35,
    OffSmscSequence = 56,
};
// `n` bytes of `body` from `offset`, zero where the packet ended early.
QByteArray zeroPadded(QByteArrayView body, qsizetype offset, qsizetype n)
{
    QByteArray out(n, '\0');
    const qsizetype have = qBound<qsizetype>(0, body.size() - offset, n);
    if (have > 0)
        std::memcpy(out.data(), body.data() + offset, size_t(have));
    return out;
}

// A fixed-width text field: its bytes up to the first NUL, or all of them.
QByteArray textField(const uchar *p, int width)
{
    const void *nul = std::memchr(p, 0, size_t(width));
    const int n = nul ? int(static_cast<const uchar *>(nul) - p) : width;
    return QByteArray(reinterpret_cast<const char *>(p), n);
}

bool isLocalCoding(quint8 fmt)
{
    switch (fmt) {
    case 0: case 1: case 2: case 3: case 4: case 15: case 16: case 17:
    case 210: case 240: case 242: case 247:
        return true;
    default:
        return false;
    }
}

// UCS-2 codings; 26 is deliberately not among them.
bool isUcs2Coding(quint8 fmt)
{
    switch (fmt) {
    case 8: case 9: case 10: case 11: case 23: case 24: case 25: case 27:
        return true;
    default:
        return false;
    }
}

QString trimmedUnits(const QString &s)
{
    qsizetype begin = 0;
    qsizetype end = s.size();
    while (begin < end && s[begin].unicode() <= 0x20)
        ++begin;
    while (end > begin && s[end - 1].unicode() <= 0x20)
        --end;
    return s.mid(begin, end - begin);
}

QByteArray trimmedBytes(QByteArrayView b)
{
    qsizetype begin = 0;
    qsizetype end = b.size();
    while (begin < end && uchar(b[begin]) <= 0x20)
        ++begin;
    while (end > begin && uchar(b[end - 1]) <= 0x20)
        --end;
    return b.sliced(begin, end - begin).toByteArray();
}

} // namespace

QString UniCodeArrayToString(const char *bytes, int count)
{
    // Straight to UTF-16: characters GBK lacks (emoji, rare CJK) survive.
    QString text = gbk::fromUcs2BE(bytes, count);
    // A lone surrogate is no character: a database driver converting it to
    // UTF-8 would swallow the unit behind it into a false pair.
    QChar *u = text.data();
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (u[i].isHighSurrogate() && i + 1 < text.size() && u[i + 1].isLowSurrogate())
            ++i;
        else if (u[i].isSurrogate())
            u[i] = QChar::ReplacementCharacter;
    }
    return text;
}

void splitUserDataHeader(QByteArrayView content, QByteArray *header, QByteArray *userData,
                         Concatenation *concatenation)
{
    *concatenation = Concatenation();
    if (content.isEmpty()) {
        header->clear();
        userData->clear();
        return;
    }
    const qsizetype headerSize = qMin<qsizetype>(1 + uchar(content[0]), content.size());
    *header = content.first(headerSize).toByteArray();
    *userData = content.sliced(headerSize).toByteArray();
    const uchar *p = reinterpret_cast<const uchar *>(header->constData());
    // Information elements: identifier, length, data; the first
    // concatenation element counts.
    qsizetype i = 1;
    while (i + 2 <= headerSize) {
        const uchar iei = p[i];
        const qsizetype len = p[i + 1];
        const uchar *data = p + i + 2;
        if (i + 2 + len > headerSize)
            break;
        if (!concatenation->present && iei == 0x00 && len == 3)
            *concatenation = {true, 8, data[0], data[1], data[2]};
        else if (!concatenation->present && iei == 0x08 && len == 4)
            *concatenation = {true, 16, quint16((data[0] << 8) | data[1]), data[2], data[3]};
        i += 2 + len;
    }
}

QString decodeContent(quint8 msgFmt, QByteArrayView content)
{
    if (isLocalCoding(msgFmt))
        return gbk::toUnicode(trimmedBytes(content));
    if (isUcs2Coding(msgFmt))
        return trimmedUnits(UniCodeArrayToString(content.data(), int(content.size())));
    return QString();
}

DecodedDeliver decodeDeliver(QByteArrayView body)
{
    DecodedDeliver d;
    const QByteArray fixedBytes = zeroPadded(body, 0, FixedPartSize);
    const uchar *f = reinterpret_cast<const uchar *>(fixedBytes.constData());
    // The reply echoes whatever Msg_Id bytes arrived, also from a short packet.
    std::memcpy(d.msgId, f + OffMsgId, 8);
    if (body.size() < FixedPartSize) {
        d.kind = DeliverKind::ShortFixedPart;
        return d;
    }

    const qint64 msgId = mt::msgIdValue(f + OffMsgId);
    const quint8 registeredDelivery = f[OffRegisteredDelivery];
    const quint8 msgLength = f[OffMsgLength];
    auto fillCommon = [&](auto &r) {
        r.Msg_Id = msgId;
        r.Dest_Id = textField(f + OffDestId, 21);
        r.Service_Id = textField(f + OffServiceId, 10);
        r.TP_pid = f[OffTpPid];
        r.TP_udhi = f[OffTpUdhi];
        r.Msg_Fmt = f[OffMsgFmt];
        r.Src_terminal_Id = textField(f + OffSrcTerminalId, 21);
        r.Registered_Delivery = registeredDelivery;
        r.Msg_Length = msgLength;
    };

    if (registeredDelivery == 0) {
        d.kind = DeliverKind::Message;
        fillCommon(d.message);
        // Read in full whatever Msg_Length says (up to 255 bytes).
        const QByteArray content = zeroPadded(body, FixedPartSize, msgLength);
        if (d.message.TP_udhi == 1) {
            // The header is read off first: trimming would eat its leading
            // 0x05 0x00, and decoding would show it as characters.
            splitUserDataHeader(content, &d.userDataHeader, &d.userData, &d.concatenation);
        } else {
            d.userData = content;
        }
        d.message.Msg_Content = decodeContent(f[OffMsgFmt], d.userData);
    } else if (registeredDelivery == 1) {
        d.kind = DeliverKind::Report;
        fillCommon(d.report);
        // The report block is 68 bytes (60 of report, 8 reserved) whatever Msg_Length claims.
        const QByteArray block = zeroPadded(body, FixedPartSize, ReportBlockSize);
        const uchar *r = reinterpret_cast<const uchar *>(block.constData());
        d.report.MT_Msg_Id = mt::msgIdValue(r + OffMtMsgId);
        d.report.Stat = textField(r + OffStat, 7);
        d.report.Submit_time = textField(r + OffSubmitTime, 10);
        d.report.Done_time = textField(r + OffDoneTime, 10);
        d.report.Dest_terminal_Id = textField(r + OffDestTerminalId, 21);
        // Taken as received: little-endian, no byte-order conversion.
        d.report.SMSC_sequence = quint32(r[OffSmscSequence]) | (quint32(r[OffSmscSequence + 1]) << 8)
            | (quint32(r[OffSmscSequence + 2]) << 16) | (quint32(r[OffSmscSequence + 3]) << 24);
    } else {
        d.kind = DeliverKind::Other;
        fillCommon(d.message); // for the log line that says why nothing is stored
    }
    return d;
}

} // namespace mo
