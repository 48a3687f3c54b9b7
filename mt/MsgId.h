// Msg_Id helpers: the little-endian 64-bit value stored in the database and
// the dotted text form of the log.
#pragma once

#include <QString>

namespace mt {

qint64 msgIdValue(const uchar bytes[8]);    // first byte least significant
QString ConvertMsgID(const uchar bytes[8]); // "%.2d.%.2d.%.2d.%.2d.%.2d.%d.%d"

} // namespace mt
