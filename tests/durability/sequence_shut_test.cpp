// Sequence_Ids across runs, and Shut against a store held locked by another
// process, with the built program against the in-process simulator.
#include <QElapsedTimer>
#include <QProcess>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>
#include <csignal>
#include <gtest/gtest.h>

#include "store/Database.h"
#include "tests/common/TempDir.h"
#include "tests/durability/ProgramHome.h"
#include "tests/durability/SqliteStore.h"
#include "tools/ismg-sim/GatewayPackets.h"
#include "tools/ismg-sim/IsmgGateway.h"

namespace {

using durability::Program;

// The program as a process, its output collected as it comes.
struct ProgramRun {
    QProcess process;
    QString out;
    explicit ProgramRun(const QString &home)
    {
        process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&process, &QProcess::readyReadStandardOutput,
                         [this] { out += QString::fromUtf8(process.readAllStandardOutput()); });
        process.start(Program, {QStringLiteral("--headless"), QStringLiteral("--home"), home});
    }
    ~ProgramRun()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    bool waitFor(const QString &text, int msecs = 20000)
    {
        return QTest::qWaitFor([&] { return out.contains(text); }, msecs);
    }
};

// The test's own connection to the store, which can queue rows.
struct Store : durability::SqliteStore {
    using SqliteStore::SqliteStore;
    void queue(int rows) const
    {
        for (int i = 0; i < rows; ++i)
            exec(QStringLiteral("INSERT INTO CMPP2_SendQueue (Dest_terminal_Id, Fee_terminal_Id, Msg_Content, "
                                "Msg_Fmt, Service_Id, Src_Id) VALUES (?, ?, ?, 15, 'TEST', '10658000')"),
                 {QStringLiteral("1370000000%1").arg(i), QStringLiteral("1370000000%1").arg(i),
                  QStringLiteral("row %1").arg(i)});
    }
};

bool createStore(const TestHome &home)
{
    QString error;
    const bool ok = bool(store::Connection::open(
            store::parseConnectionString(QStringLiteral("sqlite:CMPP2.db"), home.path()), &error));
    EXPECT_TRUE(ok) << error.toStdString();
    return ok;
}

} // namespace

// Rows left unanswered by a run killed with -9 keep their Sequence_Ids. The
// next run numbers above them, so a SUBMIT_RESP that the gateway sends for
// one of those numbers before any SUBMIT of the new run names no request of
// this run: it is dropped, the old row gets no Msg_Id the gateway never gave
// it, and the resend rule sends the row again later.
TEST(Durability, StrayAnswerToAnEarlierRunsSequenceIdLeavesTheRowToTheResendRule)
{
    TestHome home;
    ismg::IsmgConfig config;
    config.sendReports = false;
    config.noSubmitResp = true;
    ismg::IsmgGateway gateway(config);
    ASSERT_TRUE(gateway.listen(0));
    durability::writeIni(home, gateway.port(), "LoopTime=100\r\nDelayTime=-1\r\n");
    ASSERT_TRUE(createStore(home));
    Store db(home.file(QStringLiteral("CMPP2.db")), QStringLiteral("stray-store"));
    db.queue(3);

    QSet<quint32> firstRun;
    {
        ProgramRun first(home.path());
        ASSERT_TRUE(QTest::qWaitFor([&] { return gateway.submits().size() == 3; }, 20000)) << first.out.toStdString();
        // Marked in the store: the next run sees them as sent and unanswered.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            return db.count(QStringLiteral("SELECT COUNT(*) FROM CMPP2_Submit")) == 3;
        }, 20000)) << first.out.toStdString();
        first.process.kill();
        ASSERT_TRUE(first.process.waitForFinished(5000));
    }
    quint32 highest = 0;
    for (const ismg::SubmitRecord &r : gateway.submits()) {
        firstRun.insert(r.sequenceId);
        highest = qMax(highest, r.sequenceId);
    }
    const quint32 stray = gateway.submits().at(1).sequenceId;
    gateway.clearSubmits();

    ProgramRun second(home.path());
    // Logged in (the gateway may not have seen the killed run's connection go yet).
    ASSERT_TRUE(second.waitFor(QStringLiteral("继续登陆."))) << second.out.toStdString();
    const QByteArray fakeMsgId = QByteArray::fromHex("0102030405060708");
    gateway.sendRaw(ismg::buildSubmitResp(stray, fakeMsgId, 0));
    ASSERT_TRUE(second.waitFor(QStringLiteral("网关应答(Sequence_Id=%1,Result=0)不对应任何待应答的提交").arg(stray)))
            << second.out.toStdString();
    QTest::qWait(500); // time for a wrong record to land, were one made
    EXPECT_FALSE(second.out.contains(QStringLiteral("Submit OK"))) << second.out.toStdString();
    EXPECT_EQ(db.count(QStringLiteral("SELECT COUNT(*) FROM CMPP2_Submit WHERE Msg_Id IS NOT NULL")), 0);

    // The resend rule's minute passes; the gateway answers now.
    config.noSubmitResp = false;
    gateway.setConfig(config);
    db.exec(QStringLiteral("UPDATE CMPP2_Clock SET ShiftSeconds = 120"));
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return db.count(QStringLiteral("SELECT COUNT(*) FROM CMPP2_Submit WHERE Msg_Id IS NOT NULL")) == 3;
    }, 30000)) << second.out.toStdString();
    ASSERT_EQ(gateway.submits().size(), 3);
    for (const ismg::SubmitRecord &r : gateway.submits())
        EXPECT_GT(r.sequenceId, highest) << "a Sequence_Id of the killed run came back";
    // Each row now carries the Sequence_Id it was sent again under.
    EXPECT_EQ(db.count(QStringLiteral("SELECT COUNT(*) FROM CMPP2_Submit WHERE MT_SequenceID > %1").arg(highest)), 3);
    EXPECT_EQ(db.count(QStringLiteral("SELECT COUNT(*) FROM CMPP2_Submit WHERE Msg_Id = 578437695752307201")), 0);

    ::kill(pid_t(second.process.processId()), SIGTERM);
    ASSERT_TRUE(second.process.waitForFinished(15000));
    EXPECT_EQ(second.process.exitCode(), 0);
}

