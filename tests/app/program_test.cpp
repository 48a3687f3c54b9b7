// The built program: command line, headless runs and signals.
#include <gtest/gtest.h>

#include <QDate>
#include <QDir>
#include <QProcess>
#include <QSignalSpy>
#include <QStringDecoder>
#include <QTest>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "tests/common/TempDir.h"
#include "tests/core/CoreFixture.h"
#include "tools/ismg-sim/IsmgGateway.h"

namespace {

// The path is fixed at build time, so the program must be built before these tests run.
const QString kBinary = QStringLiteral(CMPP2_BINARY_DIR "/app/cmpp2sp");

// An exit code of -1 means that the program did not end normally: it hung, crashed or was killed
// by a signal.
struct Outcome {
    int exitCode = -1;
    QString out, err;
};

// Runs the program to its own end and collects both output streams. After 30 seconds it is killed,
// and the result is returned with -1 and empty texts.
Outcome runToEnd(const QStringList &args, const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(kBinary, args);
    Outcome r;
    if (!p.waitForFinished(30000)) {
        p.kill();
        // The second wait lets the killed process be reaped before the QProcess goes out of scope.
        p.waitForFinished();
        return r;
    }
    // QProcess gives a meaningful exit code only after a normal exit; a crash is mapped to -1 so
    // that it can't pass for 0.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromLocal8Bit(p.readAllStandardError());
    return r;
}

// Collects a running program's stdout and waits for a line.
struct Headless {
    QProcess p;
    QString out;
    // The slot is connected before the start, but it runs only while Qt handles events or waits on
    // the process. The text in out therefore grows during waitFor and terminate, not in between.
    explicit Headless(const QStringList &args,
                      const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
    {
        p.setProcessEnvironment(env);
        QObject::connect(&p, &QProcess::readyReadStandardOutput,
                         [this] { out += QString::fromUtf8(p.readAllStandardOutput()); });
        p.start(kBinary, args);
    }
    // A failed ASSERT leaves the test early, so the program may still be running here and has to
    // be ended.
    ~Headless()
    {
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished();
        }
    }
    bool waitFor(const QString &text, int msecs = 15000)
    {
        // Searches everything printed since the start, so a line that came before the call is
        // found at once.
        return QTest::qWaitFor([&] { return out.contains(text); }, msecs);
    }
    // Sends the signal and returns the exit code, or -1 if the program takes over 20 seconds or
    // dies of the signal. A result of 0 thus shows that the program handled the signal itself.
    int terminate(int sig)
    {
        ::kill(pid_t(p.processId()), sig);
        if (!p.waitForFinished(20000))
            return -1;
        // Picks up what the slot has not yet read. After this call out holds the complete output.
        out += QString::fromUtf8(p.readAllStandardOutput());
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }
};

// A headless program whose standard output is a pipe of the smallest size
// that the test holds the read end of: it can read it, leave it full, or close it.
struct PipedHeadless {
    QProcess p;
    // -1 means that there is no read end: the pipe could not be made, or it has been closed. The
    // test checks this before it goes on.
    int readEnd = -1;
    QByteArray out;

    explicit PipedHeadless(const QString &home)
    {
        int fds[2];
        // Close-on-exec keeps the read end out of the started program. If the program held a copy,
        // closing ours would not break the pipe. The read end is also set non-blocking, so that
        // waitFor can empty the pipe without getting stuck.
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        ::fcntl(fds[0], F_SETPIPE_SZ, 4096);
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        readEnd = fds[0];
        const int writeEnd = fds[1];
        // Forwarding stops QProcess from making a pipe of its own and reading it, which would keep
        // the output flowing.
        p.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        // Runs in the child between fork and exec. The copy made by dup2 doesn't carry the
        // close-on-exec flag, so it survives as the program's standard output.
        p.setChildProcessModifier([writeEnd] { ::dup2(writeEnd, STDOUT_FILENO); });
        // Our copy of the write end is closed only after the start, since the child has to inherit
        // it first.
        p.start(kBinary, {QStringLiteral("--headless"), QStringLiteral("--home"), home});
        ::close(writeEnd);
    }
    ~PipedHeadless()
    {
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished();
        }
        closeReadEnd();
    }
    // Reads the pipe empty on each round until the text turns up or 15 seconds pass. An empty pipe
    // makes read return -1, which ends the inner loop and lets events run. Nothing else drains the
    // pipe, so it fills up between calls.
    bool waitFor(const QByteArray &text)
    {
        return QTest::qWaitFor([&] {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(readEnd, buf, sizeof buf)) > 0)
                out.append(buf, n);
            return out.contains(text);
        }, 15000);
    }
    // May be called twice, since the destructor calls it again. Resetting to -1 prevents a second
    // close from hitting a descriptor that has since been reused.
    void closeReadEnd()
    {
        if (readEnd >= 0)
            ::close(readEnd);
        readEnd = -1;
    }
};

