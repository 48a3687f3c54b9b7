// One row of the outbound queue as the fetch procedure returns it, with its
// texts already in GBK bytes. NULL columns read as 0 or empty.
// Msg_Text is Msg_Content as the database holds it, the source of UCS-2
// content; when empty, the text is made from the GBK bytes.
#pragma once

#include <QByteArray>
#include <QString>

struct SubmitRow {
    QString ID;
    qint64 LID = 0;
    qint64 TP_udhi = 0;
    qint64 Pk_total = 0;
    qint64 Pk_number = 0;
    qint64 Registered_Delivery = 0;
    qint64 Msg_level = 0;
    qint64 Fee_UserType = 0;
    qint64 TP_pId = 0;
    qint64 Msg_Fmt = 0;
    QByteArray Service_Id;
    QByteArray Fee_terminal_Id;
    QByteArray FeeType;
    QByteArray FeeCode;
    QByteArray ValId_Time;
    QByteArray At_Time;
    QByteArray Src_Id;
    QByteArray Dest_terminal_Id;
    QByteArray Msg_Content;
    QString Msg_Text;
    // Carried by CMPP 3.0 only; a queue without these columns reads them as
    // 0 (a real number) and empty.
    qint64 Fee_terminal_type = 0;
    qint64 Dest_terminal_type = 0;
    QByteArray LinkID;
};
