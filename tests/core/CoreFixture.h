// Shared pieces of the core tests: a program directory with CMPP2.ini, a raw
// scriptable gateway peer on 127.0.0.1 (bytes in, bytes out, nothing of our
// codec), and helpers to read the activity log without its stamps.
#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QList>
#include <QPointer>
#include <QSignalSpy>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <functional>
#include <memory>

#include "app/Controller.h"
#include "tests/common/TempDir.h"

namespace coretest {

// "00 00 00 0D 80 ..." -> bytes.
inline QByteArray hex(const char *spaced)
{
    return QByteArray::fromHex(QByteArray(spaced).replace(' ', ""));
}
inline QString spacedHex(const QByteArray &b)
{
    return QString::fromLatin1(b.toHex(' ')).toUpper();
}
inline QByteArray be32(quint32 v)
{
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return QByteArray(b, 4);
}
// A packet written out field by field in the test, independent of the codec.
inline QByteArray packet(quint32 command, quint32 seq, const QByteArray &body = {})
{
    return be32(quint32(12 + body.size())) + be32(command) + be32(seq) + body;
}
// CONNECT_RESP with AuthenticatorISMG = MD5(Status + AuthenticatorSource of
// the CONNECT + secret), digested here with Qt's MD5, not ours. Without a
// CONNECT the authenticator is 16 zero bytes.
inline QByteArray connectResp(quint32 seq, quint8 status, const QByteArray &connect = {},
                              const QByteArray &secret = "secret")
{
    QByteArray auth(16, '\0');
    if (connect.size() >= 34)
        auth = QCryptographicHash::hash(QByteArray(1, char(status)) + connect.mid(18, 16) + secret,
                                        QCryptographicHash::Md5);
    return packet(0x80000001, seq, QByteArray(1, char(status)) + auth + '\x20');
}

// The activity log's messages without "CMPP20-> " and the 20-character stamp.
inline QStringList messages(Controller &core)
{
    QStringList out;
    for (const QString &line : core.activityLog().lines())
        out.append(line.mid(29));
    return out;
}

struct IniOptions {
    quint16 port = 7890;
    int checkTime = 60000;
    // >= 0: the link-test period, set through the controller's test hook
    // (CheckTime has a 10 s floor).
    int linkTestMs = -1;
    int loopTime = 60000; // long: the submit loop stays out of the link tests
    QString adoConn = QStringLiteral("sqlite:CMPP2.db");
    QString canPackBadWord = QStringLiteral("0");
    QString spCorpId = QStringLiteral("901234");
    QString passwd = QStringLiteral("secret");
    int verifyGateway = 1;
};

// A program directory for one core.
struct CoreHome : TestHome {
    void writeIni(const IniOptions &o) const
    {
        write(QStringLiteral("CMPP2.ini"),
              QStringLiteral("[Option]\r\nIP=127.0.0.1\r\nPort=%1\r\nCheckTime=%2\r\nLoopTime=%3\r\n"
                             "AdoConn=%4\r\nCanPackBadWord=%5\r\nSPCorpID=%6\r\nPasswd=%7\r\n"
                             "VerifyGateway=%8\r\n")
                      .arg(o.port)
                      .arg(o.checkTime)
                      .arg(o.loopTime)
                      .arg(o.adoConn, o.canPackBadWord, o.spCorpId, o.passwd)
                      .arg(o.verifyGateway)
                      .toUtf8());
    }
};

// One packet the peer received, with the connection it came on (1, 2, ...).
struct Received {
    int connection;
    quint32 command;
    quint32 sequence;
    QByteArray bytes;
};

// A gateway stand-in that speaks raw bytes. By default it accepts the login
// and answers link tests; tests change that, or write anything they like.
class RawPeer {
public:
    int loginStatus = 0;      // < 0: never answer CONNECT
    bool closeOnConnect = false; // read the CONNECT, answer nothing, close
    QByteArray authenticator;    // 16 bytes sent instead of the right AuthenticatorISMG
    bool fourByteStatusAuth = false; // digest a 4-byte Status, as CMPP 3.0 gateways do
    bool answerTests = true;  // answer CMPP_ACTIVE_TEST
    QByteArray beforeLoginAnswer; // written right after reading the CONNECT, before its answer
    QList<Received> received;
    int connections = 0;
    int disconnects = 0;

