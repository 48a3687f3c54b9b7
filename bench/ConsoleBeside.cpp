// The web console's cost: the same outbound backlog on SQLite twice in one
// run, the HTTP API on both times, first with no console open, then with one
// signed in and reading its event stream (every log line, panel change and
// sample) as fast as it comes. The reader counts the "Submit OK" lines it got.
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>

#include "bench/Baselines.h"
#include "bench/BenchDb.h"
#include "bench/ConsoleBeside.h"
#include "bench/Harness.h"
#include "bench/Scenarios.h"

namespace bench {

namespace {

const QByteArray kToken = "bench-console-token-0123456789";

QString rateText(const Rate &r)
{
    return QStringLiteral("%1 msg/s (%2 in %3 s)%4")
        .arg(num(r.perSecond()))
        .arg(r.count)
        .arg(num(r.seconds, 2), r.error.isEmpty() ? QString() : QStringLiteral(", ") + r.error);
}

quint16 freePort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

// Signs in over plain HTTP; the session cookie ("name=value"), or empty.
QByteArray signIn(quint16 port)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    if (!s.waitForConnected(2000))
        return {};
    const QByteArray body = "token=" + kToken;
    s.write("POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            "Connection: close\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    QByteArray answer;
    while (!answer.contains("\r\n\r\n") && s.waitForReadyRead(5000))
        answer += s.readAll();
    for (const QByteArray &line : answer.split('\n'))
        if (line.toLower().startsWith("set-cookie:"))
            return line.mid(11).trimmed().split(';').first();
    return {};
}

// The console's reader: counts the sends it is told of, across reads.
struct ConsoleReader {
    QTcpSocket socket;
    qint64 bytes = 0;
    qint64 submitLines = 0;
    QByteArray carry; // the end of the last read, where a marker may begin
    bool closed = false;

