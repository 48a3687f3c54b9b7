// kill -9 after SUBMITs went out whose marks could not reach the database
// yet: at the next start the marks come from the journal, the answers land on
// their rows, and no row goes to the gateway a second time.
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>
#include <gtest/gtest.h>

#include "store/Database.h"
#include "tests/common/TempDir.h"
#include "tests/durability/ProgramHome.h"
#include "tests/durability/SqliteStore.h"
#include "tools/ismg-sim/IsmgGateway.h"

using durability::Program;

TEST(Durability, KillNineWithMarksOnlyInTheJournalSendsNothingTwice)
{
    TestHome home;
    ismg::IsmgConfig config;
    config.sendReports = false;
    ismg::IsmgGateway gateway(config);
    ASSERT_TRUE(gateway.listen(0));
    durability::writeIni(home, gateway.port(), "LoopTime=100\r\nDelayTime=-1\r\n");
    const QString dbPath = home.file(QStringLiteral("CMPP2.db"));
    {
        QString error;
        ASSERT_TRUE(store::Connection::open(store::parseConnectionString(QStringLiteral("sqlite:CMPP2.db"),
                                                                         home.path()),
                                            &error))
                << error.toStdString();
    }
    durability::SqliteStore db(dbPath, QStringLiteral("marks-store"));
    QSqlQuery bodyQuery = db.exec(QStringLiteral(
            "SELECT body FROM CMPP2_Procedures WHERE name = 'CMPP2_UPDATESUBMIT'"));
    ASSERT_TRUE(bodyQuery.next());
    const QString body = bodyQuery.value(0).toString();
    bodyQuery.finish(); // an open read would keep a stale snapshot and block our later writes
    // The database refuses every mark for now, one at a time or in a batch.
    QSqlQuery batchQuery = db.exec(QStringLiteral(
            "SELECT body FROM CMPP2_Procedures WHERE name = 'CMPP2_UPDATESUBMIT_BATCH'"));
    ASSERT_TRUE(batchQuery.next());
    const QString batchBody = batchQuery.value(0).toString();
    batchQuery.finish();
    db.exec(QStringLiteral("UPDATE CMPP2_Procedures SET body = ? WHERE name = 'CMPP2_UPDATESUBMIT'"),
            {QStringLiteral("SELECT * FROM CMPP2_NoSuchTable WHERE :SubmitID = :MT_SequenceID")});
    db.exec(QStringLiteral("UPDATE CMPP2_Procedures SET body = ? WHERE name = 'CMPP2_UPDATESUBMIT_BATCH'"),
            {QStringLiteral("SELECT * FROM CMPP2_NoSuchTable WHERE :Rows IS NULL")});
    for (int i = 0; i < 10; ++i)
        db.exec(QStringLiteral("INSERT INTO CMPP2_SendQueue (Dest_terminal_Id, Fee_terminal_Id, Msg_Content, "
                               "Msg_Fmt, Service_Id, Src_Id) VALUES (?, ?, ?, 15, 'TEST', '10658000')"),
                {QStringLiteral("1370000000%1").arg(i), QStringLiteral("1370000000%1").arg(i),
                 QStringLiteral("row %1").arg(i)});

    auto first = std::make_unique<QProcess>();
    first->setProcessChannelMode(QProcess::MergedChannels);
    first->start(Program, {QStringLiteral("--headless"), QStringLiteral("--home"), home.path()});
    ASSERT_TRUE(QTest::qWaitFor([&] { return gateway.submits().size() == 10; }, 20000))
            << first->readAll().toStdString();
    QTest::qWait(300); // the answers arrive and wait behind their marks
    first->kill();
    ASSERT_TRUE(first->waitForFinished(5000));
    first.reset();
    EXPECT_EQ(db.count(QStringLiteral("SELECT COUNT(*) FROM CMPP2_Submit")), 0);

    // The database takes marks again; the program starts again.
    db.exec(QStringLiteral("UPDATE CMPP2_Procedures SET body = ? WHERE name = 'CMPP2_UPDATESUBMIT'"), {body});
    db.exec(QStringLiteral("UPDATE CMPP2_Procedures SET body = ? WHERE name = 'CMPP2_UPDATESUBMIT_BATCH'"),
            {batchBody});
    // Every fetch from now on leaves a row: the test waits for fetches, not time.
    db.exec(QStringLiteral("CREATE TABLE TestFetches (At INTEGER)"));
    QSqlQuery fetchQuery = db.exec(QStringLiteral(
            "SELECT body FROM CMPP2_Procedures WHERE name = 'CMPP2_GETMESSAGE'"));
    ASSERT_TRUE(fetchQuery.next());
    const QString fetchBody = fetchQuery.value(0).toString();
    fetchQuery.finish();
    db.exec(QStringLiteral("UPDATE CMPP2_Procedures SET body = ? WHERE name = 'CMPP2_GETMESSAGE'"),
            {QStringLiteral("INSERT INTO TestFetches (At) VALUES (1);\n") + fetchBody});
    QProcess second;
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.start(Program, {QStringLiteral("--headless"), QStringLiteral("--home"), home.path()});
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return db.count(QStringLiteral("SELECT COUNT(*) FROM CMPP2_Submit WHERE Msg_Id IS NOT NULL")) == 10;
    }, 30000)) << second.readAll().toStdString();
    // Several fetches after the last mark landed: nothing goes out again.
    const qint64 fetched = db.count(QStringLiteral("SELECT COUNT(*) FROM TestFetches"));
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return db.count(QStringLiteral("SELECT COUNT(*) FROM TestFetches")) >= fetched + 5;
    }, 30000)) << second.readAll().toStdString();
    EXPECT_EQ(gateway.submits().size(), 10);
    EXPECT_EQ(db.count(QStringLiteral("SELECT COUNT(*) FROM CMPP2_SendQueue WHERE MT_SendCount = 1")), 10);

    second.terminate();
    ASSERT_TRUE(second.waitForFinished(15000));
    EXPECT_EQ(second.exitCode(), 0);
}