    RawPeer()
    {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            while (QTcpSocket *s = server.nextPendingConnection()) {
                const int index = ++connections;
                conn = s;
                buffer.clear();
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, index] { onRead(s, index); });
                QObject::connect(s, &QTcpSocket::disconnected, s, [this, s] {
                    ++disconnects;
                    s->deleteLater();
                });
            }
        });
    }
    quint16 port() const { return server.serverPort(); }

    void send(const QByteArray &bytes)
    {
        conn->write(bytes);
        conn->flush();
    }
    bool connected() const { return conn && conn->state() == QAbstractSocket::ConnectedState; }
    void drop()
    {
        if (conn)
            conn->abort();
    }
    QList<Received> packetsOf(quint32 command) const
    {
        QList<Received> out;
        for (const Received &r : received)
            if (r.command == command)
                out.append(r);
        return out;
    }
    QList<quint32> commands() const
    {
        QList<quint32> out;
        for (const Received &r : received)
            out.append(r.command);
        return out;
    }

    QTcpServer server;
    QPointer<QTcpSocket> conn;

private:
    QByteArray buffer;

    void onRead(QTcpSocket *s, int index)
    {
        buffer += s->readAll();
        while (buffer.size() >= 12) {
            const auto *p = reinterpret_cast<const uchar *>(buffer.constData());
            const quint32 len = (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | p[3];
            if (len < 12 || buffer.size() < qsizetype(len))
                break;
            const QByteArray pkt = buffer.left(len);
            buffer.remove(0, len);
            const auto *q = reinterpret_cast<const uchar *>(pkt.constData());
            const quint32 cmd = (quint32(q[4]) << 24) | (quint32(q[5]) << 16) | (quint32(q[6]) << 8) | q[7];
            const quint32 seq = (quint32(q[8]) << 24) | (quint32(q[9]) << 16) | (quint32(q[10]) << 8) | q[11];
            received.append({index, cmd, seq, pkt});
            if (cmd == 0x00000001 && closeOnConnect) {
                s->disconnectFromHost();
                return;
            }
            if (cmd == 0x00000001 && !beforeLoginAnswer.isEmpty())
                send(beforeLoginAnswer);
            if (cmd == 0x00000001 && loginStatus >= 0) {
                QByteArray resp = connectResp(seq, quint8(loginStatus), pkt);
                if (fourByteStatusAuth)
                    resp.replace(13, 16, QCryptographicHash::hash(QByteArray(3, '\0')
                                                  + QByteArray(1, char(loginStatus)) + pkt.mid(18, 16)
                                                  + "secret", QCryptographicHash::Md5));
                if (!authenticator.isEmpty())
                    resp.replace(13, 16, authenticator);
                send(resp);
            }
            else if (cmd == 0x00000008 && answerTests)
                send(packet(0x80000008, seq, QByteArray(1, '\0')));
        }
    }
};

// Shut, and wait until it is over: it lets answers in flight arrive and waits
// a little for the logout's answer before it closes.
inline bool shutAndWait(Controller &core, int msecs = 10000)
{
    QSignalSpy done(&core, &Controller::shutCompleted);
    core.shut();
    return done.count() > 0 || done.wait(msecs);
}

// A core in its own program directory, talking to a RawPeer.
struct LinkRig {
    CoreHome home;
    RawPeer peer;
    IniOptions ini;
    std::unique_ptr<Controller> core;

    explicit LinkRig(std::function<void(IniOptions &)> tweak = {}, const Clock *clock = nullptr)
    {
        ini.port = peer.port();
        if (tweak)
            tweak(ini);
        home.writeIni(ini);
        core = std::make_unique<Controller>(home.path(), clock);
        if (ini.linkTestMs >= 0)
            core->setLinkTestPeriodForTests(ini.linkTestMs);
    }
    ~LinkRig()
    {
        if (core)
            core->shut();
    }

    // Start and wait until the login is accepted.
    bool startAndLogIn()
    {
        QSignalSpy accepted(core.get(), &Controller::loginAccepted);
        core->start();
        return accepted.wait(10000) || accepted.count() > 0;
    }
};

} // namespace coretest