    bool open(quint16 port, const QByteArray &cookie)
    {
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!socket.waitForConnected(2000))
            return false;
        socket.write("GET /console/events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie + "\r\n\r\n");
        return socket.waitForBytesWritten(2000);
    }
    void read()
    {
        if (closed)
            return;
        socket.waitForReadyRead(0);
        const QByteArray got = socket.readAll();
        if (got.isEmpty() && socket.state() != QAbstractSocket::ConnectedState)
            closed = true;
        bytes += got.size();
        static const QByteArray marker = "Submit OK,ID:";
        const QByteArray text = carry + got;
        for (qsizetype at = text.indexOf(marker); at >= 0; at = text.indexOf(marker, at + marker.size()))
            ++submitLines;
        carry = text.right(marker.size() - 1);
    }
};

struct RunFigures {
    Rate rate;
    double cpuSeconds = 0;
    qint64 consoleLines = -1; // -1: no console
    qint64 consoleBytes = 0;
    bool consoleDropped = false;
    int spExit = -1;
};

bool runOnce(const Options &opt, bool withConsole, RunFigures *out)
{
    const int n = opt.outboundN;
    const QString home = opt.workDir + (withConsole ? QStringLiteral("/console-open") : QStringLiteral("/console-none"));
    QDir(home).removeRecursively();
    QDir().mkpath(home);
    QString error;
    auto db = BenchDb::sqlite(home, &error);
    if (!db || !db->fillQueue(n, 0, &error)) {
        say(QStringLiteral("  FAILED: store: ") + error);
        return false;
    }
    Simulator sim;
    if (!sim.start(opt.simExe, {QStringLiteral("--quiet")}, home + QStringLiteral("/ismg-sim.log"), &error)) {
        say(QStringLiteral("  FAILED: ") + error);
        return false;
    }
    SpSettings s = scenarioSpSettings();
    s.port = sim.port();
    s.loopTime = opt.loopTime;
    s.adoConn = db->adoConn();
    const quint16 apiPort = freePort();
    if (!writeHome(home, s, &error)) {
        say(QStringLiteral("  FAILED: ") + error);
        return false;
    }
    // The API on in both runs: the console is the only difference.
    QFile ini(home + QStringLiteral("/CMPP2.ini"));
    QFile tokens(home + QStringLiteral("/ApiTokens"));
    if (!ini.open(QIODevice::Append) || !tokens.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        say(QStringLiteral("  FAILED: cannot write the home %1").arg(home));
        return false;
    }
    ini.write("ApiPort=" + QByteArray::number(apiPort) + "\n");
    ini.close();
    tokens.write("bench " + kToken + "\n");
    tokens.close();
    tokens.setPermissions(QFile::ReadOwner | QFile::WriteOwner);

    SpProcess sp;
    if (!sp.start(opt.spExe, home, &error)) {
        say(QStringLiteral("  FAILED: ") + error);
        return false;
    }
    // The console opens as soon as the API listens, so it sees the sending
    // from its first row (the API starts before the link does).
    ConsoleReader reader;
    if (withConsole) {
        QByteArray cookie;
        pollUntil(10000, 20, [&] { return !(cookie = signIn(apiPort)).isEmpty(); });
        if (cookie.isEmpty() || !reader.open(apiPort, cookie)) {
            say(QStringLiteral("  FAILED: the console could not sign in or open its stream; see %1/cmpp2sp.out")
                    .arg(home));
            return false;
        }
    }
    const QByteArray login = sim.waitFor("LOGIN ", 30000);
    if (!login.startsWith("LOGIN ok")) {
        say(QStringLiteral("  FAILED: cmpp2sp did not log in (%1)").arg(QString::fromUtf8(login)));
        return false;
    }
    const qint64 start = nowNs();
    qint64 recorded = 0;
    const bool done = pollUntil(
        30 * 60 * 1000, 200,
        [&] {
            recorded = db->scalar(QStringLiteral("SELECT COUNT(*) FROM CMPP2_Submit WHERE Msg_Id IS NOT NULL"));
            return recorded >= n;
        },
        [&] {
            if (withConsole)
                reader.read();
        });
    out->rate = Rate{recorded, secondsSince(start), done ? QString() : QStringLiteral("timed out")};
    out->cpuSeconds = readProc(sp.pid()).cpuSeconds;
    if (withConsole) {
        // The last lines are on their way (the stream gathers for 50 ms).
        pollUntil(3000, 20, [&] {
            reader.read();
            return reader.submitLines >= recorded || reader.closed;
        });
        out->consoleLines = reader.submitLines;
        out->consoleBytes = reader.bytes;
        out->consoleDropped = reader.closed;
    }
    out->spExit = sp.stop();
    sim.quit();
    return done;
}

} // namespace

bool runConsoleBeside(const Options &opt, Summary &summary)
{
    say(QStringLiteral("\n== Outbound with the web console open beside none (SQLite, N=%1, LoopTime %2)")
            .arg(opt.outboundN)
            .arg(opt.loopTime));
    RunFigures none;
    RunFigures open;
    const bool a = runOnce(opt, false, &none);
    say(QStringLiteral("  no console: %1; %2 CPU s (%3 us a row)")
            .arg(rateText(none.rate), num(none.cpuSeconds, 2),
                 num(none.rate.count > 0 ? none.cpuSeconds * 1e6 / double(none.rate.count) : 0.0)));
    const bool b = runOnce(opt, true, &open);
    say(QStringLiteral("  console open: %1; %2 CPU s (%3 us a row); the console read %4 \"Submit OK\" lines, "
                       "%5 in all%6")
            .arg(rateText(open.rate), num(open.cpuSeconds, 2),
                 num(open.rate.count > 0 ? open.cpuSeconds * 1e6 / double(open.rate.count) : 0.0))
            .arg(open.consoleLines)
            .arg(mb(open.consoleBytes / 1024))
            .arg(open.consoleDropped ? QStringLiteral(" (its stream was closed)") : QString()));
    const double ratio = none.rate.perSecond() > 0 ? open.rate.perSecond() / none.rate.perSecond() : 0;
    say(QStringLiteral("  ratio open / none: %1").arg(num(ratio, 2)));
    const bool everyLine = open.consoleLines >= open.rate.count && !open.consoleDropped;
    summary.add({QStringLiteral("Outbound with a console open, N=%1").arg(opt.outboundN), QStringLiteral("SQLite"),
                 QStringLiteral("%1 msg/s, ratio %2 to none").arg(num(open.rate.perSecond()), num(ratio, 2)),
                 QStringLiteral("no console %1 msg/s").arg(num(none.rate.perSecond())),
                 QStringLiteral(">= 0.9 of no console, every line read"),
                 a && b && ratio >= 0.9 && everyLine && open.spExit == 0 && none.spExit == 0});
    return a && b;
}

} // namespace bench
