// ismg-sim: the gateway simulator as a program. Prints "LISTEN <addr> <port>"
// first, then one line per event; takes commands on stdin; exits 0 with a
// final STATS line on quit, SIGTERM or SIGINT.
#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

#include "tools/ismg-sim/CliOptions.h"
#include "tools/ismg-sim/Console.h"
#include "tools/ismg-sim/IsmgGateway.h"

using namespace ismg;

namespace {

int g_signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signalPipe[0], &b, 1);
}

void printLine(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ismg-sim"));
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // scripts read the lines as they come

    CliSetup setup;
    QString message;
    int exitCode = 0;
    if (!parseCli(app.arguments(), &setup, &message, &exitCode)) {
        std::fputs(qPrintable(message + '\n'), exitCode == 0 ? stdout : stderr);
        return exitCode;
    }

    IsmgGateway gateway(setup.config);
    if (!gateway.listen(setup.port, setup.host)) {
        std::fprintf(stderr, "ismg-sim: cannot listen on %s:%u: %s\n",
                     qPrintable(setup.host.toString()), unsigned(setup.port),
                     qPrintable(gateway.errorString()));
        return 1;
    }
    printLine("LISTEN " + gateway.address().toString().toUtf8() + ' '
              + QByteArray::number(gateway.port()));

    Console console(&gateway, printLine, setup.quiet);
    auto finish = [&] {
        console.printStats();
        app.quit();
    };
    QObject::connect(&console, &Console::quitRequested, &app, finish);

    // SIGTERM and SIGINT reach the event loop through a socket pair.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) == 0) {
        auto *n = new QSocketNotifier(g_signalPipe[1], QSocketNotifier::Read, &app);
        QObject::connect(n, &QSocketNotifier::activated, &app, [n, finish] {
            char b;
            [[maybe_unused]] ssize_t r = ::read(g_signalPipe[1], &b, 1);
            n->setEnabled(false);
            finish();
        });
        struct sigaction sa = {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
    }

    // Commands, one per line. At end of input the simulator keeps running.
    QByteArray pending;
    auto *in = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &app);
    QObject::connect(in, &QSocketNotifier::activated, &app, [in, &pending, &console] {
        char buf[4096];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            in->setEnabled(false);
            return;
        }
        pending.append(buf, n);
        qsizetype eol;
        while ((eol = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(eol);
            pending.remove(0, eol + 1);
            console.execute(QString::fromUtf8(line));
        }
    });

    if (setup.moCount > 0)
        gateway.sendMo(setup.moCount, setup.moRate, setup.moCoding, setup.moText, setup.moLong);
    if (setup.burst > 0)
        gateway.startBurst(setup.burst, setup.burstWindow, setup.burstReports);

    return app.exec();
}
