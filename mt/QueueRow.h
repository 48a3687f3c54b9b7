// A row of the fetched outbound queue: read by column name, and checked for
// values a CMPP_SUBMIT cannot carry. Such a row is refused, not bent: a
// number cut to 21 digits is someone else's number, a fee code cut to 6
// digits another fee, and a byte field's low 8 bits are some other value.
#pragma once

#include <QList>
#include <QString>
#include "cmpp/Version.h"
#include "mt/SubmitRow.h"
#include "store/Database.h"

namespace mt {

// Finds the queue's columns once per fetched result set, then reads rows.
class QueueRowReader {
public:
    explicit QueueRowReader(const store::ResultSet &queue);

    // Fills *row from one row of that result set. NULL reads as 0 or as the
    // empty text; LID is read for long-message rows alone. False when a column
    // that is read is missing from the result set: *missing names it.
    bool read(const QVariantList &values, SubmitRow *row, QString *missing) const;

private:
    QList<int> m_columns;
};

// Error codes of our own for refused rows, as recorded in
// CMPP2_Submit_Error.ErrorCode (the gateway's Result codes are positive).
enum RowError : int {
    RowOk = 0,
    RowBadDestTerminalId = -101,
    RowBadPkTotal = -102,
    RowBadPkNumber = -103,
    RowBadRegisteredDelivery = -104,
    RowBadMsgLevel = -105,
    RowBadFeeUserType = -106,
    RowBadTpPid = -107,
    RowBadTpUdhi = -108,
    RowBadMsgFmt = -109,
    RowBadServiceId = -110,
    RowBadFeeTerminalId = -111,
    RowBadFeeType = -112,
    RowBadFeeCode = -113,
    RowBadValIdTime = -114,
    RowBadAtTime = -115,
    RowBadSrcId = -116,
    RowBadFeeTerminalType = -117,
    RowBadDestTerminalType = -118,
    RowBadLinkId = -119,
};

struct RowCheck {
    int errorCode = RowOk;
    QString errorInfo; // names the field and its value; empty when the row is fine
    bool ok() const { return errorCode == RowOk; }
};

// The first field of the row (in packet order, the destination first) that a
// CMPP_SUBMIT of this version cannot carry as it stands: the terminal numbers
// are 21 digits in 2.0 and 32 in 3.0, and 2.0 has no terminal types (only 0,
// a real number, goes) and no LinkID.
RowCheck checkSubmitRow(const SubmitRow &row, cmpp::Version version = cmpp::Version::V2_0);

} // namespace mt
