// The web console's cost: the same outbound backlog on SQLite twice in one
// run, the HTTP API on both times, first with no console open, then with one
// signed in and reading its event stream (every log line, panel change and
// sample) as fast as it comes. The reader counts the "Submit OK" lines it got.
#include <QDir>
#include <QMap>
#include <algorithm>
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

// The same bytes go into the ApiTokens file and into the login form, so both sides must use this
// one constant. The form body is sent without percent-encoding, so the token has to keep to
// characters that need none, such as letters, digits and hyphens.
const QByteArray kToken = "bench-console-token-0123456789";

QString rateText(const Rate &r)
{
    return QStringLiteral("%1 msg/s (%2 in %3 s)%4")
        .arg(num(r.perSecond()))
        .arg(r.count)
        .arg(num(r.seconds, 2), r.error.isEmpty() ? QString() : QStringLiteral(", ") + r.error);
}

// Port 0 lets the system pick the number. The listener closes when it goes out of scope, which
// leaves the port for cmpp2sp to bind afterwards.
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
    // An empty answer is an ordinary result while cmpp2sp is still starting, and runOnce tries
    // again until a cookie comes back.
    if (!s.waitForConnected(2000))
        return {};
    const QByteArray body = "token=" + kToken;
    s.write("POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            "Connection: close\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    QByteArray answer;
    // Only the headers matter, so reading stops at the blank line that ends them. A closed
    // connection or five silent seconds makes the wait return false, which ends the loop too.
    while (!answer.contains("\r\n\r\n") && s.waitForReadyRead(5000))
        answer += s.readAll();
    // Header names ignore case, so the comparison is made in lower case while the value is cut
    // from the untouched line. The 11 is the length of "set-cookie:": "Set-Cookie: sid=Ab;
    // HttpOnly" gives "sid=Ab".
    for (const QByteArray &line : answer.split('\n'))
        if (line.toLower().startsWith("set-cookie:"))
            return line.mid(11).trimmed().split(';').first();
    return {};
}

// The console's reader: counts the sends it is told of, across reads.
struct ConsoleReader {
    QTcpSocket socket;
    // Everything read from the socket counts here, the response headers included.
    qint64 bytes = 0;
    qint64 submitLines = 0;
    QByteArray carry; // the end of the last read, where a marker may begin
    // Stays true once set; read() then does nothing, and the final wait in runOnce gives up.
    bool closed = false;

    // True means the request was written; the answer is left for read() to take in. The request
    // has no "Connection: close", since the stream has to stay open for the whole run.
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
        // No event loop runs here, so this call is what makes the socket take in waiting data and
        // notice a close. With a timeout of 0 it returns at once and does not hold up the poll
        // that calls it.
        socket.waitForReadyRead(0);
        const QByteArray got = socket.readAll();
        // A peer that has closed may still have left data in the buffer, so the stream counts as
        // closed only when a read comes back empty as well.
        if (got.isEmpty() && socket.state() != QAbstractSocket::ConnectedState)
            closed = true;
        bytes += got.size();
        static const QByteArray marker = "Submit OK,ID:";
        // The marker has 13 bytes and the carry at most 12, so a marker split over two reads is
        // found and none is counted twice. A read ending in "Submit OK" followed by one starting
        // with ",ID:7" adds exactly one.
        const QByteArray text = carry + got;
        for (qsizetype at = text.indexOf(marker); at >= 0; at = text.indexOf(marker, at + marker.size()))
            ++submitLines;
        carry = text.right(marker.size() - 1);
    }
};

// CPU seconds of each of the process's threads, summed by thread name (the
// event thread carries the program's name; the console's side is "api-http").
QMap<QString, double> threadCpu(qint64 pid)
{
    // Only threads that still exist have a directory here, so the sum can be lower than the
    // process's own CPU figure, which includes ended threads. It has to be read before the process
    // is stopped.
    QMap<QString, double> out;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks.filePath(tid + QStringLiteral("/stat")));
        // A thread may end between the listing and this open; it is then skipped.
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray s = stat.readAll();
        // The name may itself hold parentheses, so it runs from the first opening one to the last
        // closing one.
        const qsizetype open = s.indexOf('('), close = s.lastIndexOf(')');
        double seconds = 0;
        if (open >= 0 && close > open && statCpuSeconds(s, &seconds))
            out[QString::fromUtf8(s.mid(open + 1, close - open - 1))] += seconds;
    }
    return out;
}

