// A bare CMPP client for the simulator tests: it writes literal bytes on a
// real loopback connection and cuts what comes back into packets by
// Total_Length. It knows nothing of the codec, so every expectation is bytes.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>

#include "tools/ismg-sim/IsmgGateway.h"

// Hex with spaces allowed: "00 00 00 0D".
inline QByteArray hex(const char *s) { return QByteArray::fromHex(QByteArray(s)); }
// Bytes as hex text, so that a failed comparison prints readable bytes.
inline std::string hexOf(const QByteArray &b) { return b.toHex(' ').toUpper().toStdString(); }

inline quint32 u32At(const QByteArray &b, int at)
{
    return (quint32(uchar(b[at])) << 24) | (quint32(uchar(b[at + 1])) << 16)
           | (quint32(uchar(b[at + 2])) << 8) | quint32(uchar(b[at + 3]));
}

// A login that passes with sp-id 901234 and secret "secret": Sequence_Id 1,
// Timestamp 0305090702, authenticator MD5("901234" + 9 zero bytes + "secret" +
// "0305090702") computed outside the project.
inline QByteArray goodConnect()
{
    return hex("00 00 00 27 00 00 00 01 00 00 00 01 39 30 31 32 33 34"
               "58 24 C4 BB 55 7F E2 F9 F8 34 94 E2 B1 8A 39 1E 20 12 2F 50 8E");
}

// A single-form SUBMIT, 163 bytes: Registered_Delivery 1, Service_Id "HELP",
// Msg_Fmt 15, Src_Id "1065800", to 13912345678, content "你好" in GBK.
inline QByteArray oneSubmit(quint32 sequenceId)
{
    QByteArray p = hex("00 00 00 A3 00 00 00 04 00 00 00 00"
                       "00 00 00 00 00 00 00 00"                                  // Msg_Id
                       "01 01 01 00"                                              // Pk_total..Msg_level
                       "48 45 4C 50 00 00 00 00 00 00"                            // Service_Id
                       "00"                                                       // Fee_UserType
                       "31 33 38 30 30 31 33 38 30 30 30 00 00 00 00 00 00 00 00 00 00" // Fee_terminal_Id
                       "00 00 0F"                                                 // TP_pId TP_udhi Msg_Fmt
                       "39 30 31 32 33 34"                                        // Msg_src
                       "30 31"                                                    // FeeType
                       "31 30 00 00 00 00"                                        // FeeCode
                       "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"       // ValId_Time
                       "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"       // At_Time
                       "31 30 36 35 38 30 30 00 00 00 00 00 00 00 00 00 00 00 00 00 00" // Src_Id
                       "01"                                                       // DestUsr_tl
                       "31 33 39 31 32 33 34 35 36 37 38 00 00 00 00 00 00 00 00 00 00" // Dest
                       "04"                                                       // Msg_Length
                       "C4 E3 BA C3"                                              // Msg_Content
                       "00 00 00 00 00 00 00 00");                                // Reserve
    p[8] = char(sequenceId >> 24);
    p[9] = char(sequenceId >> 16);
    p[10] = char(sequenceId >> 8);
    p[11] = char(sequenceId);
    return p;
}

class SimClient {
public:
    QTcpSocket socket;
    QByteArray buffer;
    int readyReads = 0;

    SimClient()
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { ++readyReads; });
    }

    bool connectTo(quint16 port)
    {
        QSignalSpy connected(&socket, &QTcpSocket::connected);
        socket.connectToHost(QHostAddress::LocalHost, port);
        return connected.wait(5000);
    }

    void send(const QByteArray &bytes)
    {
        socket.write(bytes);
        socket.flush();
    }

    // The next whole packet, or an empty array when none came in `timeoutMs`.
    QByteArray next(int timeoutMs = 5000)
    {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            buffer += socket.readAll();
            if (buffer.size() >= 4) {
                const quint32 length = u32At(buffer, 0);
                if (length >= 4 && quint32(buffer.size()) >= length) {
                    const QByteArray p = buffer.left(length);
                    buffer.remove(0, length);
                    return p;
                }
            }
            if (deadline.hasExpired())
                return {};
            QSignalSpy more(&socket, &QTcpSocket::readyRead);
            more.wait(int(qMax<qint64>(1, deadline.remainingTime())));
        }
    }

    bool waitDisconnected(int timeoutMs = 5000)
    {
        if (socket.state() == QAbstractSocket::UnconnectedState)
            return true;
        QSignalSpy gone(&socket, &QTcpSocket::disconnected);
        return gone.wait(timeoutMs) || socket.state() == QAbstractSocket::UnconnectedState;
    }

    // Logs in with goodConnect(); true when Status 0 came back.
    bool login()
    {
        send(goodConnect());
        const QByteArray r = next();
        return r.size() == 30 && r[12] == 0;
    }
};

// A gateway on a free loopback port with its clock fixed at 2024-03-05
// 09:07:02, so that Msg_Ids and report times are known bytes.
class SimFixture : public ::testing::Test {
protected:
    ismg::IsmgGateway gw;
    SimClient client;

    static QDateTime fixedTime() { return QDateTime(QDate(2024, 3, 5), QTime(9, 7, 2)); }

    void SetUp() override
    {
        gw.setClock([] { return fixedTime(); });
        gw.setNextMsgIdSequence(513);
        ASSERT_TRUE(gw.listen());
        ASSERT_TRUE(client.connectTo(gw.port()));
    }

    void configure(const std::function<void(ismg::IsmgConfig &)> &change)
    {
        ismg::IsmgConfig c = gw.config();
        change(c);
        gw.setConfig(c);
    }
};
