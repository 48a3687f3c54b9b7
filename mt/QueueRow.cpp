#include "mt/QueueRow.h"

#include "cmpp/Gbk.h"
#include "mt/SubmitBody.h"
#include "mt/TextPrep.h"

namespace mt {
namespace {

enum Column {
    ColID,
    ColLID,
    ColTP_udhi,
    ColPk_total,
    ColPk_number,
    ColRegistered_Delivery,
    ColMsg_level,
    ColFee_UserType,
    ColTP_pId,
    ColMsg_Fmt,
    ColService_Id,
    ColFee_terminal_Id,
    ColFeeType,
    ColFeeCode,
    ColValId_Time,
    ColAt_Time,
    ColSrc_Id,
    ColDest_terminal_Id,
    ColMsg_Content,
    // Optional from here on.
    ColFee_terminal_type,
    ColDest_terminal_type,
    ColLinkID,
    ColumnCount
};
constexpr int RequiredColumns = ColFee_terminal_type;

const char *const kColumnNames[ColumnCount] = {
    "ID",          "LID",       "TP_udhi",          "Pk_total",         "Pk_number",
    "Registered_Delivery",      "Msg_level",        "Fee_UserType",     "TP_pId",
    "Msg_Fmt",     "Service_Id", "Fee_terminal_Id", "FeeType",          "FeeCode",
    "ValId_Time",  "At_Time",   "Src_Id",           "Dest_terminal_Id", "Msg_Content",
    "Fee_terminal_type",        "Dest_terminal_type", "LinkID",
};

class Reader {
public:
    Reader(const QVariantList &values, const QList<int> &columns) : m_values(values), m_columns(columns) {}