QString dailyLog(const TestHome &home)
{
    const QDate today = QDate::currentDate();
    // Month and day are not padded: 5 January 2026 gives 202615.txt.
    QFile log(home.file(QStringLiteral("Log/%1%2%3.txt").arg(today.year()).arg(today.month()).arg(today.day())));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    // The file is GBK, so it is decoded before the tests compare it with their Unicode texts. A
    // log that can't be opened gives an empty text, which fails the contains checks.
    QStringDecoder gbk("GBK");
    return gbk(log.readAll());
}

} // namespace

TEST(Program, CommandLine)
{
    TestHome home;
    // A null text is not checked. Exit code 2 goes with each wrong command line, and the complaint
    // is expected on standard error.
    const struct { QStringList args; int code; const char *out; const char *err; } cases[] = {
        {{QStringLiteral("--version")}, 0, "cmpp2sp 2.0.0.6\n", nullptr},
        {{QStringLiteral("--help")}, 0, "--headless", nullptr},
        {{QStringLiteral("--bogus")}, 2, nullptr, "Unknown option 'bogus'"},
        {{QStringLiteral("extra")}, 2, nullptr, "unexpected argument 'extra'"},
        {{QStringLiteral("--home")}, 2, nullptr, "Missing value after '--home'"},
        {{QStringLiteral("--home"), home.file(QStringLiteral("missing"))}, 2, nullptr, "is not a directory"},
        {{QStringLiteral("--headless"), QStringLiteral("--exit-after"), QStringLiteral("soon")}, 2, nullptr,
         "--exit-after: 'soon'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.join(u' ').toStdString());
        const Outcome r = runToEnd(c.args);
        EXPECT_EQ(r.exitCode, c.code);
        // An expected text that ends in a newline is the whole output, as with the version line;
        // any other, such as "--headless" in the help, need only occur somewhere.
        if (c.out && QByteArray(c.out).endsWith('\n')) {
            EXPECT_EQ(r.out, QString::fromUtf8(c.out));
        } else if (c.out) {
            EXPECT_TRUE(r.out.contains(QString::fromUtf8(c.out))) << r.out.toStdString();
        }
        if (c.err) {
            EXPECT_TRUE(r.err.contains(QString::fromUtf8(c.err))) << r.err.toStdString();
        }
    }
}

// Headless: panels and log lines on stdout, the log file written, a failed
// Start tried again after CheckTime (never sooner than 1 s: CheckTime=200 waits
// 1 s), and SIGTERM ends it with exit code 0.
TEST(Program, HeadlessRetriesStartAndEndsOnSigterm)
{
    TestHome home;
    // The empty AdoConn makes each Start fail at the database. CanWriteLog=1 is needed for the
    // file check at the end.
    home.write(QStringLiteral("CMPP2.ini"),
               "[Option]\r\nAdoConn=\r\nCheckTime=200\r\nCanWriteLog=1\r\n");
    Headless h({QStringLiteral("--headless"), QStringLiteral("--home"), home.path()});
    // The third restart shows that the retry repeats itself and doesn't stop after one attempt.
    ASSERT_TRUE(h.waitFor(QStringLiteral("重新启动 (第 3 次).")));
    EXPECT_EQ(h.terminate(SIGTERM), 0);

    const QStringList lines = h.out.split(u'\n');
    // The opening panel lines must come first and in this order, before anything about the failed
    // Start.
    EXPECT_EQ(lines.mid(0, 5), (QStringList{
        QStringLiteral("[panel 0] 数据库： 未连接"), QStringLiteral("[panel 1] 网络：未连接"),
        QStringLiteral("[panel 2] 发送短信 0 条"), QStringLiteral("[panel 3] 收到短信 0 条"),
        QStringLiteral("[panel 4] 状态报告 0 条")}));
    EXPECT_TRUE(h.out.contains(QStringLiteral("[panel 0] 数据库：连接失败\n")));
    EXPECT_TRUE(h.out.contains(QStringLiteral("数据库连接失败.\n")));
    EXPECT_TRUE(h.out.contains(QStringLiteral("启动未成功, 1 秒后重试.\n")));
    for (const QString &l : lines) {
        // Log lines on standard output carry a prefix that the panel lines lack.
        if (l.contains(QStringLiteral("数据库连接失败."))) {
            EXPECT_TRUE(l.startsWith(QStringLiteral("CMPP20-> "))) << l.toStdString();
        }
    }

    // The same lines reach the daily file, in GBK with CR LF.
    const QDate today = QDate::currentDate();
    QFile log(home.file(QStringLiteral("Log/%1%2%3.txt").arg(today.year()).arg(today.month()).arg(today.day())));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray bytes = log.readAll();
    // Compared as raw bytes, since decoding first would hide a wrong encoding.
    EXPECT_TRUE(bytes.contains("\xca\xfd\xbe\xdd\xbf\xe2\xc1\xac\xbd\xd3\xca\xa7\xb0\xdc.\r\n")); // 数据库连接失败.
}

// A gateway that hangs up after reading the login: headless notices the
// failed Start and tries again.
TEST(Program, HeadlessRetriesWhenTheGatewayHangsUpOnTheLogin)
{
    TestHome home;
    coretest::RawPeer peer;
    peer.closeOnConnect = true;
    // The database setting works here, so the failure can only come from the gateway side.
    // CheckTime=300 is again raised to 1 second.
    home.write(QStringLiteral("CMPP2.ini"),
               QStringLiteral("[Option]\r\nAdoConn=sqlite:CMPP2.db\r\nIP=127.0.0.1\r\nPort=%1\r\n"
                              "CheckTime=300\r\nSPCorpID=901234\r\nPasswd=secret\r\n")
                       .arg(peer.port())
                       .toUtf8());
    Headless h({QStringLiteral("--headless"), QStringLiteral("--home"), home.path()});
    ASSERT_TRUE(h.waitFor(QStringLiteral("重新启动 (第 2 次).")));
    // Usually already in the collected text, in which case this returns at once.
    EXPECT_TRUE(h.waitFor(QStringLiteral("网关在登陆完成前断开了连接.")));
    EXPECT_TRUE(h.out.contains(QStringLiteral("启动未成功, 1 秒后重试.")));
    // Proves that the program did reach the peer, and that the failure was not a refused
    // connection.
    EXPECT_GE(peer.connections, 1);
    EXPECT_EQ(h.terminate(SIGTERM), 0);
}

// SIGINT ends it like SIGTERM; --exit-after ends it by itself.
TEST(Program, HeadlessEndsOnSigintAndAfterItsTime)
{
    TestHome home;
    {
        // The inner block ends the first program before the second one starts in the same
        // directory.
        Headless h({QStringLiteral("--headless"), QStringLiteral("--home"), home.path()});
        // The last opening panel line shows that the program is up; a signal sent earlier could
        // arrive before it is ready to handle it.
        ASSERT_TRUE(h.waitFor(QStringLiteral("[panel 4] 状态报告 0 条")));
        EXPECT_EQ(h.terminate(SIGINT), 0);
    }
    // The time is in seconds and may be a fraction.
    const Outcome r = runToEnd({QStringLiteral("--headless"), QStringLiteral("--home"), home.path(),
                            QStringLiteral("--exit-after"), QStringLiteral("0.3")});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.out.startsWith(QStringLiteral("[panel 0] 数据库： 未连接\n")));
}

