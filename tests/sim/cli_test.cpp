// The ismg-sim program: its event lines, stdin commands and exit.
#include <QProcess>
#include <QRegularExpression>
#include <csignal>

#include "SimClient.h"

namespace {

// Runs the program under test as a child process and reads its standard output line by line.
// waitFor() hands out the matching line and keeps the ones it passed over in `lines`, where has()
// can still find them. It never looks back into `lines` itself, so calls to waitFor() must follow
// the order in which the program prints.
class SimProgram {
public:
    QProcess proc;
    QList<QByteArray> lines;

    // Waits for a line starting with `prefix` and returns it ("" on timeout).
    QByteArray waitFor(const QByteArray &prefix, int timeoutMs = 10000)
    {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            while (proc.canReadLine()) {
                lines << proc.readLine().trimmed();
                if (lines.last().startsWith(prefix))
                    return lines.takeLast();
            }
            // Checked only after the lines at hand are drained, so the last output of a program
            // that has already exited is still found. Timeout and exit both give the same empty
            // array.
            if (deadline.hasExpired() || proc.state() == QProcess::NotRunning)
                return {};
            QSignalSpy more(&proc, &QProcess::readyReadStandardOutput);
            more.wait(int(qMax<qint64>(1, deadline.remainingTime())));
        }
    }
    bool has(const QByteArray &line) const { return lines.contains(line); }
    bool finished()
    {
        // The state is asked first because waitForFinished() returns false for a process that has
        // already ended.
        return proc.state() == QProcess::NotRunning || proc.waitForFinished(10000);
    }
};

const QString kProgram = QStringLiteral(CMPP2_BINARY_DIR "/tools/ismg-sim");

TEST(SimCli, PrintsEventsTakesCommandsAndExitsOnSigterm)
{
    SimProgram sim;
    sim.proc.start(kProgram, {"--port", "0", "--sp-id", "901234", "--secret", "secret",
                              "--mo-count", "1", "--mo-coding", "ascii", "--mo-text", "Hi"});
    // With --port 0 the system picks a free port, so the LISTEN line is the only place to learn
    // which one to connect to.
    const QByteArray listen = sim.waitFor("LISTEN");
    const auto m = QRegularExpression("^LISTEN 127\\.0\\.0\\.1 (\\d+)$").match(QString(listen));
    ASSERT_TRUE(m.hasMatch()) << listen.constData();

    SimClient client;
    ASSERT_TRUE(client.connectTo(quint16(m.captured(1).toUInt())));
    ASSERT_TRUE(client.login());
    EXPECT_EQ(sim.waitFor("LOGIN"), "LOGIN ok id=1 sp=901234 status=0");
    // CONNECT was printed before LOGIN, so the wait above has read past it and left it in `lines`.
    EXPECT_TRUE(sim.has("CONNECT id=1"));

    const QByteArray mo = client.next(); // queued at start, sent after the login
    // Header 12, fixed DELIVER fields 65, content 2 and Reserve 8 make 87 bytes.
    ASSERT_EQ(mo.size(), 12 + 65 + 2 + 8);
    EXPECT_EQ(mo.mid(12 + 65, 2), "Hi");
    EXPECT_TRUE(sim.waitFor("MO sent seq=").endsWith("fmt=0 len=2"));

    client.send(oneSubmit(17));
    // The space in the prefix keeps it from matching a SUBMIT_RESP line.
    EXPECT_EQ(sim.waitFor("SUBMIT "),
              "SUBMIT seq=17 dest=13912345678 fmt=15 len=4 udhi=0 reg=1 pk=1/1 result=0 id=1");
    EXPECT_TRUE(sim.waitFor("SUBMIT_RESP ").startsWith("SUBMIT_RESP seq=17 result=0 msgid="));

    // Three commands arrive in one write. The answer to `stats` shows that the two bad ones before
    // it did not stop the program.
    sim.proc.write("bogus\nset flow-limit x\nstats\n");
    EXPECT_EQ(sim.waitFor("ERROR unknown"), "ERROR unknown command: bogus");
    EXPECT_EQ(sim.waitFor("ERROR bad"), "ERROR bad setting: set flow-limit x");
    EXPECT_TRUE(sim.waitFor("STATS ").contains("\"submits\":1"));

    ::kill(pid_t(sim.proc.processId()), SIGTERM);
    EXPECT_TRUE(sim.waitFor("STATS ").contains("\"logins_ok\":1"));
    ASSERT_TRUE(sim.finished());
    // A process killed by an unhandled SIGTERM would report CrashExit, so NormalExit shows that
    // the signal led to an orderly end, after a last STATS line.
    EXPECT_EQ(sim.proc.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(sim.proc.exitCode(), 0);
}

TEST(SimCli, QuitCommandHelpAndBadOptions)
{
    SimProgram sim;
    sim.proc.start(kProgram, {"--port", "0", "--quiet"});
    // --quiet still leaves the LISTEN and STATS lines, which this test waits for.
    ASSERT_FALSE(sim.waitFor("LISTEN").isEmpty());
    sim.proc.write("quit\n");
    EXPECT_FALSE(sim.waitFor("STATS ").isEmpty());
    ASSERT_TRUE(sim.finished());
    EXPECT_EQ(sim.proc.exitCode(), 0);

    QProcess help;
    help.start(kProgram, {"--help"});
    ASSERT_TRUE(help.waitForFinished(10000));
    EXPECT_EQ(help.exitCode(), 0);
    EXPECT_TRUE(help.readAllStandardOutput().contains("--result-every <N:R>"));

    QProcess bad;
    // The option wants N:R, so a lone 3 is refused with exit code 2.
    bad.start(kProgram, {"--result-every", "3"});
    ASSERT_TRUE(bad.waitForFinished(10000));
    EXPECT_EQ(bad.exitCode(), 2);
    EXPECT_TRUE(bad.readAllStandardError().contains("bad --result-every: 3"));
}

// --version picks the protocol: a 2.0 login to the program started for 3.0
// is refused with Status 4, and a version it does not speak is a bad option.
TEST(SimCli, VersionOption)
{
    SimProgram sim;
    sim.proc.start(kProgram, {"--port", "0", "--version", "3.0"});
    const auto m = QRegularExpression("^LISTEN 127\\.0\\.0\\.1 (\\d+)$").match(QString(sim.waitFor("LISTEN")));
    ASSERT_TRUE(m.hasMatch());
    SimClient client;
    ASSERT_TRUE(client.connectTo(quint16(m.captured(1).toUInt())));
    // Sent by hand because login() accepts only the 30-byte answer with a one-byte Status of 0.
    client.send(goodConnect());
    const QByteArray answer = client.next();
    ASSERT_EQ(answer.size(), 33); // the 3.0 CONNECT_RESP, Status in 4 bytes
    EXPECT_EQ(hexOf(answer.mid(12, 4)), hexOf(hex("00 00 00 04")));
    EXPECT_EQ(sim.waitFor("LOGIN"), "LOGIN refused id=1 sp=901234 status=4");
    sim.proc.write("quit\n");
    ASSERT_TRUE(sim.finished());

    QProcess bad;
    bad.start(kProgram, {"--version", "2.5"});
    ASSERT_TRUE(bad.waitForFinished(10000));
    EXPECT_EQ(bad.exitCode(), 2);
    EXPECT_TRUE(bad.readAllStandardError().contains("bad --version: 2.5"));
}

} // namespace
