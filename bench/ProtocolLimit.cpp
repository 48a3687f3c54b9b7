// The protocol limit: how fast the simulator and loopback TCP go with a
// client that does nothing else.
#include "bench/Baselines.h"
#include "bench/BenchDb.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QTcpSocket>
#include <functional>
#include "cmpp/Framer.h"
#include "cmpp/Gbk.h"
#include "mt/SubmitBody.h"

namespace bench {
namespace {

// A blocking client on one connection, run without an event loop: bytes move only inside its own
// calls. login() comes first; after that the caller alternates write() and readSome(). The framer
// and the sequence counter live as long as the object, so bytes left over from one read stay for
// the next and sequence numbers run on from the login.
class MiniClient {
public:
    bool login(quint16 port, QString *error)
    {
        m_socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        if (!m_socket.waitForConnected(5000)) {
            *error = QStringLiteral("connect: ") + m_socket.errorString();
            return false;
        }
        m_socket.write(cmpp::buildConnect(m_seq.take(), kSpId, kSecret,
                                          QDateTime::currentDateTime()));
        // -1 stands for no answer yet. The status byte is read as uchar, 0 to 255, so a refusal
        // can't be mistaken for it and ends the loop at once. Fifty reads of 100 ms give a silent
        // gateway about 5 s.
        int status = -1;
        for (int i = 0; i < 50 && status < 0; ++i) {
            if (!readSome(100, [&](const cmpp::Header &h, const QByteArray &p) {
                    if (h.commandId == cmpp::CMPP_CONNECT_RESP && p.size() > cmpp::HeaderSize)
                        status = uchar(p[cmpp::HeaderSize]);
                }))
                break;
        }
        if (status != 0) {
            *error = QStringLiteral("login refused or unanswered (Status %1)").arg(status);
            return false;
        }
        return true;
    }

    void write(const QByteArray &bytes)
    {
        // With no event loop to send the buffer later, flush() hands the bytes to the kernel now.
        m_socket.write(bytes);
        m_socket.flush();
    }

    // Waits up to timeoutMs for bytes, then hands every whole packet to f.
    // False when the connection is gone.
    bool readSome(int timeoutMs,
                  const std::function<void(const cmpp::Header &, const QByteArray &)> &f)
    {
        // Bytes already in the socket's buffer are taken without waiting, since waitForReadyRead()
        // only reports new ones. A timeout on a live connection returns true: silence is not an
        // error here, and the callers keep their own stall clock.
        if (m_socket.bytesAvailable() == 0 && !m_socket.waitForReadyRead(timeoutMs))
            return m_socket.state() == QAbstractSocket::ConnectedState;
        m_framer.append(m_socket.readAll());
        QByteArray packet;
        cmpp::Header h;
        while (m_framer.next(packet, h) == cmpp::Framer::Packet)
            f(h, packet);
        return true;
    }

    quint32 nextSequence() { return m_seq.take(); }

