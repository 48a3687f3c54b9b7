/*
 * Encodes message text character by character and cuts it to what a DELIVER can carry. The text
 * first becomes a list of encoded characters, which is then packed greedily into pieces, so a cut
 * falls between characters and not inside one. Long messages get a concatenation header in front
 * of each piece afterwards, which is why the packing limit already leaves room for it.
 */
#include "tools/ismg-sim/MoContent.h"

#include <QStringEncoder>

namespace ismg {

namespace {

// One character (a surrogate pair stays whole) in the given coding.
QByteArray encodeChar(MoCoding coding, QStringView ch, QStringEncoder &gbk)
{
    switch (coding) {
    case MoCoding::Ascii:
        // A surrogate pair has size 2 and so becomes a single '?', not two.
        return ch.size() == 1 && ch[0].unicode() < 0x80 ? QByteArray(1, char(ch[0].unicode()))
                                                        : QByteArray("?");
    case MoCoding::Ucs2: {
        QByteArray out;
        for (QChar c : ch) {
            out.append(char(c.unicode() >> 8));
            out.append(char(c.unicode() & 0xFF));
        }
        return out;
    }
    case MoCoding::Gbk:
        break;
    }
    return gbk.encode(ch);
}

// The text as a list of encoded characters.
QList<QByteArray> encodedChars(MoCoding coding, const QString &text)
{
    QStringEncoder gbk("GBK");
    QList<QByteArray> chars;
    for (qsizetype i = 0; i < text.size();) {
        const qsizetype n =
            text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate() ? 2 : 1;
        chars.append(encodeChar(coding, QStringView(text).mid(i, n), gbk));
        i += n;
    }
    return chars;
}

// Whole characters gathered into pieces of at most `limit` bytes.
QList<QByteArray> pack(const QList<QByteArray> &chars, int limit)
{
    // Starting with one empty piece keeps last() valid and makes empty text yield one empty
    // content instead of none.
    QList<QByteArray> pieces{QByteArray()};
    for (const QByteArray &c : chars) {
        // With a limit of 134, 68 UCS-2 characters of 2 bytes give pieces of 134 and 2 bytes; with
        // 133 the first piece stops at 132.
        if (pieces.last().size() + c.size() > limit)
            pieces.append(QByteArray());
        pieces.last().append(c);
    }
    return pieces;
}

} // namespace

QByteArray encodeText(MoCoding coding, const QString &text)
{
    return encodedChars(coding, text).join();
}

QList<QByteArray> moContents(MoCoding coding, const QString &text, bool longMessage,
                             quint16 reference, bool reference16)
{
    const QList<QByteArray> chars = encodedChars(coding, text);
    if (!longMessage)
        return {pack(chars, MaxContent).first()};

    // Total and number are one byte each in the header, so text beyond 255 segments is dropped.
    // The cut comes before the loop because total is taken from the remaining pieces.
    QList<QByteArray> pieces = pack(chars, reference16 ? MaxSegmentText - 1 : MaxSegmentText).mid(0, 255);
    for (int i = 0; i < pieces.size(); ++i) {
        const char total = char(pieces.size()), number = char(i + 1);
        if (reference16) {
            const char udh[7] = {0x06, 0x08, 0x04, char(reference >> 8), char(reference & 0xFF), total, number};
            pieces[i].prepend(QByteArray(udh, 7));
        } else {
            const char udh[6] = {0x05, 0x00, 0x03, char(reference & 0xFF), total, number};
            pieces[i].prepend(QByteArray(udh, 6));
        }
    }
    return pieces;
}

bool parseCoding(const QString &name, MoCoding *out)
{
    // Case is ignored; an unknown name leaves *out untouched.
    const QString n = name.toLower();
    if (n == "gbk" || n == "15")
        *out = MoCoding::Gbk;
    else if (n == "ucs2" || n == "8")
        *out = MoCoding::Ucs2;
    else if (n == "ascii" || n == "0")
        *out = MoCoding::Ascii;
    else
        return false;
    return true;
}

} // namespace ismg
