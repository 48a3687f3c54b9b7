// The activity log: stamp, memo limit, About banner and the daily GBK file,
// checked against literal texts and bytes.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <unistd.h>

#include "app/ActivityLog.h"
#include "app/Clock.h"
#include "tests/common/TempDir.h"
#include "tests/mt/Printers.h"

namespace {

QDateTime at(int y, int mo, int d, int h, int mi, int s, int ms = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms));
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// How many of this process's descriptors are open on `path`.
int openDescriptorsOn(const QString &path)
{
    const QString target = QFileInfo(path).canonicalFilePath();
    int n = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &fd : fds.entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
        const QString link = QFile::symLinkTarget(fds.filePath(fd));
        n += !target.isEmpty() && link == target;
    }
    return n;
}

const QString kStar79(79, u'*');
const QString kStar80(80, u'*');

} // namespace

TEST(ActivityLog, StampIsTwentyCharacters)
{
    const struct { QDateTime t; const char *stamp; } cases[] = {
        {at(2012, 8, 16, 9, 5, 3), "2012-8-16 9:05:03   "},
        {at(2012, 8, 16, 0, 0, 0), "2012-8-16           "},
        {at(2012, 8, 16, 0, 0, 0, 999), "2012-8-16           "}, // whole seconds count
        {at(2012, 1, 5, 0, 0, 1), "2012-1-5 0:00:01    "},
        {at(2012, 12, 31, 23, 59, 59), "2012-12-31 23:59:59 "},
        {at(12345, 12, 31, 23, 59, 59), "12345-12-31 23:59:59"},
        {at(123456, 12, 31, 23, 59, 59), "123456-12-31 23:59:5"}, // cut after 20
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stamp);
        EXPECT_EQ(ActivityLog::stamp(c.t), QString::fromLatin1(c.stamp));
    }
}

TEST(ActivityLog, LineIsPrefixStampMessage)
{
    TestHome home;
    FixedClock clock(at(2012, 8, 16, 9, 5, 3));
    ActivityLog log(home.path(), clock);
    QSignalSpy added(&log, &ActivityLog::lineAdded);
    log.writeLine(QStringLiteral("数据库连接成功."));
    const QString expected = QStringLiteral("CMPP20-> 2012-8-16 9:05:03   数据库连接成功.");
    EXPECT_EQ(log.lines(), QStringList{expected});
    ASSERT_EQ(added.count(), 1);
    EXPECT_EQ(added.at(0).at(0).toString(), expected);
}

TEST(ActivityLog, DailyFileInGbkWithCrLf)
{
    TestHome home;
    FixedClock clock(at(2012, 8, 16, 9, 5, 3));
    ActivityLog log(home.path(), clock);
    log.setCanWriteLog(QStringLiteral("1"));
    ASSERT_FALSE(QDir(home.file(QStringLiteral("Log"))).exists());

    log.writeLine(QStringLiteral("数据库连接成功."));
    clock.set(at(2012, 8, 16, 0, 0, 0));
    log.writeLine(QStringLiteral("x"));

    const QByteArray expected =
        "CMPP20-> 2012-8-16 9:05:03   \xca\xfd\xbe\xdd\xbf\xe2\xc1\xac\xbd\xd3\xb3\xc9\xb9\xa6.\r\n"
        "CMPP20-> 2012-8-16           x\r\n";
    EXPECT_EQ(readFile(home.file(QStringLiteral("Log/2012816.txt"))), expected);
    EXPECT_EQ(QDir(home.file(QStringLiteral("Log"))).entryList(QDir::Files),
              QStringList{QStringLiteral("2012816.txt")});
}

TEST(ActivityLog, FileNameRunsTheDateTogether)
{
    EXPECT_EQ(ActivityLog::fileName(QDate(2012, 8, 16)), QStringLiteral("2012816.txt"));
    EXPECT_EQ(ActivityLog::fileName(QDate(2003, 3, 2)), QStringLiteral("200332.txt"));

    // 15 January and 5 November give the same name and share one file.
    TestHome home;
    FixedClock clock(at(2012, 1, 15, 10, 0, 0));
    ActivityLog log(home.path(), clock);
    log.setCanWriteLog(QStringLiteral("1"));
    log.writeLine(QStringLiteral("a"));
    clock.set(at(2012, 11, 5, 10, 0, 0));
    log.writeLine(QStringLiteral("b"));
    EXPECT_EQ(readFile(home.file(QStringLiteral("Log/2012115.txt"))),
              QByteArray("CMPP20-> 2012-1-15 10:00:00  a\r\n"
                         "CMPP20-> 2012-11-5 10:00:00  b\r\n"));
}

