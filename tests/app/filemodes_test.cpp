// Files that hold phone numbers and message texts are the owner's alone, even
// under the usual umask 022 that would leave them readable by everyone.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QDir>
#include <QFile>

#include "app/ActivityLog.h"
#include "app/Clock.h"
#include "store/Database.h"
#include "store/Journal.h"
#include "tests/common/TempDir.h"

namespace {

// Returns -1 when the path cannot be examined, so a file that was not created fails the comparison
// with any expected mode instead of passing for mode 0.
int modeOf(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
    return int(st.st_mode & 07777);
}

// The umask belongs to the whole process, so it is put back after each test. Under 022 a file
// asked for with 0666 comes out as 0644 and a folder asked for with 0777 as 0755; the tighter
// modes expected below must come from the code under test.
class Umask022 : public ::testing::Test {
protected:
    mode_t saved = 0;
    TestHome home;
    void SetUp() override { saved = ::umask(022); }
    void TearDown() override { ::umask(saved); }
};

} // namespace

TEST_F(Umask022, LogFolderAndDailyFile)
{
    FixedClock clock(QDateTime(QDate(2012, 8, 16), QTime(9, 30)));
    ActivityLog log(home.path(), clock);
    log.setCanWriteLog(QStringLiteral("1"));
    // The folder and the file are made by the first line written, so their modes can be checked
    // only after it.
    log.writeLine(QStringLiteral("测试"));
    EXPECT_EQ(modeOf(home.file(QStringLiteral("Log"))), 0700);
    EXPECT_EQ(modeOf(home.file(QStringLiteral("Log/2012816.txt"))), 0600);
}

TEST_F(Umask022, ExistingDailyFileKeepsItsMode)
{
    // A group that reads the logs, set up by the operator, keeps reading them.
    ASSERT_TRUE(QDir(home.path()).mkdir(QStringLiteral("Log")));
    home.write(QStringLiteral("Log/2012816.txt"), "old\r\n");
    const QString path = home.file(QStringLiteral("Log/2012816.txt"));
    // chmod ignores the umask, so the file really has 0640, a mode that differs from both the
    // umask's 0644 and the log's own 0600.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0640), 0);
    FixedClock clock(QDateTime(QDate(2012, 8, 16), QTime(9, 30)));
    ActivityLog log(home.path(), clock);
    log.setCanWriteLog(QStringLiteral("1"));
    log.writeLine(QStringLiteral("a"));
    log.writeLine(QStringLiteral("b"));
    EXPECT_EQ(modeOf(path), 0640);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The old line is still in front: the log appended to the existing file.
    EXPECT_EQ(f.readAll(), QByteArray("old\r\nCMPP20-> 2012-8-16 9:30:00   a\r\nCMPP20-> 2012-8-16 9:30:00   b\r\n"));
}

TEST_F(Umask022, SqliteStoreWithItsWalAndShm)
{
    QString error;
    auto db = store::Connection::open(
        store::parseConnectionString(QStringLiteral("sqlite:CMPP2.db"), home.path()), &error);
    ASSERT_TRUE(db) << error.toStdString();
    // The connection must still be open here, because SQLite removes the -wal and -shm files when
    // the last connection closes. A missing one would give -1 and fail.
    for (const char *name : {"CMPP2.db", "CMPP2.db-wal", "CMPP2.db-shm"})
        EXPECT_EQ(modeOf(home.file(QLatin1String(name))), 0600) << name;
}

TEST_F(Umask022, JournalWithItsWalAndShm)
{
    QString error;
    auto journal = store::Journal::open(home.file(store::Journal::fileName()),
                                        store::Journal::Role::Writer, &error);
    ASSERT_TRUE(journal) << error.toStdString();
    const QString path = home.file(store::Journal::fileName());
    EXPECT_EQ(path, home.file(QStringLiteral("Spool.db")));
    // As with the store, the journal stays open during the check so that its side files exist.
    for (const QString &name : {path, path + QStringLiteral("-wal"), path + QStringLiteral("-shm")})
        EXPECT_EQ(modeOf(name), 0600) << name.toStdString();
}

TEST_F(Umask022, AnExistingFileKeepsItsMode)
{
    // The operator's own choice (a group that reads the logs) is not undone.
    home.write(QStringLiteral("CMPP2.db"), QByteArray());
    // SQLite takes an empty file as an empty database, so opening uses this file and its mode.
    ASSERT_EQ(::chmod(QFile::encodeName(home.file(QStringLiteral("CMPP2.db"))).constData(), 0640), 0);
    QString error;
    auto db = store::Connection::open(
        store::parseConnectionString(QStringLiteral("sqlite:CMPP2.db"), home.path()), &error);
    ASSERT_TRUE(db) << error.toStdString();
    EXPECT_EQ(modeOf(home.file(QStringLiteral("CMPP2.db"))), 0640);
}
