// Values the DELIVER handling hands to the recorder. Texts are GBK bytes as
// received; only Msg_Content is UTF-16.
#pragma once

#include <QByteArray>
#include <QString>

// What every DELIVER carries before its content, message or report.
// Src_terminal_type and LinkID come with CMPP 3.0 only (0 and empty in 2.0).
struct DeliverHeader {
    qint64 Msg_Id = 0;
    QByteArray Dest_Id;
    QByteArray Service_Id;
    quint8 TP_pid = 0;
    quint8 TP_udhi = 0;
    quint8 Msg_Fmt = 0;
    QByteArray Src_terminal_Id;
    quint8 Registered_Delivery = 0;
    quint8 Msg_Length = 0;
    quint8 Src_terminal_type = 0;
    QByteArray LinkID;
};

struct InboundMessage : DeliverHeader {
    QString Msg_Content;
};

struct StatusReport : DeliverHeader {
    StatusReport() { Registered_Delivery = 1; }
    qint64 MT_Msg_Id = 0;
    QByteArray Stat;
    QByteArray Submit_time;
    QByteArray Done_time;
    QByteArray Dest_terminal_Id;
    quint32 SMSC_sequence = 0;
};