TEST(ActivityLog, NoFileUnlessCanWriteLogIsExactlyOne)
{
    for (const char *flag : {"0", "yes", "true", "2", " 1"}) {
        SCOPED_TRACE(flag);
        TestHome home;
        FixedClock clock(at(2012, 8, 16, 9, 5, 3));
        ActivityLog log(home.path(), clock);
        log.setCanWriteLog(QString::fromLatin1(flag));
        log.writeLine(QStringLiteral("a"));
        EXPECT_EQ(log.lines().size(), 1);
        EXPECT_FALSE(QFile::exists(home.file(QStringLiteral("Log"))));
    }
}

TEST(ActivityLog, MemoEmptiedWhenItPassesTheLimit)
{
    const struct { qint32 limit; int writes; int linesAfter; int clears; } cases[] = {
        {3, 3, 3, 0},  // at the limit: kept
        {3, 4, 0, 1},  // limit + 1: emptied, the new line goes too
        {3, 5, 1, 1},  // the next line is the first again
        {0, 2, 0, 2},  // 0: every line empties the memo
        {-1, 2, 0, 2}, // negative: likewise
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", writes " << c.writes);
        TestHome home;
        FixedClock clock(at(2012, 8, 16, 9, 5, 3));
        ActivityLog log(home.path(), clock);
        log.setClearInfoLineCount(c.limit);
        QSignalSpy cleared(&log, &ActivityLog::cleared);
        for (int i = 0; i < c.writes; ++i)
            log.writeLine(QString::number(i));
        EXPECT_EQ(log.lines().size(), c.linesAfter);
        EXPECT_EQ(cleared.count(), c.clears);
    }
}

// Lines the operator typed count as memo lines: the memo's change event gets
// the widget's line count.
TEST(ActivityLog, TypedLinesCountTowardsTheLimit)
{
    TestHome home;
    FixedClock clock(at(2012, 8, 16, 9, 5, 3));
    ActivityLog log(home.path(), clock);
    log.setClearInfoLineCount(5);
    for (int i = 0; i < 3; ++i)
        log.writeLine(QStringLiteral("a"));
    log.onViewLineCount(5); // two lines typed in
    EXPECT_EQ(log.lines().size(), 3);
    log.writeLine(QStringLiteral("b")); // sixth line
    EXPECT_TRUE(log.lines().isEmpty());
    log.onViewLineCount(6); // typing past the limit empties it too
    EXPECT_TRUE(log.lines().isEmpty());
}

TEST(ActivityLog, AboutBanner)
{
    const QStringList banner = {
        kStar79,
        QStringLiteral("*功能简述 : 中国移动短信发收程序CMPP2.0"),
        QStringLiteral("*当前版本 : 2.0.0.6"),
        QStringLiteral("*创建时间   2003-03-12"),
        QStringLiteral("*修改时间 : 2012-8-16"),
        QStringLiteral("*其它说明 : 1. 中国移动互联网短信网关接口部分协议CMPP2.0"),
        QStringLiteral("*           2. 参考Short Message Peer-to-Peer Protocol Specification Version 5.0-Draft09"),
        QStringLiteral("*           3. GSM 03.38 version 7.2.0 Release 1998"),
        QStringLiteral("*           4. 增加了支持长短信功能"),
        kStar80,
        QString(),
    };
    TestHome home;
    FixedClock clock(at(2012, 8, 16, 9, 5, 3));
    ActivityLog log(home.path(), clock);
    log.setCanWriteLog(QStringLiteral("1"));
    log.showAbout();
    EXPECT_EQ(log.lines(), banner);
    EXPECT_FALSE(QFile::exists(home.file(QStringLiteral("Log")))); // never to the file

    // 995 lines and a limit of 1000: the sixth banner line empties the memo,
    // lines 7 to 11 remain.
    log.setCanWriteLog(QStringLiteral("0"));
    log.clear();
    for (int i = 0; i < 995; ++i)
        log.writeLine(QStringLiteral("x"));
    log.showAbout();
    EXPECT_EQ(log.lines(), banner.mid(6));
}

