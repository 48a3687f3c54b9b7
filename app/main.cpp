// Program entry: the window when there is a display, the headless runner
// otherwise (or with --headless).
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/ApiLauncher.h"
#include "app/Application.h"
#include "app/Controller.h"
#include "app/Headless.h"
#include "app/TerminationSignals.h"
#include "app/MainForm.h"
#include "app/MetricsPublisher.h"
#include "app/SettingsCheck.h"
#include "store/LeftBehind.h"

namespace {

constexpr int ExitUsage = 2;

struct Options {
    bool headless = false;
    bool start = false;   // window: press Start as soon as it opens
    bool check = false;   // check the settings and the database, then exit
    QString home;         // empty: the executable's directory
    double exitAfter = -1; // seconds; negative: run until told to stop
};

void printErr(const QString &text)
{
    const QByteArray b = text.toLocal8Bit();
    std::fwrite(b.constData(), 1, size_t(b.size()), stderr);
}

// Parses before any application object exists: whether there will be a window
// decides which one is made. Returns -1 to go on, else the exit code.
int parse(int argc, char **argv, Options &o)
{
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);

    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral(
        "CMPP 2.0 SP client: sends the queued short messages to the gateway and records\n"
        "its answers, inbound messages and status reports."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and exit."));
    const QCommandLineOption headless(QStringLiteral("headless"),
        QStringLiteral("Run without a window: log lines and panel changes on standard output, "
                       "Start at once and again after CheckTime when it fails; SIGINT/SIGTERM "
                       "perform Shut and exit 0."));
    const QCommandLineOption home(QStringLiteral("home"),
        QStringLiteral("Program directory holding CMPP2.ini, BadWord.DB and Log/ "
                       "(default: the executable's directory)."),
        QStringLiteral("DIR"));
    const QCommandLineOption exitAfter(QStringLiteral("exit-after"),
        QStringLiteral("Perform Shut and exit 0 after this many seconds (the window closes)."),
        QStringLiteral("SECONDS"));
    const QCommandLineOption start(QStringLiteral("start"),
        QStringLiteral("Window: press Start as soon as the window opens (headless always starts)."));
    const QCommandLineOption check(QStringLiteral("check"),
        QStringLiteral("Check CMPP2.ini and the database's procedures without starting: each "
                       "problem on one line; exit 0 when all is well, 1 otherwise."));
    p.addOptions({help, version, headless, home, exitAfter, start, check});

    auto usageError = [](const QString &msg) {
        printErr(QStringLiteral("cmpp2sp: %1\nTry 'cmpp2sp --help'.\n").arg(msg));
        return ExitUsage;
    };
    if (!p.parse(args))
        return usageError(p.errorText());
    if (p.isSet(help)) {
        QString helpText = p.helpText();
        helpText.replace(QStringLiteral("<executable_name>"), QStringLiteral("cmpp2sp"));
        const QByteArray text = helpText.toLocal8Bit();
        std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
        return 0;
    }
    if (p.isSet(version)) {
        std::printf("cmpp2sp %s\n", CMPP2_VERSION);
        return 0;
    }
    if (!p.positionalArguments().isEmpty())
        return usageError(QStringLiteral("unexpected argument '%1'.").arg(p.positionalArguments().first()));
    o.headless = p.isSet(headless);
    o.start = p.isSet(start);
    o.check = p.isSet(check);
    if (p.isSet(home)) {
        const QFileInfo dir(p.value(home));
        if (!dir.isDir())
            return usageError(QStringLiteral("--home: '%1' is not a directory.").arg(p.value(home)));
        o.home = dir.absoluteFilePath();
    }
    if (p.isSet(exitAfter)) {
        bool ok = false;
        o.exitAfter = p.value(exitAfter).toDouble(&ok);
        if (!ok || o.exitAfter < 0 || o.exitAfter > 2e6)
            return usageError(QStringLiteral("--exit-after: '%1' is not a number of seconds.")
                                  .arg(p.value(exitAfter)));
    }
    return -1;
}

// The event loop is over. A store thread left behind at Shut, still in a
// database call, could reach objects the destructors free: the process ends
// here without them (the log lines are written as they happen, the journal
// holds what was not recorded, the instance lock goes with the process).
int endOfRun(int code)
{
    if (store::threadsLeftBehind().load() > 0) {
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(code);
    }
    return code;
}

bool haveDisplay()
{
    return qEnvironmentVariableIsSet("DISPLAY") || qEnvironmentVariableIsSet("WAYLAND_DISPLAY")
           || qEnvironmentVariableIsSet("QT_QPA_PLATFORM");
}

QString programDir(const Options &o)
{
    return o.home.isEmpty() ? QCoreApplication::applicationDirPath() : o.home;
}

int runCheck(int argc, char **argv, const Options &o)
{
    QCoreApplication app(argc, argv); // the SQL drivers are plugins
    const QString dir = programDir(o);
    const SettingsCheckReport report = checkProgramDirectory(iniFilePath(dir), dir);
    QByteArray out;
    for (const QString &line : report.problems)
        out += line.toUtf8() + '\n';
    for (const QString &line : report.notes)
        out += "note: " + line.toUtf8() + '\n';
    if (report.ok())
        out += "no problems found\n";
    std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
    return report.ok() ? 0 : 1;
}

int runHeadless(int argc, char **argv, const Options &o)
{
    CoreApplication app(argc, argv);
    Controller core(programDir(o));
    const LoadedSettings settings = loadSettings(core.iniPath());
    HeadlessRunner runner(core, settings.checkTime);
    const auto metrics = MetricsPublisher::startIfConfigured(core); // after the runner: its line is printed
    const auto api = ApiLauncher::startIfConfigured(core, metrics.get());
    if (!runner.catchSignals())
        printErr(QStringLiteral("cmpp2sp: cannot catch SIGINT/SIGTERM.\n"));
    if (o.exitAfter >= 0)
        runner.exitAfter(int(o.exitAfter * 1000));
    runner.start();
    const int code = app.exec();
    runner.flushOutput();
    return endOfRun(code);
}

int runWindow(int argc, char **argv, const Options &o)
{
    Application app(argc, argv);
    app.setApplicationName(QStringLiteral("cmpp2sp"));
    Controller core(programDir(o));
    MainWindow form(core);
    const auto metrics = MetricsPublisher::startIfConfigured(core);
    const auto api = ApiLauncher::startIfConfigured(core, metrics.get());
    form.show();
    if (o.start)
        QTimer::singleShot(0, &core, &Controller::start);
    // A session ending or a service manager stopping the program closes the
    // window, which performs Shut.
    TerminationSignals termination;
    if (!termination.catchSignals())
        printErr(QStringLiteral("cmpp2sp: cannot catch SIGINT/SIGTERM.\n"));
    QObject::connect(&termination, &TerminationSignals::received, &form, &QWidget::close);
    if (o.exitAfter >= 0) // closing the window performs Shut
        QTimer::singleShot(int(o.exitAfter * 1000), &form, &QWidget::close);
    return endOfRun(app.exec());
}

} // namespace

