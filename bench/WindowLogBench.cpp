// window-log-bench: the CPU cost of activity-log lines through the window's
// memo, beside the same lines through the log alone (what the headless program
// pays before its stdout). Not a test; prints figures and exits 0.
//
//   QT_QPA_PLATFORM=offscreen build/bench/window-log-bench
//   xvfb-run -a build/bench/window-log-bench --can-write-log 1 --rate 800
//
// Lines come in groups (--per-event, as answers come in one read event) from
// the event loop, as fast as possible or at --rate lines per second; the
// window pass ends when the memo shows the last line.
#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <memory>
#include <sys/resource.h>

#include "app/ActivityLog.h"
#include "app/Clock.h"
#include "app/LogMemoFeed.h"
#include "app/StatusPanels.h"

namespace {

struct Options {
    int n = 20000;
    int perEvent = 8;
    double rate = 0; // lines per second; 0: as fast as the loop runs
    QString canWriteLog = QStringLiteral("0");
    qint32 clearLimit = 1000;
    int frameMsecs = LogMemoFeed::DefaultFrameMsecs;
    bool panel = false; // also set the sent-messages counter per line, as SUBMIT_RESP does
};

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec)
           + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Figures {
    double cpu = 0;
    double wall = 0;
};

// Feeds opt.n lines into `log` from the event loop; `done` says when the
// output side has caught up. Returns the CPU and wall seconds from the first
// line to that moment.
Figures drive(const Options &opt, ActivityLog &log, const std::function<bool()> &done,
              const std::function<void(int)> &perLine = {})
{
    QEventLoop loop;
    QTimer tick;
    tick.setInterval(opt.rate > 0 ? 1 : 0);
    QElapsedTimer clock;
    int written = 0;
    Figures f;
    const double cpu0 = cpuSeconds();
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (written < opt.n) {
            int due = opt.perEvent;
            if (opt.rate > 0)
                due = qMin<qint64>(qint64(clock.nsecsElapsed() * 1e-9 * opt.rate) - written, opt.perEvent * 64);
            for (int i = 0; i < due && written < opt.n; ++i, ++written) {
                log.writeLine(QStringLiteral("Submit OK,ID:%1").arg(qulonglong(81609050300010000ull + written)));
                if (perLine)
                    perLine(written + 1);
            }
            return;
        }
        if (!done())
            return;
        f.wall = clock.nsecsElapsed() * 1e-9;
        f.cpu = cpuSeconds() - cpu0;
        tick.stop();
        loop.quit();
    });
    clock.start();
    tick.start();
    loop.exec();
    return f;
}

