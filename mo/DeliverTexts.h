// Activity-log lines of the inbound side that say why a DELIVER was
// acknowledged without a row of its own being stored (now, or yet).
#pragma once

#include <QString>
#include "mo/DeliverDecode.h"

namespace mo {

// Fewer than 65 bytes of the fixed part.
QString shortFixedPartText(); // "接收短信包失败."

// Registered_Delivery neither 0 nor 1: acknowledged, nothing stored.
// "收到{13800138000}Registered_Delivery为2的包,已应答,未保存."
QString unknownKindText(const QString &src, int registeredDelivery);

// The line for a DELIVER that is acknowledged but not stored, or empty when
// it is stored (a message or a report).
QString unstoredReason(const DecodedDeliver &d);

// Long inbound messages joined (JoinLongMO=1).
// A part kept until the others arrive: "收到{13800138000}长短信第2/3段,等待其余分段."
QString partKeptText(const QString &src, int number, int total);
// A part that was already kept: "收到{13800138000}长短信第2/3段重复,已忽略."
QString duplicatePartText(const QString &src, int number, int total);
// The last part arrived: "收到{13800138000}长短信3段,已合并."
QString joinedText(const QString &src, int total);
// Parts whose message stayed incomplete past LongMOTimeout, stored as they are:
// "长短信等待超时: 2条不完整的长短信按已收到的3段保存."
QString expiredText(int messages, int parts);

} // namespace mo
