// Outbound text preparation: trimming, the cut to the field's limit, bad-word
// masking and the GBK -> UCS-2 conversion of long-message segments.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace mt {

// Removes every leading and trailing byte of value 0x20 or less.
QByteArray trimBytes(const QByteArray &text);

// Cuts to at most `limit` bytes without leaving half of a two-byte GBK character.
QByteArray cutGbk(const QByteArray &text, int limit);

// Every occurrence of every entry, in list order, becomes one '#'. Matches only
// at GBK character starts; the search resumes behind a replacement.
QByteArray starOutBadWords(const QByteArray &text, const QList<QByteArray> &badWords);

// GBK -> UCS-2 big-endian into dest (room for 270 bytes), at most 134 code units;
// returns 2n, or 0 when the text is empty or needs more than 134 units.
int gbkToUcs2(const char *src, uchar *dest, int srcLength);

// Zeroes `width` bytes of dest, then copies min(src.size(), width) bytes.
void copyPadded(const QByteArray &src, uchar *dest, int width);

struct PreparedContent {
    QByteArray content; // Msg_Content as it goes on the wire (UDH included)
    quint8 msgFmt = 0;  // Msg_Fmt to put in the packet
    // A Msg_Fmt 15 row whose text holds characters GBK lacks (an emoji, a
    // rare CJK character) went out as UCS-2 under Msg_Fmt 8 instead of with
    // '?' in their place. The caller logs one line for such a row.
    bool switchedToUcs2 = false;
};

// True when every character of text has a GBK code.
bool fitsGbk(const QString &text);

// Removes every leading and trailing UTF-16 unit of value 0x20 or less.
QString trimUnits(const QString &text);
// Cuts to at most `limit` UTF-16 units without splitting a surrogate pair.
QString cutUnits(const QString &text, int limit);
// starOutBadWords on text: the GBK entries are matched as the characters they are.
QString starOutBadWordsInText(const QString &text, const QList<QByteArray> &badWords);
// UTF-16 units, high byte first.
QByteArray toUcs2BE(const QString &text);

// The Msg_Content of one row, from its text both as GBK bytes (msgContent)
// and as the database holds it (msgText). Single-form rows other than
// Msg_Fmt 8 go out as GBK bytes; Msg_Fmt 8 rows and long-message segments
// (tpUdhi 1) as UCS-2 made from msgText, at most 70 and 67 units; segments
// then say Msg_Fmt 8, except write-card and binary data (3, 4), which keep
// the GBK conversion and their format. A single-form Msg_Fmt 15 row whose
// msgText GBK cannot carry goes out like a Msg_Fmt 8 row (switchedToUcs2).
// `udh` is the 6-byte user-data header, used when tpUdhi is 1.
PreparedContent prepareContent(const QByteArray &msgContent, const QString &msgText, qint64 tpUdhi,
                               qint64 msgFmt, bool packBadWord, const QList<QByteArray> &badWords,
                               const QByteArray &udh);
// The same with the text made from the GBK bytes.
PreparedContent prepareContent(const QByteArray &msgContent, qint64 tpUdhi, qint64 msgFmt,
                               bool packBadWord, const QList<QByteArray> &badWords,
                               const QByteArray &udh);

} // namespace mt
