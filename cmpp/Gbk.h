// Conversions between UTF-16 (QString) and the GBK code page (936) that every
// text of the system uses on the wire, in the settings, log and bad-word files.
// Each thread reuses its own iconv handles.
#pragma once

#include <QByteArray>
#include <QString>

namespace gbk {

// Characters GBK lacks become '?'.
QByteArray fromUnicode(const QString &text);
// Invalid bytes become U+FFFD; a lone lead byte at the end becomes U+FFFD too.
QString toUnicode(const QByteArray &bytes);
inline QString toUnicode(const char *bytes, qsizetype n) { return toUnicode(QByteArray(bytes, n)); }

// UTF-16 code units of GBK text as UCS-2 big-endian bytes; empty on failure.
QByteArray toUcs2BE(const QByteArray &gbkBytes);
// Big-endian UCS-2 (n div 2 units; an odd last byte is ignored) straight to UTF-16.
QString fromUcs2BE(const char *bytes, qsizetype n);

// True when byte `c` starts a two-byte GBK character.
inline bool isLeadByte(unsigned char c) { return c >= 0x81 && c <= 0xFE; }

} // namespace gbk
