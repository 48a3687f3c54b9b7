// The CMPP_SUBMIT body (147 + Msg_Length bytes) of one queued row.
#pragma once

#include <QByteArray>
#include <QList>
#include "mt/SubmitRow.h"

namespace mt {

// The 6-byte concatenation header: 05 00 03 LID%127 Pk_total Pk_number.
QByteArray userDataHeader(qint64 lid, qint64 pkTotal, qint64 pkNumber);

// Resizes buffer to the body length, zeroes it and writes every field.
void buildSubmitBody(QByteArray &buffer, const SubmitRow &row, const QByteArray &spCorpId,
                     bool packBadWord, const QList<QByteArray> &badWords);

} // namespace mt