int main(int argc, char **argv)
{
    // A write to a closed pipe or socket (standard output read by `head`, a
    // gateway or scraper gone) is an error to handle where it happens, never
    // a reason to die without Shut.
    std::signal(SIGPIPE, SIG_IGN);
    // Without TZ the C library looks at /etc/localtime again (a stat) for
    // every local time Qt asks for: several per message in the log lines.
    // Named once, the zone is read once; a change of the machine's zone is
    // then seen at the next start.
    if (!qEnvironmentVariableIsSet("TZ"))
        qputenv("TZ", ":/etc/localtime");
    Options o;
    if (const int code = parse(argc, argv, o); code >= 0)
        return code;
    // Developer diagnostics stay quiet for operators; QT_LOGGING_RULES=cmpp.*=true
    // turns them on.
    QLoggingCategory::setFilterRules(QStringLiteral("cmpp.*.debug=false"));
    store::prepareSqliteLibrary();
    if (o.check)
        return runCheck(argc, argv, o);
    if (!o.headless && !haveDisplay()) {
        printErr(QStringLiteral("cmpp2sp: no display (DISPLAY, WAYLAND_DISPLAY and "
                                "QT_QPA_PLATFORM are unset): running headless.\n"));
        o.headless = true;
    }
    return o.headless ? runHeadless(argc, argv, o) : runWindow(argc, argv, o);
}