// CPU time is given per row, so that runs of different length compare: 0.5 s over 10000 rows is 50
// us. Threads with less than 5 ms in total are left out as noise.
QString threadText(const QMap<QString, double> &threads, qint64 rows)
{
    QStringList parts;
    for (auto it = threads.cbegin(); it != threads.cend(); ++it)
        if (it.value() >= 0.005)
            parts.append(QStringLiteral("%1 %2 us").arg(it.key(), num(rows > 0 ? it.value() * 1e6 / double(rows) : 0.0)));
    return parts.join(QStringLiteral(", "));
}

// The defaults describe a run that never got going. When runOnce returns early, spExit stays -1
// and the rate stays empty, so the pair cannot pass as a clean one.
struct RunFigures {
    Rate rate;
    double cpuSeconds = 0;
    QMap<QString, double> threads;
    qint64 consoleLines = -1; // -1: no console
    qint64 consoleBytes = 0;
    bool consoleDropped = false;
    int spExit = -1;
};

// Returns false both for a failed setup, which leaves *out at its defaults, and for a timeout,
// which still fills in the figures reached. On an early return the destructors of SpProcess and
// Simulator stop whatever was already started.
bool runOnce(const Options &opt, bool withConsole, RunFigures *out)
{
    const int n = opt.outboundN;
    // Each side has its own home, cleared at the start of its run, so after the last pair the
    // files of one run of each kind remain to look at.
    const QString home = opt.workDir + (withConsole ? QStringLiteral("/console-open") : QStringLiteral("/console-none"));
    QDir(home).removeRecursively();
    QDir().mkpath(home);
    QString error;
    auto db = BenchDb::sqlite(home, &error);
    // The whole backlog is in the queue before any program starts, so the sending never waits for
    // rows to be added.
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
    // This must come after writeHome, which truncates CMPP2.ini; the port is appended to what it
    // wrote.
    if (!ini.open(QIODevice::Append) || !tokens.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        say(QStringLiteral("  FAILED: cannot write the home %1").arg(home));
        return false;
    }
    ini.write("ApiPort=" + QByteArray::number(apiPort) + "\n");
    // Closing flushes the buffered text, so cmpp2sp finds both files whole when it starts.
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
    // A timeout gives an empty line, which fails the same test as a refused login.
    const QByteArray login = sim.waitFor("LOGIN ", 30000);
    if (!login.startsWith("LOGIN ok")) {
        say(QStringLiteral("  FAILED: cmpp2sp did not log in (%1)").arg(QString::fromUtf8(login)));
        return false;
    }
    // The clock starts once the link is up, which keeps the start-up of the programs out of the
    // rate.
    const qint64 start = nowNs();
    qint64 recorded = 0;
    const bool done = pollUntil(
        30 * 60 * 1000, 200,
        [&] {
            // A row counts when its Msg_Id is in the database, not when its log line appears. The
            // count is taken every 200 ms, so the measured time can run over by about that much.
            recorded = db->scalar(QStringLiteral("SELECT COUNT(*) FROM CMPP2_Submit WHERE Msg_Id IS NOT NULL"));
            return recorded >= n;
        },
        [&] {
            // Reading on each turn of the poll, about every 50 ms, drains the stream while the
            // sending goes on instead of leaving it all to the end.
            if (withConsole)
                reader.read();
        });
    out->rate = Rate{recorded, secondsSince(start), done ? QString() : QStringLiteral("timed out")};
    // Both CPU readings need the live process, and they come before the wait for the last console
    // lines so that this wait is not charged to the rows.
    out->cpuSeconds = readProc(sp.pid()).cpuSeconds;
    out->threads = threadCpu(sp.pid());
    if (withConsole) {
        // The last lines are on their way (the stream gathers for 50 ms).
        pollUntil(3000, 20, [&] {
            reader.read();
            // A closed stream can bring no more lines, so there is no point in sitting out the
            // three seconds.
            return reader.submitLines >= recorded || reader.closed;
        });
        out->consoleLines = reader.submitLines;
        out->consoleBytes = reader.bytes;
        out->consoleDropped = reader.closed;
    }
    // cmpp2sp stops first, while the simulator is still there at the other end of the link.
    out->spExit = sp.stop();
    sim.quit();
    return done;
}