    ~MiniClient()
    {
        // The wait is only for TERMINATE to leave, at most 1 s; abort() then closes without
        // reading an answer.
        m_socket.write(cmpp::buildTerminate(m_seq.take()));
        m_socket.flush();
        m_socket.waitForBytesWritten(1000);
        m_socket.abort();
    }

private:
    QTcpSocket m_socket;
    cmpp::Framer m_framer;
    cmpp::SequenceCounter m_seq;
};

} // namespace

// Keeps up to `window` SUBMITs unanswered until n are answered. A failed login returns only the
// error; a later failure still returns the count and time reached so far.
Rate protocolSubmitLimit(quint16 port, int n, int window)
{
    Rate rate;
    MiniClient client;
    if (!client.login(port, &rate.error))
        return rate;

    // Encoded before the clock starts: the same fields and text as the queue rows.
    SubmitRow row;
    row.Pk_total = 1;
    row.Pk_number = 1;
    row.Msg_Fmt = 15;
    row.Service_Id = "BENCH";
    row.FeeType = "01";
    row.FeeCode = "000";
    row.Src_Id = "10660001";
    row.Msg_Content = gbk::fromUnicode(BenchDb::messageText());
    QList<QByteArray> packets;
    packets.reserve(n);
    QByteArray body;
    for (int i = 1; i <= n; ++i) {
        row.Dest_terminal_Id = BenchDb::destOf(i);
        mt::buildSubmitBody(body, row, kSpId, false, {});
        packets.append(cmpp::buildPacket(cmpp::CMPP_SUBMIT, client.nextSequence(), body));
    }

    qint64 sent = 0, answered = 0, rejected = 0;
    const qint64 start = nowNs();
    qint64 lastProgress = start;
    QByteArray out;
    while (answered < n) {
        out.clear();
        // Refills the window in one write. With window 16 the first pass sends 16; if 5 answers
        // come back, 11 are still open and the next pass sends 5.
        while (sent < n && sent - answered < window)
            out += packets.at(int(sent++));
        if (!out.isEmpty())
            client.write(out);
        const qint64 before = answered;
        const bool alive = client.readSome(1000, [&](const cmpp::Header &h, const QByteArray &p) {
            if (h.commandId != cmpp::CMPP_SUBMIT_RESP)
                return;
            ++answered;
            // The body starts with the 8-byte Msg_Id, so the result is the byte at offset 8. A
            // rejected SUBMIT still counts as answered, otherwise the window would never free its
            // place.
            if (p.size() >= cmpp::HeaderSize + 9 && p[cmpp::HeaderSize + 8] != 0)
                ++rejected;
        });
        // Any answer restarts the 10 s stall limit, so a long run isn't cut off while it still
        // moves.
        if (answered != before)
            lastProgress = nowNs();
        if (!alive || secondsSince(lastProgress) > 10) {
            rate.error = QStringLiteral("connection lost or stalled after %1 answers").arg(answered);
            break;
        }
    }
    rate.seconds = secondsSince(start);
    rate.count = answered;
    // A lost or stalled connection is the more important message and is not overwritten.
    if (rejected > 0 && rate.error.isEmpty())
        rate.error = QStringLiteral("%1 SUBMITs rejected").arg(rejected);
    return rate;
}

Rate protocolDeliverLimit(Simulator &sim, int n, int window, int reportPercent,
                          QJsonObject *burstJson)
{
    Rate rate;
    MiniClient client;
    if (!client.login(sim.port(), &rate.error))
        return rate;
    // Sent only after the login, so that there is a connection to deliver on.
    sim.command(QStringLiteral("burst %1 %2 %3").arg(n).arg(window).arg(reportPercent).toUtf8());

    const qint64 start = nowNs();
    qint64 lastProgress = start;
    qint64 answered = 0;
    QByteArray replies;
    while (answered < n) {
        replies.clear();
        const bool alive = client.readSome(1000, [&](const cmpp::Header &h, const QByteArray &p) {
            if (h.commandId != cmpp::CMPP_DELIVER || p.size() < cmpp::HeaderSize + 8)
                return;
            const auto *msgId = reinterpret_cast<const uchar *>(p.constData() + cmpp::HeaderSize);
            // The answer returns the sequence number and the first 8 body bytes, the Msg_Id, which
            // is why shorter packets are skipped above. Answers to all packets of one read are
            // collected and go out in a single write.
            replies += cmpp::buildDeliverResp(h.sequenceId, msgId, 0);
            ++answered;
        });
        if (!replies.isEmpty()) {
            client.write(replies);
            lastProgress = nowNs();
        }
        if (!alive || secondsSince(lastProgress) > 10) {
            rate.error = QStringLiteral("connection lost or stalled after %1 DELIVERs").arg(answered);
            break;
        }
    }
    rate.seconds = secondsSince(start);
    rate.count = answered;
    // The simulator's own summary of the burst follows an 11-character prefix. On a timeout the
    // line is empty and so is the object.
    const QByteArray line = sim.waitFor("BURST done ", 10000);
    *burstJson = QJsonDocument::fromJson(line.mid(11)).object();
    return rate;
}

} // namespace bench
