// The processes of a benchmark run: the gateway simulator and cmpp2sp, each a
// child process writing its lines to a file, and readings of a process from
// /proc. The harness is a plain sequential program: it waits by polling files
// and /proc, which is what it measures anyway.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <functional>

namespace bench {

// Credentials the simulator checks and cmpp2sp logs in with.
inline constexpr char kSpId[] = "901234";
inline constexpr char kSecret[] = "bench-secret";

// The lines of a file that another process appends to, read as they come.
class LineTail {
public:
    void setPath(const QString &path);
    // Complete lines appended since the last read.
    QList<QByteArray> newLines();
    // The first new line starting with `prefix` (earlier ones are skipped);
    // empty when none came within timeoutMs.
    QByteArray waitFor(const QByteArray &prefix, int timeoutMs);

private:
    QString m_path;
    qint64 m_offset = 0;
    QByteArray m_partial;
};

// ismg-sim on a free loopback port, commands on its stdin, lines in a file.
class Simulator {
public:
    ~Simulator();
    bool start(const QString &exe, const QStringList &options, const QString &logPath,
               QString *error);
    quint16 port() const { return m_port; }
    void command(const QByteArray &line);
    QByteArray waitFor(const QByteArray &prefix, int timeoutMs)
    {
        return m_tail.waitFor(prefix, timeoutMs);
    }
    LineTail &tail() { return m_tail; }
    // "stats": the STATS object; empty on timeout.
    QJsonObject stats(int timeoutMs = 5000);
    // "quit": the exit code (-1 when it had to be killed or crashed).
    int quit();

private:
    QProcess m_proc;
    LineTail m_tail;
    quint16 m_port = 0;
};

// Settings of a cmpp2sp home: CMPP2.ini and an empty BadWord.DB.
struct SpSettings {
    quint16 port = 0;
    QString adoConn;
    int loopTime = 100;
    int delayTime = -1;
    int checkTime = 60000;
    int recordThreads = 4;
    int window = 16;  // unanswered SUBMITs
    int maxRate = 0;  // SUBMITs per second, 0: no limit
    QString instanceId; // empty: the default (the BaseFetchFlag text)
    int connections = 1; // links to the gateway
    QString version = QStringLiteral("2.0"); // CMPP version spoken
    QString extraIni; // lines appended to CMPP2.ini
};
// Defaults with LoopTime left to the scenario's option (startPair fills it in).
inline SpSettings scenarioSpSettings()
{
    SpSettings s;
    s.loopTime = -1;
    return s;
}
bool writeHome(const QString &home, const SpSettings &s, QString *error);

// cmpp2sp --headless in its home, standard output to home/cmpp2sp.out.
class SpProcess {
public:
    ~SpProcess();
    bool start(const QString &exe, const QString &home, QString *error);
    // Set before start(): cmpp2sp runs with its window on this X display
    // (--start instead of --headless).
    void setDisplay(const QString &display) { m_display = display; }
    qint64 pid() const { return m_proc.processId(); }
    bool running() const { return m_proc.state() != QProcess::NotRunning; }
    // SIGTERM (Shut, then exit): the exit code, -1 when it crashed or had to be killed.
    int stop(int timeoutMs = 30000);
    // SIGKILL, as a crash or an operator's kill -9 would end it.
    void killNow();
    LineTail &output() { return m_tail; }
    // BENCH_PROFILE=callgrind runs cmpp2sp under valgrind from the start.
    // With BENCH_PROFILE=perf or strace in the environment: attaches
    // `perf record -e cpu-clock -g` or `strace -f -c -w` to the process, output
    // to $BENCH_PROFILE_DIR/<name>.perf.data or .strace; detached by stop().
    void profileIfAsked(const QString &name);

private:
    QProcess m_proc;
    QProcess m_profiler;
    QString m_threadNamesPath; // strace-threads: where the thread ids' names go
    QString m_display;
    LineTail m_tail;
    void stopProfiler();
};

struct ProcReading {
    bool ok = false;
    qint64 rssKb = 0;
    qint64 peakRssKb = 0; // VmHWM: the kernel's own high-water mark
    int threads = 0;
    double cpuSeconds = 0; // user + system
};
ProcReading readProc(qint64 pid);
// User + system CPU seconds of a /proc stat line (a process's or a thread's);
// false when the line cannot be read.
bool statCpuSeconds(const QByteArray &statLine, double *seconds);

// Highest resident memory and thread count seen while sampling.
struct PeakWatch {
    qint64 peakRssKb = 0;
    int peakThreads = 0;
    void sample(qint64 pid);
};

// Calls `step` every periodMs until it returns true or timeoutMs passed;
// `sample` runs every 50 ms meanwhile. True when `step` succeeded.
bool pollUntil(int timeoutMs, int periodMs, const std::function<bool()> &step,
               const std::function<void()> &sample = {});

double secondsSince(qint64 startNs);
qint64 nowNs();

} // namespace bench
