// Retention as the program runs it: old log files removed and counted, and
// the scheduled purge on its own store thread, with its activity-log lines.
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "app/ActivityLog.h"
#include "app/Clock.h"
#include "app/Retention.h"
#include "app/RetentionLogFiles.h"
#include "store/Journal.h"
#include "tests/common/TempDir.h"
#include "tests/store/StoreFixture.h"

namespace {

// Makes a small file whose last write lies at the given time. It returns nothing because ASSERT
// macros need a void function; callers see a failure only in the test result.
void touch(const QString &path, const QDateTime &written)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write("x\r\n");
    ASSERT_TRUE(f.flush()); // no write after the time is set
    ASSERT_TRUE(f.setFileTime(written, QFileDevice::FileModificationTime));
}

// Sorted by name, so a whole list can be compared.
QStringList filesIn(const QString &dir)
{
    QStringList names = QDir(dir).entryList(QDir::Files, QDir::Name);
    return names;
}

} // namespace

TEST(RetentionLogFiles, DailyFilesOlderThanKeepLogDaysGoOthersStay)
{
    TestHome home;
    const QString log = home.file(QStringLiteral("Log"));
    ASSERT_TRUE(QDir().mkpath(log));
    // A fixed time is passed in, so the result doesn't depend on the day the test runs.
    const QDateTime now(QDate(2026, 12, 15), QTime(12, 0));
    struct File {
        const char *name;
        int daysOld;
    };
    // The age is the last write: 2026111.txt may be 11 January or 1 November.
    const File files[] = {
        {"20261215.txt", 0}, {"20261116.txt", 29}, {"20261115.txt", 31}, {"2026111.txt", 400},
        {"202611.txt", 40},  {"notes.txt", 400},   {"20261101.log", 400}, {"2026.txt", 400},
    };
    for (const File &f : files)
        touch(QDir(log).filePath(QLatin1String(f.name)), now.addDays(-f.daysOld));

    // The return value is the number of files removed.
    EXPECT_EQ(removeOldLogFiles(log, 0, now), 0); // 0: kept for ever
    EXPECT_EQ(filesIn(log).size(), 8);

    // Starts at -1, so the 0 below proves that the function wrote it.
    int failed = -1;
    // With 30 days to keep, the files of 31, 400 and 40 days go and the one of 29 days stays.
    // notes.txt, 20261101.log and 2026.txt are just as old as the oldest but don't have the name
    // of a daily file, so they are left alone.
    EXPECT_EQ(removeOldLogFiles(log, 30, now, &failed), 3);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(filesIn(log), (QStringList{"2026.txt", "20261101.log", "20261116.txt", "20261215.txt", "notes.txt"}));
}

class RetentionRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        QString error;
        ASSERT_TRUE(s.setUp(&error)) << error.toStdString();
        // One row is 40 days old and one is new, so keeping 30 days removes exactly one. The dates
        // follow the real time; the fixed clock below serves the activity log.
        ASSERT_TRUE(s.exec("INSERT INTO CMPP2_Deliver (Msg_Id, Recv_Date) VALUES "
                           "(1, datetime('now', 'localtime', '-40 days')), (2, datetime('now', 'localtime'))"));
    }
    // Either limit can be 0, which switches that half of the retention off and lets a test look at
    // the other alone.
    LoadedSettings settings(int keepDays, int keepLogDays = 0)
    {
        LoadedSettings out;
        out.keepDays = keepDays;
        out.keepLogDays = keepLogDays;
        return out;
    }
    // Runs the purge of a Start and waits for its outcome.
    void runOnce(Retention &retention)
    {
        // Made before the database is reported open, so that even a very quick purge is recorded.
        QSignalSpy done(&retention, &Retention::purgeFinished);
        retention.databaseOpened(s.spec(), nullptr);
        // The count is looked at first because wait needs a further emission and would time out if
        // the purge had already ended.
        ASSERT_TRUE(done.count() > 0 || done.wait(10000));
    }

    storetest::Store s{storetest::Db::Sqlite};
    // Declared before log, which is built from it: members are initialised in the order of
    // declaration.
    FixedClock clock{QDateTime(QDate(2026, 12, 15), QTime(12, 0))};
    ActivityLog log{s.programDir(), clock};
};

TEST_F(RetentionRun, APurgeAfterStartRunsOffTheEventThreadAndSaysWhatWent)
{
    Retention retention(settings(30), s.programDir(), log);
    runOnce(retention);
    EXPECT_EQ(s.count("CMPP2_Deliver"), 1);
    EXPECT_EQ(retention.purgedTotals().value("CMPP2_Deliver"), 1u);
    ASSERT_TRUE(retention.oldestFinishedSeconds().has_value());
    // The old row is gone, so the age is that of the row inserted moments ago.
    EXPECT_LT(*retention.oldestFinishedSeconds(), 60);
    ASSERT_FALSE(log.lines().isEmpty());
    EXPECT_TRUE(log.lines().last().endsWith(QStringLiteral("已清理1条超过30天的已完成记录(CMPP2_Deliver 1).")))
        << log.lines().last().toStdString();
}

