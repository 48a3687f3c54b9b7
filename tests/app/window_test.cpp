// The operator's window on the offscreen platform, the core's shell, and the
// application object that discards stray exceptions.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScreen>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QToolButton>
#include <stdexcept>

#include "app/Controller.h"
#include "app/LogMemoFeed.h"
#include "app/MainForm.h"
#include "tests/common/TempDir.h"

namespace {

struct Window {
    TestHome home;
    std::unique_ptr<Controller> core;
    std::unique_ptr<MainWindow> form;
    explicit Window(const QByteArray &ini = {})
    {
        if (!ini.isEmpty())
            home.write(QStringLiteral("CMPP2.ini"), ini);
        core = std::make_unique<Controller>(home.path());
        form = std::make_unique<MainWindow>(*core);
        form->show();
    }
    // The memo once the log's latest changes have had their frame.
    QStringList memo() const
    {
        EXPECT_TRUE(QTest::qWaitFor([this] { return !form->logFeed().hasPending(); }, 5000));
        const QString t = form->logView->toPlainText();
        return t.isEmpty() ? QStringList() : t.split(u'\n');
    }
};

} // namespace

TEST(MainWindow, RightAfterStart)
{
    Window w;
    EXPECT_EQ(w.form->windowTitle(), QStringLiteral("中国移动SP短信收发程序(CMPP2.0) V2.0"));
    EXPECT_EQ(Controller::applicationTitle(), QStringLiteral("中国移动SP短信收发程序(CMPP2.0) V2.0"));
    EXPECT_EQ(w.form->size(), QSize(714, 493));
    const QRect screen = w.form->screen()->availableGeometry();
    EXPECT_LE((w.form->geometry().center() - screen.center()).manhattanLength(), 2);

    EXPECT_EQ(w.form->toolStrip->height(), 29);
    EXPECT_EQ(w.form->Panel_Line->height(), 3);
    const struct { QToolButton *button; const char *caption; } buttons[] = {
        {w.form->startButton, "启动"}, {w.form->shutButton, "关闭"},
        {w.form->configButton, "配置"}, {w.form->aboutButton, "关于"},
    };
    for (const auto &b : buttons) {
        EXPECT_EQ(b.button->text(), QString::fromUtf8(b.caption));
        EXPECT_TRUE(b.button->autoRaise());
        EXPECT_FALSE(b.button->icon().isNull());
    }

    const struct { const char *text; int width; } panels[] = {
        {"数据库： 未连接", 120}, {"网络：未连接", 120}, {"发送短信 0 条", 140},
        {"收到短信 0 条", 140}, {"状态报告 0 条", 140},
    };
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(w.core->panelText(i), QString::fromUtf8(panels[i].text));
        EXPECT_EQ(w.form->panel(i)->text(), QString::fromUtf8(panels[i].text));
        EXPECT_EQ(w.form->panel(i)->width(), panels[i].width);
        EXPECT_TRUE(w.form->panel(i)->isVisible());
    }

    QPlainTextEdit *memo = w.form->logView;
    EXPECT_FALSE(memo->isReadOnly());
    EXPECT_EQ(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(memo->palette().color(QPalette::Base), QColor(Qt::white));
    EXPECT_EQ(memo->font().pixelSize(), 12);
    EXPECT_TRUE(memo->font().families().contains(QStringLiteral("WenQuanYi Micro Hei")));
    EXPECT_TRUE(w.memo().isEmpty());

    // Nothing is connected and both timers are off.
    EXPECT_FALSE(w.core->loopTimerActive());
    EXPECT_FALSE(w.core->checkTimerActive());
    EXPECT_FALSE(w.core->loggedIn());
    EXPECT_EQ(w.core->nextSequence(), 1u);
    EXPECT_TRUE(w.core->badWords().isEmpty());

    const QPixmap shot = w.form->grab();
    EXPECT_FALSE(shot.isNull());
    EXPECT_EQ(shot.size(), QSize(714, 493));
}

// The window follows the core: a Start with no database string fails at its
// first step; the memo and panel 0 show it.
TEST(MainWindow, StartButtonShowsTheCoresPanelsAndLog)
{
    Window w("[Option]\r\nAdoConn=\r\n");
    QSignalSpy aborted(w.core.get(), &Controller::startAborted);
    QTest::mouseClick(w.form->startButton, Qt::LeftButton);
    ASSERT_TRUE(aborted.count() == 1 || aborted.wait(5000));
    EXPECT_EQ(w.form->panel(0)->text(), QStringLiteral("数据库：连接失败"));
    ASSERT_FALSE(w.memo().isEmpty());
    EXPECT_TRUE(w.memo().first().startsWith(QStringLiteral("CMPP20-> ")));
    EXPECT_TRUE(w.memo().first().endsWith(QStringLiteral("数据库连接失败.")));
    EXPECT_EQ(w.memo(), w.core->activityLog().lines());
}

