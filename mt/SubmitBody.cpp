#include "mt/SubmitBody.h"

#include <cstring>
#include "mt/TextPrep.h"

namespace mt {
namespace {

// Offsets of the CMPP_SUBMIT body (CMPP 2.0).
enum Offset {
    OffMsgId = 0,
    OffPkTotal = 8,
    OffPkNumber = 9,
    OffRegisteredDelivery = 10,
    OffMsgLevel = 11,
    OffServiceId = 12,
    OffFeeUserType = 22,
    OffFeeTerminalId = 23,
    OffTpPid = 44,
    OffTpUdhi = 45,
    OffMsgFmt = 46,
    OffMsgSrc = 47,
    OffFeeType = 53,
    OffFeeCode = 55,
    OffValIdTime = 61,
    OffAtTime = 78,
    OffSrcId = 95,
    OffDestUsrTl = 116,
    OffDestTerminalId = 117,
    OffMsgLength = 138,
    OffMsgContent = 139,
};
constexpr int FixedSize = 147; // every field but the content, Reserve included
// Largest body: a 159-byte single-form content.
constexpr int MaxBodySize = FixedSize + 159;

void putText(uchar *body, int offset, int width, const QByteArray &value)
{
    StrCopy(trimBytes(value), body + offset, width);
}

} // namespace

QByteArray userDataHeader(qint64 lid, qint64 pkTotal, qint64 pkNumber)
{
    // Concatenated short message, 8-bit reference (3GPP TS 23.040). The
    // reference is LID modulo 127 with C++'s truncating remainder, so a
    // negative LID gives the low byte of a negative remainder (-1 -> 0xFF).
    const char udh[6] = {0x05, 0x00, 0x03, char(uchar(lid % 127)), char(uchar(pkTotal)),
                         char(uchar(pkNumber))};
    return QByteArray(udh, 6);
}

void buildSubmitBody(QByteArray &buffer, const SubmitRow &row, const QByteArray &spCorpId,
                     bool packBadWord, const QList<QByteArray> &badWords)
{
    const QByteArray udh = row.TP_udhi == 1 ? userDataHeader(row.LID, row.Pk_total, row.Pk_number)
                                            : QByteArray();
    const PreparedContent prepared =
        row.Msg_Text.isEmpty()
            ? prepareContent(row.Msg_Content, row.TP_udhi, row.Msg_Fmt, packBadWord, badWords, udh)
            : prepareContent(row.Msg_Content, row.Msg_Text, row.TP_udhi, row.Msg_Fmt, packBadWord, badWords,
                             udh);
    const int L = int(prepared.content.size());

    // The buffer is kept for the next row: reserving the largest body once
    // means resizing never reallocates.
    if (buffer.capacity() < MaxBodySize)
        buffer.reserve(MaxBodySize);
    buffer.resize(FixedSize + L);
    buffer.fill('\0');
    uchar *b = reinterpret_cast<uchar *>(buffer.data());

    b[OffPkTotal] = uchar(row.Pk_total);
    b[OffPkNumber] = uchar(row.Pk_number);
    b[OffRegisteredDelivery] = uchar(row.Registered_Delivery);
    b[OffMsgLevel] = uchar(row.Msg_level);
    putText(b, OffServiceId, width::ServiceId, row.Service_Id);
    b[OffFeeUserType] = uchar(row.Fee_UserType);
    putText(b, OffFeeTerminalId, width::TerminalId, row.Fee_terminal_Id);
    b[OffTpPid] = uchar(row.TP_pId);
    b[OffTpUdhi] = uchar(row.TP_udhi);
    b[OffMsgFmt] = prepared.msgFmt;
    putText(b, OffMsgSrc, width::MsgSrc, spCorpId);
    putText(b, OffFeeType, width::FeeType, row.FeeType);
    putText(b, OffFeeCode, width::FeeCode, row.FeeCode);
    putText(b, OffValIdTime, width::Time, row.ValId_Time); // blank stays all zero
    putText(b, OffAtTime, width::Time, row.At_Time);
    putText(b, OffSrcId, width::TerminalId, row.Src_Id);
    b[OffDestUsrTl] = 1; // one destination per packet
    putText(b, OffDestTerminalId, width::TerminalId, row.Dest_terminal_Id);
    b[OffMsgLength] = uchar(L);
    if (L > 0)
        std::memcpy(b + OffMsgContent, prepared.content.constData(), size_t(L));
    // Msg_Id and Reserve stay zero.
}

} // namespace mt
