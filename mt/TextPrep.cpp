#include "mt/TextPrep.h"

#include <QtEndian>
#include <cstring>
#include "cmpp/Gbk.h"

namespace mt {
namespace {

// Room of the converter: 134 UTF-16 units and one terminating zero unit.
constexpr int MaxUcs2Units = 134;
constexpr int Ucs2BufferSize = 2 * MaxUcs2Units + 2;

// Cut limits in GBK bytes.
constexpr int SingleFormGbkLimit = 159;
constexpr int SingleFormOtherLimit = 140;
constexpr int SegmentLimit = 134;
// Cut limits of UCS-2 content in bytes, two per UTF-16 unit.
constexpr int MaxUcs2Bytes = 140;     // 70 units of a single-form UCS-2 message
constexpr int SegmentUcs2Bytes = 134; // 67 units behind the user-data header

inline int charLength(const char *p, qsizetype left)
{
    return (left >= 2 && gbk::isLeadByte(uchar(*p))) ? 2 : 1;
}

// Write-card and binary data: their segments are converted as the bytes stand
// and keep their format.
bool isBinaryFormat(qint64 msgFmt) { return msgFmt == 3 || msgFmt == 4; }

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

QByteArray starOutBadWords(const QByteArray &text, const QList<QByteArray> &badWords)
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

int gbkToUcs2(const char *src, uchar *dest, int srcLength)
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

void copyPadded(const QByteArray &src, uchar *dest, int width)
{
    std::memset(dest, 0, size_t(width));
    const qsizetype n = qMin<qsizetype>(src.size(), width);
    if (n > 0)
        std::memcpy(dest, src.constData(), size_t(n));
}

bool fitsGbk(const QString &text)
{
    // The conversion puts '?' where GBK has no code: the way back tells.
    return gbk::toUnicode(gbk::fromUnicode(text)) == text;
}

QString trimUnits(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text[begin].unicode() <= 0x20)
        ++begin;
    while (end > begin && text[end - 1].unicode() <= 0x20)
        --end;
    return text.mid(begin, end - begin);
}

QString cutUnits(const QString &text, int limit)
{
    if (text.size() <= limit)
        return text;
    // A character outside the BMP is two units: both go, or neither.
    const int n = (limit > 0 && text[limit - 1].isHighSurrogate()) ? limit - 1 : limit;
    return text.left(n);
}

QString starOutBadWordsInText(const QString &text, const QList<QByteArray> &badWords)
{
    QString current = text;
    for (const QByteArray &entry : badWords) {
        const QString word = gbk::toUnicode(entry);
        if (word.isEmpty() || current.size() < word.size())
            continue;
        QString next;
        next.reserve(current.size());
        qsizetype i = 0;
        while (i < current.size()) {
            if (QStringView(current).sliced(i).startsWith(word)) {
                next.append(QLatin1Char('#'));
                i += word.size();
                continue;
            }
            // A surrogate pair is one character: a match never starts on its second unit.
            const qsizetype len = (current[i].isHighSurrogate() && i + 1 < current.size()
                                   && current[i + 1].isLowSurrogate()) ? 2 : 1;
            next.append(QStringView(current).sliced(i, len));
            i += len;
        }
        current = next;
    }
    return current;
}

QByteArray toUcs2BE(const QString &text)
{
    QByteArray out(text.size() * 2, Qt::Uninitialized);
    qToBigEndian<quint16>(text.utf16(), text.size(), out.data());
    return out;
}

namespace {
PreparedContent prepare(const QByteArray &msgContent, const QString &msgText, bool textFromDatabase,
                        qint64 tpUdhi, qint64 msgFmt, bool packBadWord, const QList<QByteArray> &badWords,
                        const QByteArray &udh);
} // namespace

PreparedContent prepareContent(const QByteArray &msgContent, qint64 tpUdhi, qint64 msgFmt,
                               bool packBadWord, const QList<QByteArray> &badWords,
                               const QByteArray &udh)
{
    return prepare(msgContent, gbk::toUnicode(msgContent), false, tpUdhi, msgFmt, packBadWord, badWords, udh);
}

PreparedContent prepareContent(const QByteArray &msgContent, const QString &msgText, qint64 tpUdhi,
                               qint64 msgFmt, bool packBadWord, const QList<QByteArray> &badWords,
                               const QByteArray &udh)
{
    return prepare(msgContent, msgText, true, tpUdhi, msgFmt, packBadWord, badWords, udh);
}

namespace {
PreparedContent prepare(const QByteArray &msgContent, const QString &msgText, bool textFromDatabase,
                        qint64 tpUdhi, qint64 msgFmt, bool packBadWord, const QList<QByteArray> &badWords,
                        const QByteArray &udh)
{
    PreparedContent out;
    out.msgFmt = quint8(msgFmt);
    // Content that goes out as UCS-2 is made from the database's own text:
    // through GBK, characters GBK lacks (emoji, rare CJK) would become '?'.
    auto ucs2FromText = [&](int units) {
        QString text = cutUnits(trimUnits(msgText), units);
        if (packBadWord)
            text = starOutBadWordsInText(text, badWords);
        return toUcs2BE(text);
    };

    if (tpUdhi == 1) {
        if (isBinaryFormat(msgFmt)) {
            QByteArray text = cutGbk(trimBytes(msgContent), SegmentLimit);
            if (packBadWord)
                text = starOutBadWords(text, badWords);
            uchar buf[Ucs2BufferSize];
            const int n = gbkToUcs2(text.constData(), buf, int(text.size()));
            out.content = udh + QByteArray(reinterpret_cast<const char *>(buf), n);
            return out;
        }
        // A segment's text is UCS-2 whatever the row's text format says, and
        // a handset told GBK or ASCII would decode it as garbage: the packet
        // says UCS-2.
        out.content = udh + ucs2FromText(SegmentUcs2Bytes / 2);
        out.msgFmt = 8;
        return out;
    }

    if (msgFmt == 8) {
        out.content = ucs2FromText(MaxUcs2Bytes / 2);
        return out;
    }
    // GBK text that GBK cannot carry: through GBK the handset would show '?'
    // for each such character; UCS-2 carries them, 70 units to a message.
    // Text made from GBK bytes lost nothing on the way (bytes GBK does not
    // know go out as they came).
    if (msgFmt == 15 && textFromDatabase && !fitsGbk(trimUnits(msgText))) {
        out.content = ucs2FromText(MaxUcs2Bytes / 2);
        out.msgFmt = 8;
        out.switchedToUcs2 = true;
        return out;
    }
    QByteArray text = cutGbk(trimBytes(msgContent), msgFmt == 0 ? SingleFormGbkLimit : SingleFormOtherLimit);
    if (packBadWord)
        text = starOutBadWords(text, badWords);
    out.content = text;
    return out;
}

} // namespace

} // namespace mt