    const QVariant *value(Column c)
    {
        const int i = m_columns.value(c, -1);
        if (i < 0 || i >= m_values.size()) {
            if (m_missing.isEmpty() && c < RequiredColumns)
                m_missing = QString::fromLatin1(kColumnNames[c]);
            return nullptr;
        }
        return &m_values[i];
    }
    qint64 integer(Column c)
    {
        const QVariant *v = value(c);
        return v && !v->isNull() ? v->toLongLong() : 0;
    }
    QString text(Column c)
    {
        const QVariant *v = value(c);
        return v && !v->isNull() ? v->toString() : QString();
    }
    QByteArray bytes(Column c) { return gbk::fromUnicode(text(c)); }
    const QString &missing() const { return m_missing; }

private:
    const QVariantList &m_values;
    const QList<int> &m_columns;
    QString m_missing;
};

RowCheck refuse(RowError code, const QString &info) { return {code, info}; }

RowCheck outOfRange(RowError code, const char *field, qint64 value, qint64 lo, qint64 hi)
{
    return refuse(code, QStringLiteral("%1取值%2超出范围%3-%4").arg(QLatin1String(field)).arg(value).arg(lo).arg(hi));
}

// A text field as it would go out (trimmed, GBK bytes) must fit its width.
// An empty one leaves the field zero, as it always has. `unit` names what
// the width counts: 位 for numbers, 字节 for texts.
RowCheck tooLong(RowError code, const char *field, const QByteArray &value, int width, const char *unit)
{
    const QByteArray v = trimBytes(value);
    if (v.size() <= width)
        return {};
    return refuse(code, QStringLiteral("%1超过%2%3:%4")
                                .arg(QLatin1String(field))
                                .arg(width)
                                .arg(QString::fromUtf8(unit))
                                .arg(v.size()));
}

// The fee fields are decimal digits: a sign, a point or a letter would be
// read by the gateway as some other amount, or refused as a whole.
RowCheck fitsDigits(RowError code, const char *field, const QByteArray &value, int width)
{
    RowCheck check = tooLong(code, field, value, width, "位");
    if (!check.ok())
        return check;
    const QByteArray v = trimBytes(value);
    for (char c : v)
        if (c < '0' || c > '9')
            return refuse(code, QStringLiteral("%1取值%2不是数字").arg(QLatin1String(field), gbk::toUnicode(v)));
    return {};
}

} // namespace

QueueRowReader::QueueRowReader(const store::ResultSet &queue)
{
    m_columns.resize(ColumnCount);
    for (int c = 0; c < ColumnCount; ++c)
        m_columns[c] = queue.indexOf(QString::fromLatin1(kColumnNames[c]));
}

bool QueueRowReader::read(const QVariantList &values, SubmitRow *row, QString *missing) const
{
    Reader r(values, m_columns);
    row->ID = r.text(ColID);
    row->TP_udhi = r.integer(ColTP_udhi);
    row->LID = row->TP_udhi == 1 ? r.integer(ColLID) : 0;
    row->Pk_total = r.integer(ColPk_total);
    row->Pk_number = r.integer(ColPk_number);
    row->Registered_Delivery = r.integer(ColRegistered_Delivery);
    row->Msg_level = r.integer(ColMsg_level);
    row->Fee_UserType = r.integer(ColFee_UserType);
    row->TP_pId = r.integer(ColTP_pId);
    row->Msg_Fmt = r.integer(ColMsg_Fmt);
    row->Service_Id = r.bytes(ColService_Id);
    row->Fee_terminal_Id = r.bytes(ColFee_terminal_Id);
    row->FeeType = r.bytes(ColFeeType);
    row->FeeCode = r.bytes(ColFeeCode);
    row->ValId_Time = r.bytes(ColValId_Time);
    row->At_Time = r.bytes(ColAt_Time);
    row->Src_Id = r.bytes(ColSrc_Id);
    row->Dest_terminal_Id = r.bytes(ColDest_terminal_Id);
    row->Msg_Text = r.text(ColMsg_Content);
    row->Msg_Content = gbk::fromUnicode(row->Msg_Text);
    row->Fee_terminal_type = r.integer(ColFee_terminal_type);
    row->Dest_terminal_type = r.integer(ColDest_terminal_type);
    row->LinkID = r.bytes(ColLinkID);
    if (missing)
        *missing = r.missing();
    return r.missing().isEmpty();
}

RowCheck checkSubmitRow(const SubmitRow &row, cmpp::Version version)
{
    const cmpp::Layout &layout = cmpp::layoutOf(version);
    const int terminalWidth = layout.terminalIdWidth;
    const int terminalTypeMax = layout.terminalTypes ? 1 : 0; // 0 real number, 1 pseudo code
    // The destination as it would go out: trimmed, in GBK bytes.
    const QByteArray dest = trimBytes(row.Dest_terminal_Id);
    if (dest.isEmpty())
        return refuse(RowBadDestTerminalId, QStringLiteral("Dest_terminal_Id为空"));
    if (RowCheck c = tooLong(RowBadDestTerminalId, "Dest_terminal_Id", dest, terminalWidth, "位"); !c.ok())
        return c;

    // TP_udhi decides the row's kind, so it is checked before what depends on it.
    if (row.TP_udhi < 0 || row.TP_udhi > 1)
        return outOfRange(RowBadTpUdhi, "TP_udhi", row.TP_udhi, 0, 1);
    if (row.TP_udhi == 1) {
        // A segment of a long message: its count and number are in the
        // user-data header, and a handset joins nothing numbered 0 or past the count.
        if (row.Pk_total < 1 || row.Pk_total > 255)
            return outOfRange(RowBadPkTotal, "Pk_total", row.Pk_total, 1, 255);
        if (row.Pk_number < 1 || row.Pk_number > row.Pk_total)
            return outOfRange(RowBadPkNumber, "Pk_number", row.Pk_number, 1, row.Pk_total);
    } else {
        // A single message carries the row's values as they are (a NULL is 0),
        // so long as they fit the byte.
        if (row.Pk_total < 0 || row.Pk_total > 255)
            return outOfRange(RowBadPkTotal, "Pk_total", row.Pk_total, 0, 255);
        if (row.Pk_number < 0 || row.Pk_number > 255)
            return outOfRange(RowBadPkNumber, "Pk_number", row.Pk_number, 0, 255);
    }
    // CMPP 2.0: 0 no report, 1 report, 2 a bill record at the SMSC only.
    if (row.Registered_Delivery < 0 || row.Registered_Delivery > 2)
        return outOfRange(RowBadRegisteredDelivery, "Registered_Delivery", row.Registered_Delivery, 0, 2);
    if (row.Msg_level < 0 || row.Msg_level > 9)
        return outOfRange(RowBadMsgLevel, "Msg_level", row.Msg_level, 0, 9);
    if (RowCheck c = tooLong(RowBadServiceId, "Service_Id", row.Service_Id, width::ServiceId, "字节"); !c.ok())
        return c;
    // 0 destination, 1 source, 2 the SP, 3 the number in Fee_terminal_Id.
    if (row.Fee_UserType < 0 || row.Fee_UserType > 3)
        return outOfRange(RowBadFeeUserType, "Fee_UserType", row.Fee_UserType, 0, 3);
    if (RowCheck c = tooLong(RowBadFeeTerminalId, "Fee_terminal_Id", row.Fee_terminal_Id, terminalWidth, "位");
        !c.ok())
        return c;
    if (row.Fee_terminal_type < 0 || row.Fee_terminal_type > terminalTypeMax)
        return outOfRange(RowBadFeeTerminalType, "Fee_terminal_type", row.Fee_terminal_type, 0, terminalTypeMax);
    // GSM 03.40 TP-PID: any byte.
    if (row.TP_pId < 0 || row.TP_pId > 255)
        return outOfRange(RowBadTpPid, "TP_pId", row.TP_pId, 0, 255);
    // ASCII, write-card, binary, UCS-2, GB text: the codings of a CMPP 2.0 SUBMIT.
    switch (row.Msg_Fmt) {
    case 0: case 3: case 4: case 8: case 15:
        break;
    default:
        return refuse(RowBadMsgFmt, QStringLiteral("Msg_Fmt取值%1不是0,3,4,8,15之一").arg(row.Msg_Fmt));
    }
    if (RowCheck c = fitsDigits(RowBadFeeType, "FeeType", row.FeeType, width::FeeType); !c.ok())
        return c;
    if (RowCheck c = fitsDigits(RowBadFeeCode, "FeeCode", row.FeeCode, width::FeeCode); !c.ok())
        return c;
    if (RowCheck c = tooLong(RowBadValIdTime, "ValId_Time", row.ValId_Time, width::Time, "字节"); !c.ok())
        return c;
    if (RowCheck c = tooLong(RowBadAtTime, "At_Time", row.At_Time, width::Time, "字节"); !c.ok())
        return c;
    if (RowCheck c = tooLong(RowBadSrcId, "Src_Id", row.Src_Id, width::SrcId, "位"); !c.ok())
        return c;
    if (row.Dest_terminal_type < 0 || row.Dest_terminal_type > terminalTypeMax)
        return outOfRange(RowBadDestTerminalType, "Dest_terminal_type", row.Dest_terminal_type, 0, terminalTypeMax);
    // 2.0 has 8 reserved bytes where 3.0 has LinkID: a LinkID cannot go.
    if (!layout.tailIsLinkId && !trimBytes(row.LinkID).isEmpty())
        return refuse(RowBadLinkId, QStringLiteral("LinkID在CMPP 2.0中无法发送:%1").arg(gbk::toUnicode(trimBytes(row.LinkID))));
    if (RowCheck c = tooLong(RowBadLinkId, "LinkID", row.LinkID, layout.tailWidth, "字节"); !c.ok())
        return c;
    return {};
}

} // namespace mt
