// Content of inbound (MO) messages in the codings a handset uses, and the
// splitting of a long message into segments behind a user-data header.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include "tools/ismg-sim/IsmgConfig.h"

namespace ismg {

// ASCII (characters above 0x7F become '?'), UCS-2 big-endian, or GBK.
QByteArray encodeText(MoCoding coding, const QString &text);

// Short-message payload limit of CMPP 2.0, and what is left of it behind the
// 6-byte concatenation header.
constexpr int MaxContent = 140;
constexpr int MaxSegmentText = MaxContent - 6;

// The Msg_Content of each DELIVER carrying `text`. Without `longMessage`: one
// content cut to 140 bytes. With it: segments of at most 134 bytes of text,
// each behind 05 00 03 reference total number (with `reference16`: at most
// 133 bytes behind 06 08 04 reference-high reference-low total number);
// never splitting a character.
QList<QByteArray> moContents(MoCoding coding, const QString &text, bool longMessage,
                             quint16 reference, bool reference16 = false);

// "gbk", "ucs2", "ascii" or the Msg_Fmt number (15, 8, 0).
bool parseCoding(const QString &name, MoCoding *out);

} // namespace ismg
