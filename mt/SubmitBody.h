// The CMPP_SUBMIT of one queued row: the row's values mapped onto the codec's
// typed SUBMIT, encoded in the chosen version's layout.
#pragma once

#include <QByteArray>
#include <QList>
#include "cmpp/Packets.h"
#include "mt/SubmitRow.h"

namespace mt {

// Widths of the SUBMIT's fixed-width text fields, in GBK bytes. A row whose
// value does not fit is refused before it is built (checkSubmitRow): cutting
// a service code, a fee or a number makes another message. The terminal
// numbers and LinkID take their widths from the version's layout.
namespace width {
constexpr int ServiceId = 10;
constexpr int SrcId = 21;      // Src_Id, 21 in both versions
constexpr int MsgSrc = 6;
constexpr int FeeType = 2;
constexpr int FeeCode = 6;
constexpr int Time = 17;       // ValId_Time, At_Time
} // namespace width

// The 6-byte concatenation header: 05 00 03 LID%127 Pk_total Pk_number.
QByteArray userDataHeader(qint64 lid, qint64 pkTotal, qint64 pkNumber);

// The row as a typed SUBMIT (one destination, Msg_Id zero). *switchedToUcs2
// is set when a Msg_Fmt 15 text GBK cannot carry goes out as UCS-2.
cmpp::Submit submitOf(const SubmitRow &row, const QByteArray &spCorpId, bool packBadWord,
                      const QList<QByteArray> &badWords, bool *switchedToUcs2 = nullptr);

// Replaces buffer by the SUBMIT body of the row in the layout of `version`.
// A text longer than its field is cut to it: only Msg_src (the SPCorpID
// setting) can be, the row's fields having passed checkSubmitRow. True when
// the text was switched to UCS-2 (see submitOf).
bool buildSubmitBody(QByteArray &buffer, const SubmitRow &row, const QByteArray &spCorpId,
                     bool packBadWord, const QList<QByteArray> &badWords,
                     cmpp::Version version = cmpp::Version::V2_0);

} // namespace mt