// Without a display and without --headless the program says so and runs headless.
TEST(Program, NoDisplayFallsBackToHeadless)
{
    TestHome home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // All three have to go: the first two name an X11 or Wayland display, and QT_QPA_PLATFORM
    // could choose a platform such as offscreen that needs no display.
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    const Outcome r = runToEnd({QStringLiteral("--home"), home.path(), QStringLiteral("--exit-after"),
                            QStringLiteral("0.2")}, env);
    EXPECT_EQ(r.exitCode, 0);
    // The notice goes to standard error, so standard output keeps to panel and log lines.
    EXPECT_TRUE(r.err.contains(QStringLiteral("running headless"))) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("[panel 1] 网络：未连接\n")));
}

// --check: the problems on standard output, exit 1; a clean directory, exit 0.
// A run that quotes a value never shows the password.
TEST(Program, CheckReportsProblemsAndExitCode)
{
    TestHome home;
    // DelayTime holds the same text as Passwd on purpose: the message about it would quote the
    // password, so it has to print *** instead. The port is no secret and is shown as written.
    home.write(QStringLiteral("CMPP2.ini"),
               "[Option]\r\nSPCorpID=901234\r\nPasswd=Zq9secret\r\nPort=99999\r\n"
               "DelayTime=Zq9secret\r\nAdoConn=sqlite:CMPP2.db\r\n");
    Outcome r = runToEnd({QStringLiteral("--check"), QStringLiteral("--home"), home.path()});
    EXPECT_EQ(r.exitCode, 1);
    // Compared as a whole, so an extra line or another order fails as well.
    EXPECT_EQ(r.out, QStringLiteral("CMPP2.ini: DelayTime=*** is not an integer; the default 20 is used\n"
                                    "CMPP2.ini: Port=99999 is outside 1-65535\n"
                                    "note: %1/CMPP2.db does not exist yet; the first Start creates it\n")
                         .arg(home.path()));
    // The check only looks; the database it mentions must not come into being through it.
    EXPECT_FALSE(QFile::exists(home.file(QStringLiteral("CMPP2.db"))));

    home.write(QStringLiteral("CMPP2.ini"),
               "[Option]\r\nSPCorpID=901234\r\nPasswd=Zq9secret\r\nAdoConn=sqlite:CMPP2.db\r\n");
    r = runToEnd({QStringLiteral("--check"), QStringLiteral("--home"), home.path()});
    EXPECT_EQ(r.exitCode, 0);
    // Only the end is compared, because the note about the database that does not exist yet may
    // come before it.
    EXPECT_TRUE(r.out.endsWith(QStringLiteral("no problems found\n"))) << r.out.toStdString();

    // Exit code 2 keeps a wrong command line apart from 1, which reports problems in the settings.
    r = runToEnd({QStringLiteral("--check"), QStringLiteral("--home"), home.path() + QStringLiteral("/nothere")});
    EXPECT_EQ(r.exitCode, 2); // --home must name a directory
}

