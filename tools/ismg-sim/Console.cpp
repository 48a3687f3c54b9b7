/*
 * Prints gateway signals as single text lines and turns command lines into calls on the gateway.
 * The constructor connects the signals once through wire(); after that execute() takes one line at
 * a time, splits it into words and answers with OK or ERROR, apart from quit, stats and help,
 * which return early. Output of both kinds goes through print() to the sink. A setting is changed
 * on a copy of the gateway's config, which is handed back whole only if the value was accepted.
 */
#include "tools/ismg-sim/Console.h"

#include <QStringList>

#include "tools/ismg-sim/CliOptions.h"
#include "tools/ismg-sim/IsmgGateway.h"
#include "tools/ismg-sim/MoContent.h"

namespace ismg {

namespace {
// The wide signed argument takes int and quint32 alike without loss, so a status of -1 and a large
// sequence number both print correctly.
QByteArray num(qint64 n) { return QByteArray::number(n); }
QByteArray hex(const QByteArray &b) { return b.toHex().toUpper(); }
// A text field on one line: bytes above 0x20 and below 0x7F as they are.
QByteArray printable(const QByteArray &b)
{
    // Spaces become dots as well, because the output lines separate their key=value fields with
    // spaces. Each byte gives exactly one character, so the length of the field stays visible.
    QByteArray out;
    for (char c : b)
        out.append(uchar(c) > 0x20 && uchar(c) < 0x7F ? c : '.');
    return out;
}
} // namespace

// The gateway is held as a plain pointer and has to outlive calls to execute() and printStats().
// The quiet flag is read once, by wire(), and so holds for the life of the object.
Console::Console(IsmgGateway *gateway, Sink sink, bool quiet, QObject *parent)
    : QObject(parent), m_gw(gateway), m_sink(std::move(sink)), m_quiet(quiet)
{
    wire();
}

void Console::wire()
{
    // Passing this as the context object makes Qt drop the connections when the Console is
    // destroyed, so no lambda runs on a dead one.
    IsmgGateway *g = m_gw;
    connect(g, &IsmgGateway::clientConnected, this,
            [this](int id) { print("CONNECT id=" + num(id)); });
    connect(g, &IsmgGateway::clientDisconnected, this,
            [this](int id) { print("DISCONNECT id=" + num(id)); });
    connect(g, &IsmgGateway::loginChecked, this,
            [this](int id, const QByteArray &src, int status, bool answered) {
                // Whether an answer was sent is tested first: a login with status 0 that got no
                // answer prints "unanswered", not "ok".
                const QByteArray what = !answered ? "unanswered" : status == 0 ? "ok" : "refused";
                print("LOGIN " + what + " id=" + num(id) + " sp=" + printable(src)
                      + " status=" + num(status));
            });
    connect(g, &IsmgGateway::brokenStream, this, [this](int id, quint32 length) {
        print("BROKEN id=" + num(id) + " total_length=" + num(length));
    });
    connect(g, &IsmgGateway::burstFinished, this,
            [this](const BurstStats &b) { print("BURST done " + b.toJson()); });
    // Signals connected above are printed in both modes. Those below are not connected at all when
    // quiet, which also saves formatting them.
    if (m_quiet)
        return;

    connect(g, &IsmgGateway::activeTestReceived, this, [this](int id, quint32 seq) {
        print("ACTIVE_TEST recv id=" + num(id) + " seq=" + num(seq));
    });
    connect(g, &IsmgGateway::activeTestSent, this, [this](int id, quint32 seq) {
        print("ACTIVE_TEST sent id=" + num(id) + " seq=" + num(seq));
    });
    connect(g, &IsmgGateway::activeTestRespReceived, this, [this](int id, quint32 seq) {
        print("ACTIVE_TEST_RESP recv id=" + num(id) + " seq=" + num(seq));
    });
    connect(g, &IsmgGateway::terminateReceived, this, [this](int id, quint32 seq) {
        print("TERMINATE recv id=" + num(id) + " seq=" + num(seq));
    });
    connect(g, &IsmgGateway::unknownPacket, this, [this](int id, quint32 command) {
        print("UNKNOWN id=" + num(id) + " command=0x" + QByteArray::number(command, 16));
    });
    connect(g, &IsmgGateway::submitReceived, this, [this](const SubmitRecord &r) {
        print("SUBMIT seq=" + num(r.sequenceId) + " dest=" + printable(r.dest()) + " fmt="
              + num(r.msgFmt) + " len=" + num(r.msgLength) + " udhi=" + num(r.tpUdhi)
              + " reg=" + num(r.registeredDelivery) + " pk=" + num(r.pkNumber) + "/"
              + num(r.pkTotal) + " result=" + num(r.result) + " id=" + num(r.sessionId));
    });
    connect(g, &IsmgGateway::submitRespSent, this,
            [this](quint32 seq, const QByteArray &msgId, int result) {
                print("SUBMIT_RESP seq=" + num(seq) + " result=" + num(result)
                      + " msgid=" + hex(msgId));
            });
    connect(g, &IsmgGateway::reportSent, this,
            [this](quint32 seq, const QByteArray &msgId, const QByteArray &mtMsgId,
                   const QByteArray &stat, const QByteArray &dest) {
                print("REPORT sent seq=" + num(seq) + " msgid=" + hex(msgId) + " mt_msgid="
                      + hex(mtMsgId) + " stat=" + printable(stat) + " dest=" + printable(dest));
            });
    connect(g, &IsmgGateway::moSent, this,
            [this](quint32 seq, const QByteArray &msgId, int fmt, const QByteArray &content) {
                print("MO sent seq=" + num(seq) + " msgid=" + hex(msgId) + " fmt=" + num(fmt)
                      + " len=" + num(content.size()));
            });
    connect(g, &IsmgGateway::deliverRespChecked, this,
            [this](quint32 seq, int result, bool ok, const QString &problem, qint64 us) {
                // The quoted problem appears only on a bad answer. A latency of -1 means that no
                // outstanding DELIVER matched the answer.
                QByteArray line = "DELIVER_RESP seq=" + num(seq) + " result=" + num(result);
                line += ok ? " ok" : " bad problem=\"" + problem.toUtf8() + "\"";
                print(line + " latency_us=" + num(us));
            });
}

void Console::printStats() { print("STATS " + m_gw->stats().toJson()); }

void Console::execute(const QString &line)
{
    // Runs of spaces count as one separator, so a text or value joined again from these words has
    // single spaces.
    QStringList w = line.trimmed().split(' ', Qt::SkipEmptyParts);
    if (w.isEmpty())
        return;
    // Only the command word is lowercased; setting names and texts keep their case.
    const QString cmd = w.takeFirst().toLower();
    auto error = [this, &line](const char *why) {
        print(QByteArray("ERROR ") + why + ": " + line.trimmed().toUtf8());
    };
    bool ok = true;
    // A missing word yields the fallback and is no error. A word that is negative or not a number
    // clears ok, and nothing sets it again, so several arguments can be read before ok is tested
    // once: "burst 10 x" fails although its count is good.
    auto intArg = [&w, &ok](int i, int fallback) {
        if (i >= w.size())
            return fallback;
        bool good = false;
        const int n = w[i].toInt(&good);
        ok = ok && good && n >= 0;
        return n;
    };

    if (cmd == "quit" || cmd == "exit") {
        emit quitRequested();
        return;
    }
    if (cmd == "stats") {
        printStats();
        return;
    }
    if (cmd == "help") {
        print("COMMANDS mo molong burst drop silent split join badlen terminate activetest set "
              "stats quit");
        print("SETTINGS " + settingNames().join(' ').toUtf8());
        return;
    }
    if (cmd == "mo" || cmd == "molong") {
        const int count = intArg(0, 1);
        MoCoding coding = MoCoding::Gbk;
        if (w.size() > 1 && !parseCoding(w[1], &coding))
            return error("bad coding");
        // Text is the third argument, so it can be given only after a count and a coding.
        const QString text = w.size() > 2 ? w.mid(2).join(' ') : QStringLiteral("你好");
        if (!ok || count < 1)
            return error("bad count");
        m_gw->sendMo(count, 0, coding, text, cmd == "molong");
    } else if (cmd == "burst") {
        const int n = intArg(0, 0), window = intArg(1, 16), reports = intArg(2, 50), rate = intArg(3, 0);
        if (!ok || n < 1)
            return error("bad count");
        // startBurst() also refuses a count below 1, but that was ruled out above, which leaves a
        // running burst as the only reason.
        if (!m_gw->startBurst(n, window, reports, rate))
            return error("a burst is running");
    } else if (cmd == "drop") {
        m_gw->dropConnections();
    } else if (cmd == "silent" || cmd == "split" || cmd == "join") {
        IsmgConfig c = m_gw->config();
        // These commands are short forms of "set". Two of them are option names already; only
        // "split" has to be mapped.
        const QString name = cmd == "split" ? QStringLiteral("split-bytes") : cmd;
        if (w.size() != 1 || !setOption(c, name, w[0]))
            return error("bad value");
        m_gw->setConfig(c);
    } else if (cmd == "set") {
        IsmgConfig c = m_gw->config();
        // Everything after the name is joined, so a value may contain spaces.
        if (w.size() < 2 || !setOption(c, w[0], w.mid(1).join(' ')))
            return error("bad setting");
        m_gw->setConfig(c);
    } else if (cmd == "badlen") {
        bool good = true;
        // The default of 8 is less than the 12 bytes that a CMPP header alone takes.
        const quint32 length = w.isEmpty() ? 8 : w[0].toUInt(&good);
        if (!good)
            return error("bad length");
        m_gw->sendBadLength(length);
    } else if (cmd == "terminate") {
        m_gw->sendTerminate();
    } else if (cmd == "activetest") {
        m_gw->sendActiveTest();
    } else {
        return error("unknown command");
    }
    // OK says that the command was accepted, not that its work is over: a burst reports its end
    // with a line of its own.
    print("OK " + cmd.toUtf8());
}

} // namespace ismg
