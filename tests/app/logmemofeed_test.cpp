// The memo shows the activity log at most once per frame; after any burst it
// must hold exactly what it would hold had every change been shown as it came.
#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>
#include <memory>

#include "app/ActivityLog.h"
#include "app/Clock.h"
#include "app/LogMemoFeed.h"
#include "tests/common/TempDir.h"

namespace {

// One log shown in two memos: through the feed, and line by line as the log
// signals its changes (the reference).
struct Memos {
    TestHome home;
    FixedClock clock{QDateTime(QDate(2012, 8, 16), QTime(9, 5, 3))};
    ActivityLog log{home.path(), clock};
    QPlainTextEdit shown;
    QPlainTextEdit lineByLine;
    std::unique_ptr<LogMemoFeed> feed;

    explicit Memos(qint32 limit)
    {
        log.setClearInfoLineCount(limit);
        QObject::connect(&log, &ActivityLog::lineAdded, &lineByLine, &QPlainTextEdit::appendPlainText);
        QObject::connect(&log, &ActivityLog::cleared, &lineByLine, &QPlainTextEdit::clear);
        feed = std::make_unique<LogMemoFeed>(log, &shown);
        shown.show();
        lineByLine.show();
    }
    void write(int count, int &next)
    {
        for (int i = 0; i < count; ++i)
            log.writeLine(QStringLiteral("Submit OK,ID:%1").arg(next++));
    }
    bool settle()
    {
        return QTest::qWaitFor([this] { return !feed->hasPending(); }, 5000);
    }
};

} // namespace

// Each burst is written without returning to the event loop, so the feed sees
// all of it within one frame.
TEST(LogMemoFeed, BurstEndsAsLineByLine)
{
    const struct {
        qint32 limit;
        int before;   // lines
        bool about;   // then the About banner (11 lines, the last one empty)
        bool start;   // then Start empties the memo
        int after;    // then lines
        int lastLine; // the memo's last line afterwards
    } cases[] = {
        {0, 5, false, false, 0, -1},     // every line empties the memo at once
        {-1, 3, false, false, 0, -1},    // as does a negative limit
        {1, 7, false, false, 0, 6},      // kept, emptied, kept...: the seventh stays
        {1, 8, false, false, 0, -1},     // ...the eighth empties it
        {3, 14, false, false, 0, 13},    // emptied at lines 4, 8 and 12
        {1000, 3500, false, false, 0, 3499}, // emptied three times, 497 lines left
        {7, 2, true, false, 5, 6},       // the banner passes the limit inside itself
        {12, 0, true, false, 3, 2},      // banner kept, then passes with the second line
        {1000, 40, false, true, 25, 64}, // Start in the middle of a burst
        {5, 3, false, true, 0, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", " << c.before << " lines"
                                        << (c.about ? ", About" : "") << (c.start ? ", Start" : "")
                                        << ", " << c.after << " lines");
        Memos m(c.limit);
        QSignalSpy edits(m.shown.document(), &QTextDocument::contentsChange);
        int next = 0;
        m.write(c.before, next);
        if (c.about)
            m.log.showAbout();
        if (c.start)
            m.log.clear();
        m.write(c.after, next);
        ASSERT_TRUE(m.settle());

        EXPECT_EQ(m.shown.toPlainText(), m.lineByLine.toPlainText());
        EXPECT_EQ(m.shown.toPlainText(), m.log.lines().join(u'\n'));
        if (c.lastLine < 0)
            EXPECT_EQ(m.shown.toPlainText(), QString());
        else
            EXPECT_TRUE(m.shown.toPlainText().endsWith(QStringLiteral("Submit OK,ID:%1").arg(c.lastLine)));
        // One clearing (the document reports two changes for it) and one
        // insertion at most, however long the burst.
        EXPECT_LE(edits.count(), 3);
    }
}

// Bursts in frames of their own, crossing the limit between and within them.
TEST(LogMemoFeed, SuccessiveFramesEndAsLineByLine)
{
    Memos m(10);
    int next = 0;
    for (const int burst : {4, 5, 3, 25, 1, 9, 10, 11}) {
        SCOPED_TRACE(next);
        m.write(burst, next);
        ASSERT_TRUE(m.settle());
        EXPECT_EQ(m.shown.toPlainText(), m.lineByLine.toPlainText());
    }
}

// The window opens on a log that already has lines: they are there at once.
TEST(LogMemoFeed, ShowsTheLinesLoggedBeforeIt)
{
    TestHome home;
    FixedClock clock(QDateTime(QDate(2012, 8, 16), QTime(9, 5, 3)));
    ActivityLog log(home.path(), clock);
    log.writeLine(QStringLiteral("数据库连接成功."));
    log.writeLine(QStringLiteral("x"));
    QPlainTextEdit memo;
    LogMemoFeed feed(log, &memo);
    EXPECT_FALSE(feed.hasPending());
    EXPECT_EQ(memo.toPlainText(), QStringLiteral("CMPP20-> 2012-8-16 9:05:03   数据库连接成功.\n"
                                                 "CMPP20-> 2012-8-16 9:05:03   x"));
}

// Typed lines count towards the limit. The operator types while logged lines
// wait for their frame: the keys land after them, as they would have, and the
// next logged line passes the limit of 5 (3 logged + 2 typed + 1).
TEST(LogMemoFeed, TypingWhileLinesWaitCountsThemAll)
{
    Memos m(5);
    int next = 0;
    m.write(3, next);
    ASSERT_TRUE(m.feed->hasPending());
    for (QPlainTextEdit *memo : {&m.shown, &m.lineByLine}) {
        QTest::keyClick(memo, Qt::Key_Return);
        QTest::keyClicks(memo, QStringLiteral("ok"));
        QTest::keyClick(memo, Qt::Key_Return);
    }
    ASSERT_TRUE(m.settle());
    EXPECT_EQ(m.shown.toPlainText(), m.lineByLine.toPlainText());
    EXPECT_EQ(m.shown.document()->blockCount(), 5);
    EXPECT_EQ(m.log.lines().size(), 3);

    m.write(1, next);
    ASSERT_TRUE(m.settle());
    EXPECT_EQ(m.shown.toPlainText(), QString());
    EXPECT_EQ(m.lineByLine.toPlainText(), QString());
    EXPECT_TRUE(m.log.lines().isEmpty());
}
