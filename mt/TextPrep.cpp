#include "mt/TextPrep.h"

#include <cstring>
#include "cmpp/Gbk.h"

namespace mt {
namespace {

// Room of the converter: 134 UTF-16 units and one terminating zero unit.
constexpr int MaxUcs2Units = 134;
constexpr int Ucs2BufferSize = 2 * MaxUcs2Units + 2;

// Cut limits in GBK bytes. A long-message segment with Msg_Fmt 0 keeps what
// fits a single-form packet beside the 6-byte header; only its first 67
// characters survive the conversion anyway.
constexpr int SingleFormGbkLimit = 159;
constexpr int SingleFormOtherLimit = 140;
constexpr int SegmentLimit = 134;
constexpr int SegmentGbkLimit = 153;
constexpr int MaxUcs2Bytes = 140;   // 70 characters of a single-form UCS-2 message
constexpr int SegmentUcs2Bytes = 134; // 67 characters behind the user-data header

inline int charLength(const char *p, qsizetype left)
{
    return (left >= 2 && gbk::isLeadByte(uchar(*p))) ? 2 : 1;
}

// At most `limit` bytes of UTF-16BE without splitting a surrogate pair.
QByteArray cutUcs2(QByteArray ucs2, int limit)
{
    if (ucs2.size() <= limit)
        return ucs2;
    int n = limit & ~1;
    if (n >= 2) {
        const quint16 last = quint16((uchar(ucs2[n - 2]) << 8) | uchar(ucs2[n - 1]));
        if (QChar::isHighSurrogate(last))
            n -= 2;
    }
    ucs2.truncate(n);
    return ucs2;
}

} // namespace

QByteArray trimBytes(const QByteArray &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && uchar(text[begin]) <= 0x20)
        ++begin;
    while (end > begin && uchar(text[end - 1]) <= 0x20)
        --end;
    return text.mid(begin, end - begin);
}

QByteArray cutGbk(const QByteArray &text, int limit)
{
    if (text.size() <= limit)
        return text;
    // Walk whole characters: a lead byte on the limit would go out alone and
    // show as garbage on the handset, so the character is dropped whole.
    const char *p = text.constData();
    qsizetype i = 0;
    while (i < text.size()) {
        const int len = charLength(p + i, text.size() - i);
        if (i + len > limit)
            break;
        i += len;
    }
    return text.left(i);
}

QByteArray PackBadWord(const QByteArray &text, const QList<QByteArray> &badWords)
{
    QByteArray current = text;
    for (const QByteArray &word : badWords) {
        if (word.isEmpty() || current.size() < word.size())
            continue;
        QByteArray next;
        next.reserve(current.size());
        const char *p = current.constData();
        const qsizetype size = current.size();
        qsizetype i = 0;
        while (i < size) {
            // Only character starts are tried: a match that would begin on the
            // trail byte of a two-byte character is not a match.
            if (size - i >= word.size() && std::memcmp(p + i, word.constData(), size_t(word.size())) == 0) {
                next.append('#');
                i += word.size();
                continue;
            }
            const int len = charLength(p + i, size - i);
            next.append(p + i, len);
            i += len;
        }
        current = next;
    }
    return current;
}

int GB2Ucs2(const char *src, uchar *dest, int srcLength)
{
    if (srcLength <= 0)
        return 0;
    const QByteArray ucs2 = gbk::toUcs2BE(QByteArray(src, srcLength));
    const int units = int(ucs2.size() / 2);
    if (units == 0 || units > MaxUcs2Units)
        return 0;
    std::memcpy(dest, ucs2.constData(), size_t(units) * 2);
    dest[units * 2] = 0;
    dest[units * 2 + 1] = 0;
    return units * 2;
}

void StrCopy(const QByteArray &src, uchar *dest, int width)
{
    std::memset(dest, 0, size_t(width));
    const qsizetype n = qMin<qsizetype>(src.size(), width);
    if (n > 0)
        std::memcpy(dest, src.constData(), size_t(n));
}

PreparedContent prepareContent(const QByteArray &msgContent, qint64 tpUdhi, qint64 msgFmt,
                               bool packBadWord, const QList<QByteArray> &badWords,
                               const QByteArray &udh)
{
    PreparedContent out;
    out.msgFmt = quint8(msgFmt);
    QByteArray text = trimBytes(msgContent);

    if (tpUdhi == 1) {
        text = cutGbk(text, msgFmt == 0 ? SegmentGbkLimit : SegmentLimit);
        if (packBadWord)
            text = PackBadWord(text, badWords);
        QByteArray ucs2;
        if (msgFmt == 0) {
            // The converter's 134-unit room would turn a longer text into
            // nothing and send the header alone; keep its first 67 characters
            // instead, and say UCS-2, which is what the content now is.
            ucs2 = gbk::toUcs2BE(text);
            out.msgFmt = 8;
        } else {
            uchar buf[Ucs2BufferSize];
            const int n = GB2Ucs2(text.constData(), buf, int(text.size()));
            ucs2 = QByteArray(reinterpret_cast<const char *>(buf), n);
        }
        out.content = udh + cutUcs2(ucs2, SegmentUcs2Bytes);
        return out;
    }

    text = cutGbk(text, msgFmt == 0 ? SingleFormGbkLimit : SingleFormOtherLimit);
    if (packBadWord)
        text = PackBadWord(text, badWords);
    if (msgFmt == 8) {
        // The database holds GBK; a handset told "UCS-2" would decode those
        // bytes as garbage, so the text really is converted.
        out.content = cutUcs2(gbk::toUcs2BE(text), MaxUcs2Bytes);
    } else {
        out.content = text;
    }
    return out;
}

} // namespace mt