void print(const char *what, const Options &opt, const Figures &f)
{
    std::printf("  %-34s %6.2f CPU s  %8.1f us CPU/line  wall %6.2f s  (%.0f%% of a core)\n", what,
                f.cpu, f.cpu * 1e6 / opt.n, f.wall, f.wall > 0 ? 100.0 * f.cpu / f.wall : 0.0);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QCommandLineParser p;
    p.addHelpOption();
    const QCommandLineOption n(QStringLiteral("n"), QStringLiteral("Lines (20000)."), QStringLiteral("N"));
    const QCommandLineOption perEvent(QStringLiteral("per-event"), QStringLiteral("Lines per event (8)."),
                                      QStringLiteral("K"));
    const QCommandLineOption rate(QStringLiteral("rate"),
                                  QStringLiteral("Lines per second; 0 = as fast as possible (0)."),
                                  QStringLiteral("R"));
    const QCommandLineOption canWriteLog(QStringLiteral("can-write-log"),
                                         QStringLiteral("CanWriteLog (0)."), QStringLiteral("FLAG"));
    const QCommandLineOption clear(QStringLiteral("clear"), QStringLiteral("ClearInfoLineCount (1000)."),
                                   QStringLiteral("LINES"));
    const QCommandLineOption panel(QStringLiteral("panel"),
                                   QStringLiteral("Also set the sent-messages counter panel per line, as SUBMIT_RESP does."));
    const QCommandLineOption frame(QStringLiteral("frame-ms"),
                                   QStringLiteral("Frame interval of the memo and the panels."),
                                   QStringLiteral("MS"));
    p.addOptions({n, perEvent, rate, canWriteLog, clear, panel, frame});
    p.process(app);
    Options opt;
    if (p.isSet(n))
        opt.n = p.value(n).toInt();
    if (p.isSet(perEvent))
        opt.perEvent = qMax(1, p.value(perEvent).toInt());
    if (p.isSet(rate))
        opt.rate = p.value(rate).toDouble();
    if (p.isSet(canWriteLog))
        opt.canWriteLog = p.value(canWriteLog);
    if (p.isSet(clear))
        opt.clearLimit = p.value(clear).toInt();
    opt.panel = p.isSet(panel);
    if (p.isSet(frame))
        opt.frameMsecs = p.value(frame).toInt();

    std::printf("window-log-bench: %d lines, %d per event, %s, CanWriteLog=%s, ClearInfoLineCount=%d, "
                "frame %d ms, platform %s%s\n",
                opt.n, opt.perEvent,
                opt.rate > 0 ? qPrintable(QStringLiteral("%1 lines/s").arg(opt.rate)) : "as fast as possible",
                qPrintable(opt.canWriteLog), opt.clearLimit, opt.frameMsecs, qPrintable(QGuiApplication::platformName()),
                opt.panel ? ", counter panel set per line" : "");

    const Clock clock;
    QTemporaryDir home;

    // The log alone: stamps, the memo model, the daily file.
    {
        ActivityLog log(home.path(), clock);
        log.setCanWriteLog(opt.canWriteLog);
        log.setClearInfoLineCount(opt.clearLimit);
        print("log alone (no window):", opt, drive(opt, log, [] { return true; }));
    }

    // The same through the window's memo, shown at the window's size.
    {
        ActivityLog log(home.path(), clock);
        log.setCanWriteLog(opt.canWriteLog);
        log.setClearInfoLineCount(opt.clearLimit);
        QWidget window;
        window.resize(714, 493);
        auto *column = new QVBoxLayout(&window);
        column->setContentsMargins(0, 0, 0, 0);
        auto *memo = new QPlainTextEdit(&window);
        memo->setLineWrapMode(QPlainTextEdit::NoWrap);
        memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        QFont font;
        font.setFamilies({QStringLiteral("SimSun"), QStringLiteral("WenQuanYi Micro Hei")});
        font.setPixelSize(12);
        window.setFont(font);
        column->addWidget(memo, 1);
        auto *bar = new QStatusBar(&window);
        QLabel *labels[StatusPanels::Count];
        for (QLabel *&label : labels) {
            label = new QLabel(QStringLiteral("发送短信 0 条"), bar);
            label->setFixedWidth(140);
            bar->addWidget(label);
        }
        column->addWidget(bar);
        LogMemoFeed feed(log, memo);
        StatusPanels panels(labels);
        feed.setFrameInterval(opt.frameMsecs);
        panels.setFrameInterval(opt.frameMsecs);
        window.show();
        if (!QTest::qWaitForWindowExposed(&window))
            std::printf("  (the window was not exposed)\n");
        std::function<void(int)> perLine;
        if (opt.panel)
            perLine = [&panels](int i) { panels.setText(2, QStringLiteral("发送短信数 %1 条").arg(i)); };
        const Figures f = drive(opt, log, [&] { return !feed.hasPending() && !panels.hasPending(); }, perLine);
        print("window (memo shown):", opt, f);
        const QString last = memo->document()->lastBlock().text();
        if (!last.endsWith(QString::number(81609050300010000ull + opt.n - 1)))
            std::printf("  (the memo's last line is not the last line logged: \"%s\")\n", qPrintable(last));
    }
    return 0;
}
