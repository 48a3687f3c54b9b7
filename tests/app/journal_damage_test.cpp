// A damaged journal (Spool.db): the built program names it in one line and
// does not start over it, --check reports it, /healthz answers 503 with the
// reason, and the file is left exactly as it was (its records may be the
// only copy).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTcpServer>
#include <csignal>

#include "store/Journal.h"
#include "tests/app/HttpGet.h"
#include "tests/core/MsgFixture.h"

namespace {

const QString kBinary = QStringLiteral(CMPP2_BINARY_DIR "/app/cmpp2sp");

using apptest::Reply;
using apptest::freePort;
using apptest::get;

// A sound journal with some records in it, closed (its log folded in).
void writeJournal(const QString &path)
{
    // The connection closes when j goes out of scope, so the damage is later done to a file that
    // no one in this process holds open.
    QString error;
    auto j = store::Journal::open(path, store::Journal::Role::Writer, &error);
    ASSERT_TRUE(j) << error.toStdString();
    ASSERT_TRUE(j->begin(&error)) << error.toStdString();
    // The records alone come to 60,000 bytes, enough that halving the file takes away stored data
    // and not just a few spare bytes.
    for (int i = 0; i < 60; ++i) {
        qint64 id = 0;
        ASSERT_TRUE(j->append(1, QByteArray(1000, char('a' + i % 26)), &id, &error)) << error.toStdString();
    }
    ASSERT_TRUE(j->commit(&error)) << error.toStdString();
}

// The marker text tells a path that cannot be read from an empty file. In the directory case both
// readings give the marker, so they match as long as the path has not become a readable file.
QByteArray contentOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<not a readable file>");
}

} // namespace

TEST(JournalDamage, DamagedJournalIsNamedRefusedAndReportedUnhealthy)
{
    // Each apply gets the path of the closed journal and changes it in place. The lambdas return
    // void because the ASSERT macros need that.
    struct Damage {
        const char *name;
        std::function<void(const QString &path)> apply;
    };
    const Damage damages[] = {
        {"truncated", [](const QString &path) {
             QFile f(path);
             ASSERT_TRUE(f.resize(f.size() / 2));
         }},
        {"overwritten header", [](const QString &path) {
             QFile f(path);
             // ReadWrite keeps the rest of the file, where WriteOnly alone would empty it; only
             // the first 100 bytes, SQLite's file header, are replaced.
             ASSERT_TRUE(f.open(QIODevice::ReadWrite));
             f.write(QByteArray(100, 'X'));
         }},
        {"random bytes", [](const QString &path) {
             QByteArray bytes(64 * 1024, '\0');
             for (char &c : bytes)
                 c = char(QRandomGenerator::global()->bounded(256));
             QFile f(path);
             ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
             f.write(bytes);
         }},
        {"a directory", [](const QString &path) {
             // mkdir fails where a file of that name exists, so the journal has to go first.
             ASSERT_TRUE(QFile::remove(path));
             ASSERT_TRUE(QDir().mkdir(path));
         }},
    };
    for (const Damage &damage : damages) {
        SCOPED_TRACE(damage.name);
        // Every kind of damage gets its own home, gateway and port, so nothing carries over from
        // the case before.
        coretest::CoreHome home;
        ismg::IsmgGateway sim;
        ASSERT_TRUE(sim.listen());
        const quint16 metricsPort = freePort();
        // The port is chosen beforehand because the program reads it from this file. With
        // CheckTime=60000 a repeated Start would come about a minute later, well after the single
        // line is counted below.
        home.write(QStringLiteral("CMPP2.ini"),
                   QStringLiteral("[Option]\r\nIP=127.0.0.1\r\nPort=%1\r\nCheckTime=60000\r\nSPCorpID=901234\r\n"
                                  "Passwd=secret\r\nAdoConn=sqlite:CMPP2.db\r\nMetricsPort=%2\r\n")
                       .arg(sim.port())
                       .arg(metricsPort)
                       .toUtf8());
        home.write(QStringLiteral("BadWord.DB"), QByteArray());
        { msgtest::StoreView db(home.path()); } // the store itself is sound
        const QString journal = home.file(QStringLiteral("Spool.db"));
        writeJournal(journal);
        damage.apply(journal);
        // Read after the damage, since it is the damaged content that must survive both runs of
        // the program.
        const QByteArray before = contentOf(journal);

        // --check: a problem, exit 1.
        QProcess check;
        check.start(kBinary, {QStringLiteral("--check"), QStringLiteral("--home"), home.path()});
        ASSERT_TRUE(check.waitForFinished(30000));
        const QString report = QString::fromUtf8(check.readAllStandardOutput());
        EXPECT_EQ(check.exitCode(), 1) << report.toStdString();
        EXPECT_TRUE(report.contains(QStringLiteral("cannot use %1: ").arg(journal))
                    && report.contains(QStringLiteral("Start refuses it: save a copy, then recover its records "
                                                      "(sqlite3 Spool.db .recover) or move it aside")))
                << report.toStdString();

        // A run: the line, no login, and /healthz says why.
        QProcess run;
        // Output may arrive in pieces, so it is gathered here and searched as a whole; the waits
        // below run the event loop that delivers it.
        QString out;
        QObject::connect(&run, &QProcess::readyReadStandardOutput,
                         [&] { out += QString::fromUtf8(run.readAllStandardOutput()); });
        run.start(kBinary, {QStringLiteral("--headless"), QStringLiteral("--home"), home.path()});
        // The text stops after "cannot " because the reason that follows depends on the damage;
        // the end of the message is checked separately.
        const QString line = QStringLiteral("本地记录文件Spool.db无法使用(cannot ");
        ASSERT_TRUE(QTest::qWaitFor([&] { return out.contains(line); }, 15000)) << out.toStdString();
        EXPECT_TRUE(out.contains(QStringLiteral(
                "),本程序未启动. 其中的记录可能是唯一的副本: 请先备份该文件, 再用 sqlite3 Spool.db \".recover\" "
                "取回记录或将其移走, 然后重新启动.")))
                << out.toStdString();
        Reply health;
        // Asked repeatedly, since a request that finds no listener yet ends with status 0. The
        // last reply is kept outside the lambda so that a failure can print it.
        EXPECT_TRUE(QTest::qWaitFor([&] {
            health = get(metricsPort, QStringLiteral("/healthz"));
            return health.status == 503 && health.body.startsWith("journal Spool.db cannot be used: cannot ");
        }, 10000)) << health.status << " " << health.body.constData();
        // Checked only once the refusal has been printed and /healthz has given the reason, so a
        // Start has already been tried.
        EXPECT_EQ(sim.loggedInCount(), 0);
        EXPECT_EQ(out.count(line), 1); // one line per Start, not one per message
        ::kill(pid_t(run.processId()), SIGTERM);
        // Waiting for the exit before the last comparison means that anything written while
        // shutting down would show up too.
        ASSERT_TRUE(run.waitForFinished(20000));
        EXPECT_EQ(run.exitCode(), 0);
        EXPECT_EQ(contentOf(journal), before); // neither deleted nor rewritten
    }
}
