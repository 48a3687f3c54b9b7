// The window's cost: the same outbound run headless and with the window
// shown on a private X server (Xvfb), one after the other in the same run.
#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include "bench/Harness.h"
#include "bench/Scenarios.h"

namespace bench {

bool runWindowBesideHeadless(const Options &opt, Summary &summary)
{
    say(QStringLiteral("\n== Window beside headless (outbound, SQLite)"));
    Options headless = opt;
    headless.databaseLimit = false; // the headless run is the baseline here
    headless.windowDisplay.clear();
    bool ok = runOutbound(headless, false, summary);

    const QString display = QStringLiteral(":97");
    const QString socket = QStringLiteral("/tmp/.X11-unix/X97");
    QProcess xvfb;
    xvfb.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    xvfb.start(QStringLiteral("Xvfb"), {display, QStringLiteral("-screen"), QStringLiteral("0"),
                                        QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"),
                                        QStringLiteral("tcp")});
    if (!xvfb.waitForStarted(5000)
        || !pollUntil(10000, 50, [&] { return QFileInfo::exists(socket); })) {
        say(QStringLiteral("  FAILED: Xvfb did not start (apt-get install xvfb)"));
        return false;
    }
    Options windowed = headless;
    windowed.windowDisplay = display;
    ok &= runOutbound(windowed, false, summary);
    xvfb.terminate();
    xvfb.waitForFinished(5000);
    return ok;
}

} // namespace bench