double usPerRow(const RunFigures &f)
{
    return f.rate.count > 0 ? f.cpuSeconds * 1e6 / double(f.rate.count) : 0.0;
}

} // namespace

// Returns whether all runs completed. Whether the figures are good enough is a separate verdict,
// given in the summary row.
bool runConsoleBeside(const Options &opt, Summary &summary)
{
    say(QStringLiteral("\n== Outbound with the web console open beside none (SQLite, N=%1, LoopTime %2, %3 pair(s))")
            .arg(opt.outboundN)
            .arg(opt.loopTime)
            .arg(opt.consolePairs));
    bool allRan = true;
    bool everyLine = true;
    bool cleanExits = true;
    QList<double> ratios;
    double noneRate = 0, openRate = 0;
    for (int pair = 0; pair < opt.consolePairs; ++pair) {
        // The order alternates, so that a drift of the disk or of the machine's
        // other load hits both sides alike.
        const bool openFirst = pair % 2 == 1;
        RunFigures none;
        RunFigures open;
        bool ran = true;
        // Pair 1 runs without the console first, pair 2 with it first. The call to runOnce stands
        // left of the &&, so the second run takes place even when the first has failed.
        for (const bool withConsole : {openFirst, !openFirst})
            ran = runOnce(opt, withConsole, withConsole ? &open : &none) && ran;
        allRan = allRan && ran;
        say(QStringLiteral("  pair %1 (%2 first)").arg(pair + 1).arg(openFirst ? QStringLiteral("console")
                                                                            : QStringLiteral("none")));
        say(QStringLiteral("    no console: %1; %2 CPU s (%3 us a row: %4)")
                .arg(rateText(none.rate), num(none.cpuSeconds, 2), num(usPerRow(none)),
                     threadText(none.threads, none.rate.count)));
        say(QStringLiteral("    console open: %1; %2 CPU s (%3 us a row: %4); the console read %5 \"Submit OK\" "
                           "lines, %6 in all%7")
                .arg(rateText(open.rate), num(open.cpuSeconds, 2), num(usPerRow(open)),
                     threadText(open.threads, open.rate.count))
                .arg(open.consoleLines)
                .arg(mb(open.consoleBytes / 1024))
                .arg(open.consoleDropped ? QStringLiteral(" (its stream was closed)") : QString()));
        // Without a rate to compare against, the ratio is 0, which pulls the median down instead
        // of dropping the pair.
        const double ratio = none.rate.perSecond() > 0 ? open.rate.perSecond() / none.rate.perSecond() : 0;
        say(QStringLiteral("    ratio open / none: %1; CPU a row open - none: %2 us")
                .arg(num(ratio, 2), num(usPerRow(open) - usPerRow(none))));
        ratios.append(ratio);
        noneRate += none.rate.perSecond();
        openRate += open.rate.perSecond();
        // The lines must at least match the rows recorded, and a stream that was closed fails the
        // pair even if its count was reached.
        everyLine = everyLine && open.consoleLines >= open.rate.count && !open.consoleDropped;
        cleanExits = cleanExits && open.spExit == 0 && none.spExit == 0;
    }
    std::sort(ratios.begin(), ratios.end());
    // With an even number of pairs this is the upper of the two middle ratios. Ratios of 0.97,
    // 0.88 and 0.93 give 0.93.
    const double median = ratios.isEmpty() ? 0 : ratios.at(ratios.size() / 2);
    // Keeps the averages below from dividing by zero when no pair was asked for; the median is
    // then 0 and the row fails.
    const int pairs = qMax(1, opt.consolePairs);
    summary.add({QStringLiteral("Outbound with a console open, N=%1").arg(opt.outboundN), QStringLiteral("SQLite"),
                 QStringLiteral("%1 msg/s, median ratio %2 to none over %3 pair(s)")
                     .arg(num(openRate / pairs), num(median, 2))
                     .arg(pairs),
                 QStringLiteral("no console %1 msg/s").arg(num(noneRate / pairs)),
                 QStringLiteral(">= 0.9 of no console, every line read"),
                 allRan && median >= 0.9 && everyLine && cleanExits});
    return allRan;
}

} // namespace bench
