/*
 * Runs the simulator and cmpp2sp as child processes and measures them from outside. Their standard
 * output goes to files that LineTail follows, so waiting for an event means polling a file for a
 * line with a given prefix; pollUntil drives this without an event loop. The simulator has to
 * start first, because its port is known only from its LISTEN line and goes into the home that
 * writeHome prepares for cmpp2sp. CPU, memory and thread figures come from /proc and must be read
 * while the process lives. Stopping either program asks first and kills after a timeout.
 */
#include "bench/Harness.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QThread>
#include <chrono>
#include <csignal>
#include <unistd.h>

namespace bench {

// The steady clock does not jump when the system time is set. Its values have no meaning as a
// date, only the difference between two of them.
qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double secondsSince(qint64 startNs) { return (nowNs() - startNs) / 1e9; }

// Runs two rhythms in one loop: sample on every turn, step only when its period has passed. The
// first step comes at once, so a condition that already holds returns without a sleep, and step
// runs at least once even with a timeout of 0.
bool pollUntil(int timeoutMs, int periodMs, const std::function<bool()> &step,
               const std::function<void()> &sample)
{
    const qint64 start = nowNs();
    qint64 nextStep = start;
    for (;;) {
        if (sample)
            sample();
        if (nowNs() >= nextStep) {
            if (step())
                return true;
            // Counted from the end of the step, so a slow one, such as a database query, is not
            // followed at once by another.
            nextStep = nowNs() + qint64(periodMs) * 1000000;
        }
        // The timeout is looked at only between steps. A step that blocks can overrun it, and one
        // that succeeds late still counts as success.
        if (secondsSince(start) * 1000 > timeoutMs)
            return false;
        // With a sampler the turn is 50 ms whatever the period is, so shorter periods are not met.
        // Without one, a period of 10 sleeps 10 ms, while 200 still wakes every 50 ms to check the
        // time.
        QThread::msleep(sample ? 50 : qMin(50, periodMs));
    }
}

// --- LineTail

void LineTail::setPath(const QString &path)
{
    m_path = path;
    // The offset and the partial line belong to the old file and would garble the first lines of
    // the new one.
    m_offset = 0;
    m_partial.clear();
}

// Hands out each complete line once, without its newline. An unfinished last line waits in
// m_partial until the rest has been written.
QList<QByteArray> LineTail::newLines()
{
    QList<QByteArray> lines;
    QFile f(m_path);
    // A file that is not there yet is no error, since the process may not have written to it so
    // far.
    if (!f.open(QIODevice::ReadOnly) || f.size() <= m_offset)
        return lines;
    f.seek(m_offset);
    const QByteArray chunk = f.readAll();
    // Advances by what was really read, because the file may grow while it is being read.
    m_offset += chunk.size();
    m_partial += chunk;
    qsizetype from = 0, eol;
    while ((eol = m_partial.indexOf('\n', from)) >= 0) {
        lines.append(m_partial.mid(from, eol - from));
        from = eol + 1;
    }
    m_partial.remove(0, from);
    return lines;
}

QByteArray LineTail::waitFor(const QByteArray &prefix, int timeoutMs)
{
    QByteArray found;
    pollUntil(timeoutMs, 10, [&] {
        // Every line of the read is used up, also those before and after the match. A caller must
        // therefore wait for lines in the order they are printed, and cannot come back for one
        // that was passed over.
        for (const QByteArray &line : newLines())
            if (found.isEmpty() && line.startsWith(prefix))
                found = line;
        return !found.isEmpty();
    });
    return found;
}

// --- Simulator

Simulator::~Simulator()
{
    if (m_proc.state() != QProcess::NotRunning)
        quit();
}

bool Simulator::start(const QString &exe, const QStringList &options, const QString &logPath,
                      QString *error)
{
    // Without this, the LISTEN line of an earlier run could be found in the old log and its port
    // taken for the new one.
    QFile::remove(logPath);
    m_tail.setPath(logPath);
    m_proc.setStandardOutputFile(logPath);
    m_proc.setStandardErrorFile(logPath + QStringLiteral(".err"));
    m_proc.start(exe, QStringList{QStringLiteral("--port"), QStringLiteral("0"),
                                  QStringLiteral("--sp-id"), QLatin1String(kSpId),
                                  QStringLiteral("--secret"), QLatin1String(kSecret)}
                          + options);
    if (!m_proc.waitForStarted(5000)) {
        *error = QStringLiteral("ismg-sim did not start: ") + m_proc.errorString();
        return false;
    }
    const QByteArray listen = m_tail.waitFor("LISTEN ", 10000);
    // The port is the third word of the line. When no line came, value(2) is empty and converts to
    // 0, which the next check reports as a failure.
    m_port = quint16(listen.split(' ').value(2).toUInt());
    if (m_port == 0) {
        *error = QStringLiteral("ismg-sim printed no LISTEN line");
        return false;
    }
    return true;
}

void Simulator::command(const QByteArray &line)
{
    m_proc.write(line + '\n');
    // No event loop is running to send the buffered bytes, so the write has to be waited for here.
    m_proc.waitForBytesWritten(5000);
}

QJsonObject Simulator::stats(int timeoutMs)
{
    command("stats");
    const QByteArray line = m_tail.waitFor("STATS ", timeoutMs);
    // Cuts off the six characters of "STATS ". A timeout leaves an empty line and so an empty
    // object.
    return QJsonDocument::fromJson(line.mid(6)).object();
}

// Gives the exit code only for a normal exit; a crash or a forced kill gives -1.
int Simulator::quit()
{
    command("quit");
    if (!m_proc.waitForFinished(10000)) {
        m_proc.kill();
        m_proc.waitForFinished(5000);
        return -1;
    }
    return m_proc.exitStatus() == QProcess::NormalExit ? m_proc.exitCode() : -1;
}

// --- cmpp2sp

bool writeHome(const QString &home, const SpSettings &s, QString *error)
{
    QDir().mkpath(home);
    QFile ini(home + QStringLiteral("/CMPP2.ini"));
    QFile badWords(home + QStringLiteral("/BadWord.DB"));
    // Truncating leaves BadWord.DB empty, so no words from an earlier run remain in the home.
    if (!ini.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || !badWords.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = QStringLiteral("cannot write the home %1").arg(home);
        return false;
    }
    // Each arg() fills the lowest marker still left, and QString reads two-digit markers as one
    // number, so %10 is not %1 followed by a zero. The calls below must therefore stay in the
    // order of the numbers.
    QString text = QStringLiteral("[Option]\n"
                                        "IP=127.0.0.1\n"
                                        "Port=%1\n"
                                        "SPCorpID=%2\n"
                                        "Passwd=%3\n"
                                        "AdoConn=%4\n"
                                        "BaseFetchFlag=1\n"
                                        "LoopTime=%5\n"
                                        "DelayTime=%6\n"
                                        "CheckTime=%7\n"
                                        "ClearInfoLineCount=1000\n"
                                        "CanWriteLog=0\n"
                                        "CanPackBadWord=0\n"
                                        "RecordThreads=%8\n"
                                        "Window=%9\n"
                                        "MaxRate=%10\n"
                                        "Connections=%11\n")
                             .arg(s.port)
                             .arg(QLatin1String(kSpId), QLatin1String(kSecret), s.adoConn)
                             .arg(s.loopTime)
                             .arg(s.delayTime)
                             .arg(s.checkTime)
                             .arg(s.recordThreads)
                             .arg(s.window)
                             .arg(s.maxRate)
                             .arg(s.connections);
    if (!s.instanceId.isEmpty())
        text += QStringLiteral("InstanceId=%1\n").arg(s.instanceId);
    text += QStringLiteral("Version=%1\n").arg(s.version);
    // Added last and unchanged, so it has to bring its own line ends.
    text += s.extraIni;
    ini.write(text.toUtf8()); // plain ASCII apart from the connection string
    // Both files are flushed and closed on return, so the caller can append to them or start the
    // program straight away.
    return true;
}

SpProcess::~SpProcess()
{
    if (m_proc.state() != QProcess::NotRunning)
        stop(10000);
}

bool SpProcess::start(const QString &exe, const QString &home, QString *error)
{
    const QString out = home + QStringLiteral("/cmpp2sp.out");
    QFile::remove(out);
    m_tail.setPath(out);
    m_proc.setStandardOutputFile(out);
    m_proc.setStandardErrorFile(home + QStringLiteral("/cmpp2sp.err"));
    // Without a display the program runs headless; with one it is started with its window on that
    // X display.
    const QStringList args{m_display.isEmpty() ? QStringLiteral("--headless") : QStringLiteral("--start"),
                           QStringLiteral("--home"), home};
    if (!m_display.isEmpty()) {
        // The environment set here replaces the inherited one completely, so it begins as a copy
        // of the system's.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), m_display);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        m_proc.setProcessEnvironment(env);
    }
    if (qEnvironmentVariable("BENCH_PROFILE") == QLatin1String("callgrind")) {
        // valgrind runs the program in its own process: the pid, SIGTERM and
        // /proc readings stay those of cmpp2sp (memory figures include valgrind's).
        const QString dir = qEnvironmentVariable("BENCH_PROFILE_DIR", QDir::tempPath());
        QDir().mkpath(dir);
        m_proc.start(QStringLiteral("valgrind"),
                     QStringList{QStringLiteral("--tool=callgrind"),
                                 QStringLiteral("--callgrind-out-file=%1/%2.callgrind")
                                     .arg(dir, QFileInfo(home).fileName()),
                                 exe}
                         + args);
    } else {
        m_proc.start(exe, args);
    }
    if (!m_proc.waitForStarted(5000)) {
        *error = QStringLiteral("cmpp2sp did not start: ") + m_proc.errorString();
        return false;
    }
    return true;
}

// Needs a running process, because strace attaches by pid. Callgrind is dealt with in start(),
// since it has to launch the program itself; that value and an unset one both return here without
// a profiler.
void SpProcess::profileIfAsked(const QString &name)
{
    const QString kind = qEnvironmentVariable("BENCH_PROFILE");
    const QString dir = qEnvironmentVariable("BENCH_PROFILE_DIR", QDir::tempPath());
    const QString pid = QString::number(m_proc.processId());
    QDir().mkpath(dir);
    if (kind == QLatin1String("perf"))
        m_profiler.start(QStringLiteral("perf"),
                         {QStringLiteral("record"), QStringLiteral("-q"), QStringLiteral("-e"),
                          QStringLiteral("cpu-clock"), QStringLiteral("-F"), QStringLiteral("2000"),
                          // The whole machine: "-p" misses the threads cmpp2sp starts after the
                          // attach (the recording pool). Read it with --pid or --sort pid,comm.
                          QStringLiteral("-g"), QStringLiteral("-a"), QStringLiteral("-o"),
                          dir + '/' + name + QStringLiteral(".perf.data")});
    else if (kind == QLatin1String("strace"))
        m_profiler.start(QStringLiteral("strace"),
                         {QStringLiteral("-f"), QStringLiteral("-c"), QStringLiteral("-w"),
                          QStringLiteral("-p"), pid, QStringLiteral("-o"),
                          dir + '/' + name + QStringLiteral(".strace")});
    else if (kind == QLatin1String("strace-threads"))
        // Every call with its thread id: counts per thread and per row
        // (bench/strace-threads.sh sums them up by thread name).
        m_profiler.start(QStringLiteral("strace"),
                         {QStringLiteral("-f"), QStringLiteral("-qq"), QStringLiteral("-p"), pid,
                          QStringLiteral("-o"), dir + '/' + name + QStringLiteral(".strace-threads")}),
        m_threadNamesPath = dir + '/' + name + QStringLiteral(".threads");
    else
        return;
    m_profiler.waitForStarted(5000);
    // The step never succeeds, so this is simply a wait of one second.
    pollUntil(1000, 1000, [] { return false; }); // let it attach
}

void SpProcess::stopProfiler()
{
    // stop() and killNow() call this every time, so having no profiler is the ordinary case.
    if (m_profiler.state() == QProcess::NotRunning)
        return;
    // Set only for strace-threads. The names go once the process ends, so this has to come before
    // cmpp2sp is stopped.
    if (!m_threadNamesPath.isEmpty()) {
        // "tid name" per line, read while the threads still run.
        QFile names(m_threadNamesPath);
        if (names.open(QIODevice::WriteOnly)) {
            const QString task = QStringLiteral("/proc/%1/task").arg(m_proc.processId());
            for (const QString &tid : QDir(task).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                QFile comm(task + '/' + tid + QStringLiteral("/comm"));
                if (comm.open(QIODevice::ReadOnly))
                    names.write(tid.toLatin1() + ' ' + comm.readAll().trimmed() + '\n');
            }
        }
    }
    ::kill(pid_t(m_profiler.processId()), SIGINT); // both write their report on SIGINT
    // Writing the report of a long recording can take a while, hence the full minute before the
    // kill.
    if (!m_profiler.waitForFinished(60000))
        m_profiler.kill();
}

void SpProcess::killNow()
{
    stopProfiler();
    if (m_proc.state() == QProcess::NotRunning)
        return;
    // SIGKILL gives the program no chance to shut down or drain its recorder, unlike stop().
    m_proc.kill();
    m_proc.waitForFinished(5000);
}

int SpProcess::stop(int timeoutMs)
{
    // The profiler ends first, so the shutdown stays out of its report and the thread names can
    // still be read.
    stopProfiler();
    // The program may have ended by itself; its own exit code is then passed on, or -1 after a
    // crash.
    if (m_proc.state() == QProcess::NotRunning)
        return m_proc.exitStatus() == QProcess::NormalExit ? m_proc.exitCode() : -1;
    m_proc.terminate(); // SIGTERM: Shut, drain the recorder, exit 0
    if (!m_proc.waitForFinished(timeoutMs)) {
        m_proc.kill();
        m_proc.waitForFinished(5000);
        // Having to be killed is reported as -1, so it cannot be mistaken for a clean exit with 0.
        return -1;
    }
    return m_proc.exitStatus() == QProcess::NormalExit ? m_proc.exitCode() : -1;
}

// --- /proc

ProcReading readProc(qint64 pid)
{
    // ok becomes true only when the CPU figures were read as well. If the process ends between the
    // two files, the memory figures may be filled in while ok stays false.
    ProcReading r;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return r;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // simplified() turns tabs and runs of blanks into single spaces, so the number is the
        // second word: "VmRSS:   10240 kB" gives 10240.
        const QList<QByteArray> w = line.simplified().split(' ');
        if (w.size() < 2)
            continue;
        if (w[0] == "VmRSS:")
            r.rssKb = w[1].toLongLong();
        else if (w[0] == "VmHWM:")
            r.peakRssKb = w[1].toLongLong();
        else if (w[0] == "Threads:")
            r.threads = w[1].toInt();
    }
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return r;
    r.ok = statCpuSeconds(stat.readAll(), &r.cpuSeconds);
    return r;
}

bool statCpuSeconds(const QByteArray &statLine, double *seconds)
{
    // The command name is in parentheses and may hold blanks: count fields after it.
    const qsizetype close = statLine.lastIndexOf(')');
    if (close < 0)
        return false;
    // Skipping the parenthesis and the blank makes the state, field 3, the first entry, so field k
    // sits at k - 3. The two times are in clock ticks: 250 and 50 at 100 ticks a second make 3 s.
    const QList<QByteArray> f = statLine.mid(close + 2).split(' ');
    // Fields 14 and 15 of the whole line (utime, stime) are 11 and 12 here.
    if (f.size() <= 12)
        return false;
    *seconds = (f[11].toLongLong() + f[12].toLongLong()) / double(::sysconf(_SC_CLK_TCK));
    return true;
}

void PeakWatch::sample(qint64 pid)
{
    const ProcReading r = readProc(pid);
    if (!r.ok)
        return;
    // The kernel keeps the memory peak itself, so one between two samples is still caught. It
    // keeps none for threads, so that peak is only as good as the sampling.
    peakRssKb = qMax(peakRssKb, qMax(r.rssKb, r.peakRssKb));
    peakThreads = qMax(peakThreads, r.threads);
}

} // namespace bench