TEST(MainWindow, MemoFollowsTheLogAndTypingCountsLines)
{
    Window w("[Option]\r\nClearInfoLineCount=12\r\n");
    QTest::mouseClick(w.form->aboutButton, Qt::LeftButton);
    ASSERT_EQ(w.memo().size(), 11);
    EXPECT_EQ(w.memo().first(), QString(79, u'*'));
    EXPECT_EQ(w.memo().at(9), QString(80, u'*'));
    EXPECT_EQ(w.memo().at(10), QString());

    // The operator types a line: the memo then holds 12, at the limit.
    w.form->logView->moveCursor(QTextCursor::End);
    QTest::keyClicks(w.form->logView, QStringLiteral("note"));
    EXPECT_EQ(w.memo().size(), 11);
    EXPECT_EQ(w.memo().last(), QStringLiteral("note"));
    QTest::keyClick(w.form->logView, Qt::Key_Return);
    EXPECT_EQ(w.memo().size(), 12);
    // The next logged line passes the limit and empties the memo.
    w.core->activityLog().writeLine(QStringLiteral("x"));
    EXPECT_TRUE(w.memo().isEmpty());
    w.core->activityLog().writeLine(QStringLiteral("y"));
    ASSERT_EQ(w.memo().size(), 1);
    EXPECT_TRUE(w.memo().first().endsWith(u'y'));

    // Typing past the limit empties it as well.
    w.form->logView->moveCursor(QTextCursor::End);
    for (int i = 0; i < 12; ++i)
        QTest::keyClick(w.form->logView, Qt::Key_Return);
    EXPECT_TRUE(w.memo().isEmpty());
}

TEST(MainWindow, ClosingPerformsShut)
{
    Window w;
    QSignalSpy shut(w.core.get(), &Controller::shutCompleted);
    w.form->show();
    w.form->close(); // the window stays until Shut is over, then closes
    EXPECT_TRUE(QTest::qWaitFor([&] { return !w.form->isVisible(); }, 10000));
    EXPECT_EQ(shut.count(), 1);
}

// The Config button hands the path to the editor as one argument, without a
// shell: a program directory with blanks and shell characters stays whole.
TEST(MainWindow, ConfigOpensTheIniFileInTheEditor)
{
    TestHome outer; // the editor lives under a name with a blank too
    const QString dir = outer.file(QStringLiteral("my home; $(touch x) 'q'"));
    ASSERT_TRUE(QDir().mkpath(dir));
    const QString out = outer.file(QStringLiteral("args.txt"));
    const QString script = outer.file(QStringLiteral("my editor.sh"));
    outer.write(QStringLiteral("my editor.sh"),
                "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$EDITOR_OUT\"\n");
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    const QByteArray oldVisual = qgetenv("VISUAL"), oldEditor = qgetenv("EDITOR");
    qputenv("EDITOR_OUT", out.toLocal8Bit());
    // $VISUAL names no program: $EDITOR, with an argument of its own, is next.
    qputenv("VISUAL", "/nonexistent/editor");
    qputenv("EDITOR", ("\"" + script + "\" --wait").toLocal8Bit());

    Controller core(dir);
    core.openConfig();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo(out).size() > 0; }, 10000));
    QFile f(out);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromLocal8Bit(f.readAll()),
              QStringLiteral("--wait\n") + dir + QStringLiteral("/CMPP2.ini\n"));

    qputenv("VISUAL", oldVisual);
    qputenv("EDITOR", oldEditor);
    if (oldVisual.isNull())
        qunsetenv("VISUAL");
    if (oldEditor.isNull())
        qunsetenv("EDITOR");
}

// An exception that escapes a timer handler or a queued call is dropped by the
// application object: no dialog, no log line, and later events still run.
TEST(StrayExceptions, DiscardedAndTheLoopGoesOn)
{
    Window w;
    int after = 0;
    QTimer::singleShot(0, [] { throw std::runtime_error("timer handler failed"); });
    QMetaObject::invokeMethod(
        w.form.get(), [] { throw 42; }, Qt::QueuedConnection);
    QTimer::singleShot(10, [&after] { ++after; });
    QTimer ticking;
    int ticks = 0;
    QObject::connect(&ticking, &QTimer::timeout, [&ticks] {
        if (++ticks == 1)
            throw std::logic_error("first tick");
    });
    ticking.start(5);
    ASSERT_TRUE(QTest::qWaitFor([&] { return after == 1 && ticks >= 3; }, 5000));

    for (QWidget *top : QApplication::topLevelWidgets())
        EXPECT_FALSE(qobject_cast<QDialog *>(top) && top->isVisible()) << top->metaObject()->className();
    EXPECT_TRUE(w.core->activityLog().lines().isEmpty());
    EXPECT_TRUE(w.memo().isEmpty());
}
