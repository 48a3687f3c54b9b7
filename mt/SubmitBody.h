// The CMPP_SUBMIT body (147 + Msg_Length bytes) of one queued row.
#pragma once

#include <QByteArray>
#include <QList>
#include "mt/SubmitRow.h"

namespace mt {

// Widths of the SUBMIT's fixed-width text fields, in GBK bytes. A row whose
// value does not fit is refused before it is built (checkSubmitRow): cutting
// a service code, a fee or a number makes another message.
namespace width {
constexpr int ServiceId = 10;
constexpr int TerminalId = 21; // Fee_terminal_Id, Src_Id, Dest_terminal_Id
constexpr int MsgSrc = 6;
constexpr int FeeType = 2;
constexpr int FeeCode = 6;
constexpr int Time = 17;       // ValId_Time, At_Time
} // namespace width

// The 6-byte concatenation header: 05 00 03 LID%127 Pk_total Pk_number.
QByteArray userDataHeader(qint64 lid, qint64 pkTotal, qint64 pkNumber);

// Resizes buffer to the body length, zeroes it and writes every field. A
// text longer than its field is cut to it: only Msg_src (the SPCorpID
// setting) can be, the row's fields having passed checkSubmitRow.
void buildSubmitBody(QByteArray &buffer, const SubmitRow &row, const QByteArray &spCorpId,
                     bool packBadWord, const QList<QByteArray> &badWords);

} // namespace mt