// Headless with standard output closed by its reader (`cmpp2sp --headless |
// head -3`) or full because nobody reads it: the program goes on answering
// the gateway, and SIGTERM still performs the graceful Shut and exits 0.
TEST(Program, HeadlessOutlivesAClosedOrFullStdout)
{
    for (const bool closeIt : {true, false}) {
        SCOPED_TRACE(closeIt ? "stdout closed" : "stdout full");
        // Each round gets its own directory and gateway, so the log and the counts start from
        // nothing.
        TestHome home;
        ismg::IsmgGateway sim;
        ASSERT_TRUE(sim.listen());
        home.write(QStringLiteral("CMPP2.ini"),
                   QStringLiteral("[Option]\r\nIP=127.0.0.1\r\nPort=%1\r\nDelayTime=0\r\nLoopTime=50\r\n"
                                  "CheckTime=500\r\nSPCorpID=901234\r\nPasswd=secret\r\n"
                                  "AdoConn=sqlite:CMPP2.db\r\nCanWriteLog=1\r\n")
                       .arg(sim.port())
                       .toUtf8());
        home.write(QStringLiteral("BadWord.DB"), QByteArray());
        PipedHeadless h(home.path());
        ASSERT_GE(h.readEnd, 0);
        // Needs the read end, so it comes before the close below. In the other round the test
        // simply stops reading from here on, and the pipe fills.
        ASSERT_TRUE(h.waitFor("[panel 4]")) << h.out.constData();
        if (closeIt)
            h.closeReadEnd();
        // Waits on the gateway and not through h.waitFor, which would drain the pipe and undo the
        // full state.
        ASSERT_TRUE(QTest::qWaitFor([&] { return sim.hasLoggedInClient(); }, 15000));

        // Each inbound message makes lines, far more than the pipe holds;
        // every one is still answered.
        QSignalSpy answered(&sim, &ismg::IsmgGateway::deliverRespChecked);
        // Even at five bytes a message this makes 5000 bytes, more than the 4096 the pipe was
        // asked to hold.
        const int messages = 1000;
        sim.sendMo(messages, 0, ismg::MoCoding::Ascii, QStringLiteral("hello"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return answered.size() >= messages; }, 30000))
            << answered.size() << " answered";
        // A write to a closed pipe raises SIGPIPE, whose default action ends a process, so still
        // running is a result in itself.
        EXPECT_EQ(h.p.state(), QProcess::Running);
        if (!closeIt) {
            // Read again: the lines that did not fit are counted, then it goes on.
            EXPECT_TRUE(h.waitFor(" lines not shown: standard output was full]\n")) << h.out.right(500).constData();
        }

        // A spy records only what is emitted after it was made, so it has to exist before the
        // signal is sent.
        QSignalSpy terminated(&sim, &ismg::IsmgGateway::terminateReceived);
        ::kill(pid_t(h.p.processId()), SIGTERM);
        // The simulated gateway needs this thread's event loop to answer the disconnect. qWaitFor
        // keeps that loop turning, while a blocking waitForFinished would hold up the very answer
        // the program waits for.
        ASSERT_TRUE(QTest::qWaitFor([&] { return h.p.state() == QProcess::NotRunning; }, 20000));
        EXPECT_EQ(h.p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(h.p.exitCode(), 0);
        EXPECT_EQ(terminated.size(), 1);
        // Standard output is closed or was full, so the farewell lines are looked up in the log
        // file.
        const QString log = dailyLog(home);
        EXPECT_TRUE(log.contains(QStringLiteral("正在退出网关,请稍候...\r\n"))) << log.right(2000).toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral("网关回应:已断开连接.\r\n"))) << log.right(2000).toStdString();
    }
}
