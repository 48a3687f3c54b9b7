/*
 * Builds the text only and keeps no state: Inbox and LongMessageJoiner supply the values, and
 * Inbox emits the lines.
 */
#include "mo/DeliverTexts.h"

#include "cmpp/Gbk.h"

namespace mo {

QString shortFixedPartText() { return QStringLiteral("接收短信包失败."); }

QString unknownKindText(const QString &src, int registeredDelivery)
{
    return QStringLiteral("收到{%1}Registered_Delivery为%2的包,已应答,未保存.").arg(src).arg(registeredDelivery);
}

QString unstoredReason(const DecodedDeliver &d)
{
    switch (d.kind) {
    case DeliverKind::ShortFixedPart:
        return shortFixedPartText();
    case DeliverKind::Other:
        // recordOf fills message, not report, for this kind, so both fields are readable here.
        return unknownKindText(gbk::toUnicode(d.message.Src_terminal_Id), d.message.Registered_Delivery);
    case DeliverKind::Message:
    case DeliverKind::Report:
        break;
    }
    return QString();
}

QString partKeptText(const QString &src, int number, int total)
{
    // number is the part's own position, not how many have arrived: part 3 of 3 coming first reads
    // 3/3.
    return QStringLiteral("收到{%1}长短信第%2/%3段,等待其余分段.").arg(src).arg(number).arg(total);
}

QString duplicatePartText(const QString &src, int number, int total)
{
    return QStringLiteral("收到{%1}长短信第%2/%3段重复,已忽略.").arg(src).arg(number).arg(total);
}

QString joinedText(const QString &src, int total)
{
    return QStringLiteral("收到{%1}长短信%2段,已合并.").arg(src).arg(total);
}

QString expiredText(int messages, int parts)
{
    // Messages come before parts: two groups holding 2 and 1 parts give 2 and 3.
    return QStringLiteral("长短信等待超时: %1条不完整的长短信按已收到的%2段保存.").arg(messages).arg(parts);
}

} // namespace mo