// SIGTERM while another process holds the store locked, with inbound
// messages journalled and not yet recorded: the program does not wait for
// the lock past its bound, says what it left, and exits 0; the next run,
// with the lock gone, records everything.
TEST(Durability, ShutWithTheStoreLockedEndsWithinItsBoundAndLeavesTheRestToTheNextRun)
{
    TestHome home;
    ismg::IsmgConfig config;
    config.sendReports = false;
    ismg::IsmgGateway gateway(config);
    ASSERT_TRUE(gateway.listen(0));
    durability::writeIni(home, gateway.port(), "LoopTime=100\r\n");
    ASSERT_TRUE(createStore(home));
    int acknowledged = 0;
    QObject::connect(&gateway, &ismg::IsmgGateway::deliverRespChecked,
                     [&](quint32, int result, bool ok, const QString &, qint64) { acknowledged += ok && result == 0; });
    constexpr int kMessages = 30;

    {
        ProgramRun first(home.path());
        ASSERT_TRUE(first.waitFor(QStringLiteral("继续登陆."))) << first.out.toStdString();
        Store lock(home.file(QStringLiteral("CMPP2.db")), QStringLiteral("store-lock"));
        lock.exec(QStringLiteral("BEGIN EXCLUSIVE"));
        gateway.sendMo(kMessages, 0, ismg::MoCoding::Ascii, QStringLiteral("locked out"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return acknowledged == kMessages; }, 20000)) << first.out.toStdString();
        QTest::qWait(1000); // the recorder is inside the store's busy wait by now

        QElapsedTimer shut;
        shut.start();
        ::kill(pid_t(first.process.processId()), SIGTERM);
        ASSERT_TRUE(first.process.waitForFinished(25000)) << "still running 25 s after SIGTERM";
        EXPECT_LT(shut.elapsed(), 15000);
        EXPECT_EQ(first.process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(first.process.exitCode(), 0);
        first.out += QString::fromUtf8(first.process.readAllStandardOutput());
        EXPECT_TRUE(first.out.contains(QStringLiteral("条记录未写入数据库,下次启动时补写."))) << first.out.toStdString();
        lock.exec(QStringLiteral("ROLLBACK"));
    }
    EXPECT_EQ(Store(home.file(QStringLiteral("CMPP2.db")), QStringLiteral("count-1"))
                      .count(QStringLiteral("SELECT COUNT(*) FROM CMPP2_Deliver")),
              0);

    ProgramRun second(home.path());
    Store db(home.file(QStringLiteral("CMPP2.db")), QStringLiteral("count-2"));
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return db.count(QStringLiteral("SELECT COUNT(*) FROM CMPP2_Deliver")) == kMessages;
    }, 30000)) << second.out.toStdString();
    ::kill(pid_t(second.process.processId()), SIGTERM);
    ASSERT_TRUE(second.process.waitForFinished(15000));
    EXPECT_EQ(second.process.exitCode(), 0);
}