// A log file that cannot be written never reaches the caller: the line is in
// the memo, and one memo line says the file cannot be written, until a write
// succeeds again. (Tests run as root, where a read-only directory does not stop
// writes: a plain file named Log makes the directory impossible.)
TEST(ActivityLog, UnwritableLogFileIsReportedOnceInTheMemo)
{
    TestHome home;
    home.write(QStringLiteral("Log"), "not a directory");
    FixedClock clock(at(2012, 8, 16, 9, 5, 3));
    ActivityLog log(home.path(), clock);
    log.setCanWriteLog(QStringLiteral("1"));

    const QString failure = QStringLiteral("CMPP20-> 2012-8-16 9:05:03   日志文件无法写入: ")
                            + home.file(QStringLiteral("Log/2012816.txt"));
    EXPECT_NO_THROW(log.writeLine(QStringLiteral("a")));
    EXPECT_NO_THROW(log.writeLine(QStringLiteral("b")));
    EXPECT_EQ(log.lines(), (QStringList{QStringLiteral("CMPP20-> 2012-8-16 9:05:03   a"), failure,
                                        QStringLiteral("CMPP20-> 2012-8-16 9:05:03   b")}));

    // Writable again: the next line lands in the file; a later failure is told again.
    ASSERT_TRUE(QFile::remove(home.file(QStringLiteral("Log"))));
    log.writeLine(QStringLiteral("c"));
    EXPECT_EQ(readFile(home.file(QStringLiteral("Log/2012816.txt"))),
              QByteArray("CMPP20-> 2012-8-16 9:05:03   c\r\n"));
    ASSERT_TRUE(QDir(home.file(QStringLiteral("Log"))).removeRecursively());
    home.write(QStringLiteral("Log"), "x");
    log.writeLine(QStringLiteral("d"));
    EXPECT_EQ(log.lines().mid(3), (QStringList{QStringLiteral("CMPP20-> 2012-8-16 9:05:03   c"),
                                               QStringLiteral("CMPP20-> 2012-8-16 9:05:03   d"),
                                               failure}));
}

// The daily file stays open between lines (each line is written and flushed
// at once), and the next day's line goes to the next day's file.
TEST(ActivityLog, FileStaysOpenAndTheDayChangeStartsTheNextFile)
{
    TestHome home;
    FixedClock clock(at(2012, 8, 16, 23, 59, 59));
    ActivityLog log(home.path(), clock);
    log.setCanWriteLog(QStringLiteral("1"));
    const QString first = home.file(QStringLiteral("Log/2012816.txt"));
    const QString second = home.file(QStringLiteral("Log/2012817.txt"));

    log.writeLine(QStringLiteral("a"));
    log.writeLine(QStringLiteral("b"));
    EXPECT_EQ(readFile(first), QByteArray("CMPP20-> 2012-8-16 23:59:59  a\r\n"
                                          "CMPP20-> 2012-8-16 23:59:59  b\r\n")); // flushed line by line
    EXPECT_EQ(openDescriptorsOn(first), 1);

    clock.set(at(2012, 8, 17, 0, 0, 1));
    log.writeLine(QStringLiteral("c"));
    EXPECT_EQ(readFile(second), QByteArray("CMPP20-> 2012-8-17 0:00:01   c\r\n"));
    EXPECT_EQ(readFile(first).count('\n'), 2);
    EXPECT_EQ(openDescriptorsOn(first), 0);
    EXPECT_EQ(openDescriptorsOn(second), 1);

    // Writing switched off: nothing is held open.
    log.setCanWriteLog(QStringLiteral("0"));
    log.writeLine(QStringLiteral("d"));
    EXPECT_EQ(openDescriptorsOn(second), 0);
}

// The file removed, or replaced by one that cannot take a line (a full disk,
// here /dev/full), while the program runs: a removed file is made again; a
// failing one gets the failure line once, and the lines land in the file
// again once it can be written.
TEST(ActivityLog, FileRemovedOrFailingMidRun)
{
    TestHome home;
    FixedClock clock(at(2012, 8, 16, 9, 5, 3));
    ActivityLog log(home.path(), clock);
    log.setCanWriteLog(QStringLiteral("1"));
    const QString path = home.file(QStringLiteral("Log/2012816.txt"));
    const auto line = [](const QString &text) { return QStringLiteral("CMPP20-> 2012-8-16 9:05:03   ") + text; };

    log.writeLine(QStringLiteral("a"));
    ASSERT_TRUE(QFile::remove(path));
    log.writeLine(QStringLiteral("b"));
    EXPECT_EQ(readFile(path), QByteArray("CMPP20-> 2012-8-16 9:05:03   b\r\n"));

    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/full"), path));
    log.writeLine(QStringLiteral("c"));
    log.writeLine(QStringLiteral("d"));
    ASSERT_TRUE(QFile::remove(path));
    log.writeLine(QStringLiteral("e"));
    EXPECT_EQ(readFile(path), QByteArray("CMPP20-> 2012-8-16 9:05:03   e\r\n"));
    EXPECT_EQ(log.lines(), (QStringList{line(u"a"_qs), line(u"b"_qs), line(u"c"_qs),
                                        line(u"日志文件无法写入: "_qs + path), line(u"d"_qs), line(u"e"_qs)}));
}