TEST_F(RetentionRun, KeepDaysZeroNeitherPurgesNorSaysAnything)
{
    Retention retention(settings(0), s.programDir(), log);
    retention.databaseOpened(s.spec(), nullptr);
    QTest::qWait(200); // nothing is started that could end: give a wrong one time to show
    EXPECT_FALSE(retention.purgeRunning());
    EXPECT_EQ(s.count("CMPP2_Deliver"), 2);
    EXPECT_TRUE(log.lines().isEmpty());
}

TEST_F(RetentionRun, AStoreWithoutTheProcedureIsSaidOncePerStart)
{
    // Takes the procedure out of the store's own list, so the purge finds nothing to call.
    ASSERT_TRUE(s.exec("DELETE FROM CMPP2_Procedures WHERE name = 'CMPP2_PURGE'"));
    Retention retention(settings(30), s.programDir(), log);
    runOnce(retention);
    // The spy in runOnce is gone by now, so the second run needs one of its own.
    QSignalSpy done(&retention, &Retention::purgeFinished);
    retention.runNow(); // the next hour
    ASSERT_TRUE(done.wait(10000));
    // Two runs but one line: repeating it each hour would flood the log. The rows are all still
    // there.
    EXPECT_EQ(log.lines().filter(QStringLiteral("数据库没有过程CMPP2_PURGE,已完成的记录不会被清理.")).size(), 1);
    EXPECT_EQ(s.count("CMPP2_Deliver"), 2);
}

TEST_F(RetentionRun, OldLogFilesGoOnTheHourWithOneLine)
{
    const QString dir = QDir(s.programDir()).filePath("Log");
    ASSERT_TRUE(QDir().mkpath(dir));
    // Ages count from the real time here, unlike in the test above that passes its own.
    touch(QDir(dir).filePath("2026111.txt"), QDateTime::currentDateTime().addDays(-100));
    touch(QDir(dir).filePath("2026101.txt"), QDateTime::currentDateTime().addDays(-50));
    // keepDays is 0, so the log files are tidied even though no purge runs.
    Retention retention(settings(0, 30), s.programDir(), log);
    // Replaces the hourly interval with 50 ms and is set before the database is reported open.
    retention.setIntervalForTests(50);
    retention.databaseOpened(s.spec(), nullptr);
    // Checked without waiting: the first tidying is done by the time databaseOpened returns.
    EXPECT_EQ(filesIn(dir), QStringList{});
    EXPECT_EQ(log.lines().filter(QStringLiteral("已删除2个超过30天的日志文件.")).size(), 1);
    touch(QDir(dir).filePath("2026091.txt"), QDateTime::currentDateTime().addDays(-90));
    EXPECT_TRUE(QTest::qWaitFor([&] { return filesIn(dir).isEmpty(); }, 5000)); // the next tick
}

TEST(JournalCompact, AnEmptiedJournalGivesItsSpaceBack)
{
    TestHome home;
    const QString path = home.file(store::Journal::fileName());
    QString error;
    auto journal = store::Journal::open(path, store::Journal::Role::Writer, &error);
    ASSERT_TRUE(journal) << error.toStdString();
    // 2000 entries of 4000 bytes make 8,000,000 bytes of payload, which the size check below
    // relies on.
    const QByteArray payload(4000, 'x');
    QList<qint64> ids;
    // One transaction for all entries saves a commit for each.
    ASSERT_TRUE(journal->begin(&error));
    for (int i = 0; i < 2000; ++i) {
        qint64 id = 0;
        ASSERT_TRUE(journal->append(1, payload, &id, &error)) << error.toStdString();
        ids << id;
    }
    ASSERT_TRUE(journal->setSequenceReserve(4242, &error));
    ASSERT_TRUE(journal->commit(&error)) << error.toStdString();
    ASSERT_TRUE(journal->begin(&error));
    ASSERT_TRUE(journal->remove(ids, &error));
    ASSERT_TRUE(journal->commit(&error));
    // Counts the write-ahead log too, since SQLite may still hold pages there that have not
    // reached the main file.
    const auto size = [&] {
        return QFileInfo(path).size() + QFileInfo(path + "-wal").size();
    };
    // Taken after all entries were removed: deleting rows leaves the file at its size, and
    // compacting is what shrinks it.
    const qint64 before = size();
    ASSERT_GT(before, 8'000'000); // the backlog's size

    ASSERT_TRUE(journal->compact(&error)) << error.toStdString();
    EXPECT_LT(size(), 100'000);
    // The log must be emptied as well, or the space would merely have moved there. A file that
    // does not exist also has size 0.
    EXPECT_EQ(QFileInfo(path + "-wal").size(), 0);
    quint32 reserve = 0;
    ASSERT_TRUE(journal->sequenceReserve(&reserve, &error));
    EXPECT_EQ(reserve, 4242u); // the counters are kept
}
