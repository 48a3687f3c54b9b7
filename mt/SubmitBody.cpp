#include "mt/SubmitBody.h"

#include "mt/TextPrep.h"

namespace mt {

QByteArray userDataHeader(qint64 lid, qint64 pkTotal, qint64 pkNumber)
{
    // Concatenated short message, 8-bit reference (3GPP TS 23.040). The
    // reference is LID modulo 127 with C++'s truncating remainder, so a
    // negative LID gives the low byte of a negative remainder (-1 -> 0xFF).
    const char udh[6] = {0x05, 0x00, 0x03, char(uchar(lid % 127)), char(uchar(pkTotal)),
                         char(uchar(pkNumber))};
    return QByteArray(udh, 6);
}

cmpp::Submit submitOf(const SubmitRow &row, const QByteArray &spCorpId, bool packBadWord,
                      const QList<QByteArray> &badWords, bool *switchedToUcs2)
{
    const QByteArray udh = row.TP_udhi == 1 ? userDataHeader(row.LID, row.Pk_total, row.Pk_number)
                                            : QByteArray();
    const PreparedContent prepared =
        row.Msg_Text.isEmpty()
            ? prepareContent(row.Msg_Content, row.TP_udhi, row.Msg_Fmt, packBadWord, badWords, udh)
            : prepareContent(row.Msg_Content, row.Msg_Text, row.TP_udhi, row.Msg_Fmt, packBadWord, badWords,
                             udh);
    if (switchedToUcs2)
        *switchedToUcs2 = prepared.switchedToUcs2;

    // Byte fields take the low 8 bits: checkSubmitRow refused what does not fit.
    cmpp::Submit s;
    s.pkTotal = quint8(row.Pk_total);
    s.pkNumber = quint8(row.Pk_number);
    s.registeredDelivery = quint8(row.Registered_Delivery);
    s.msgLevel = quint8(row.Msg_level);
    s.serviceId = trimBytes(row.Service_Id);
    s.feeUserType = quint8(row.Fee_UserType);
    s.feeTerminalId = trimBytes(row.Fee_terminal_Id);
    s.feeTerminalType = quint8(row.Fee_terminal_type);
    s.tpPid = quint8(row.TP_pId);
    s.tpUdhi = quint8(row.TP_udhi);
    s.msgFmt = prepared.msgFmt;
    s.msgSrc = trimBytes(spCorpId);
    s.feeType = trimBytes(row.FeeType);
    s.feeCode = trimBytes(row.FeeCode);
    s.validTime = trimBytes(row.ValId_Time); // blank stays all zero
    s.atTime = trimBytes(row.At_Time);
    s.srcId = trimBytes(row.Src_Id);
    s.destTerminalIds = {trimBytes(row.Dest_terminal_Id)}; // one destination per packet
    s.destTerminalType = quint8(row.Dest_terminal_type);
    s.msgContent = prepared.content;
    s.linkId = trimBytes(row.LinkID); // 2.0 has no LinkID: its Reserve stays zero
    return s;
}

bool buildSubmitBody(QByteArray &buffer, const SubmitRow &row, const QByteArray &spCorpId,
                     bool packBadWord, const QList<QByteArray> &badWords, cmpp::Version version)
{
    bool switched = false;
    cmpp::Submit s = submitOf(row, spCorpId, packBadWord, badWords, &switched);
    const cmpp::Layout &layout = cmpp::layoutOf(version);
    if (!layout.tailIsLinkId)
        s.linkId.clear();
    buffer = s.encodeBody(layout);
    return switched;
}

} // namespace mt
