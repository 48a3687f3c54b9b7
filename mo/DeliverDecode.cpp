#include "mo/DeliverDecode.h"

#include <QtEndian>
#include "cmpp/Gbk.h"
#include "cmpp/MsgId.h"

namespace mo {
namespace {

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

QString ucs2ToString(const char *bytes, int count)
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
        return trimmedUnits(ucs2ToString(content.data(), int(content.size())));
    return QString();
}

DecodedDeliver recordOf(const cmpp::Deliver &in, bool fixedPartRead, cmpp::Version version)
{
    DecodedDeliver d;
    if (!fixedPartRead) {
        d.kind = DeliverKind::ShortFixedPart;
        return d;
    }

    auto fillHeader = [&](DeliverHeader &h) {
        h.Msg_Id = cmpp::msgIdValue(in.msgId.bytes.data());
        h.Dest_Id = in.destId;
        h.Service_Id = in.serviceId;
        h.TP_pid = in.tpPid;
        h.TP_udhi = in.tpUdhi;
        h.Msg_Fmt = in.msgFmt;
        h.Src_terminal_Id = in.srcTerminalId;
        h.Registered_Delivery = in.registeredDelivery;
        h.Msg_Length = quint8(in.msgContent.size());
        h.Src_terminal_type = in.srcTerminalType;
        h.LinkID = cmpp::layoutOf(version).tailIsLinkId ? in.linkId : QByteArray();
    };

    if (in.registeredDelivery == 0) {
        d.kind = DeliverKind::Message;
        fillHeader(d.message);
        if (in.tpUdhi == 1) {
            // The header is read off first: trimming would eat its leading
            // 0x05 0x00, and decoding would show it as characters.
            splitUserDataHeader(in.msgContent, &d.userDataHeader, &d.userData, &d.concatenation);
        } else {
            d.userData = in.msgContent;
        }
        d.message.Msg_Content = decodeContent(in.msgFmt, d.userData);
    } else if (in.registeredDelivery == 1) {
        d.kind = DeliverKind::Report;
        fillHeader(d.report);
        const cmpp::StatusReport r = in.report.value_or(cmpp::StatusReport());
        d.report.MT_Msg_Id = cmpp::msgIdValue(r.msgId.bytes.data());
        d.report.Stat = r.stat;
        d.report.Submit_time = r.submitTime;
        d.report.Done_time = r.doneTime;
        d.report.Dest_terminal_Id = r.destTerminalId;
        // The codec reads the field big-endian; stores hold the bytes as they
        // came read little-endian, so the value is the same bytes turned round.
        d.report.SMSC_sequence = qbswap(r.smscSequence);
    } else {
        d.kind = DeliverKind::Other;
        fillHeader(d.message); // for the log line that says why nothing is stored
    }
    return d;
}

} // namespace mo
