/*
 * Turns option names and their text values into changes of an IsmgConfig, both at start and at run
 * time. One table, built in settings(), pairs each name with a function that checks the text and
 * stores it. setOption() looks a name up there, and parseCli() registers the same rows with
 * QCommandLineParser and then applies those that were given. Options outside the table, such as
 * port or mo-count, are declared and read in parseCli() alone, so setOption() does not know them.
 */
#include "tools/ismg-sim/CliOptions.h"

#include <QCommandLineParser>
#include <functional>

#include "tools/ismg-sim/MoContent.h"

namespace ismg {

namespace {

// Writes the result only when the whole text is a number of at least min, so a refused value
// leaves the old one in place. With the default min, "12x", an empty text and "-1" all fail;
// force-status passes -1 as min to let that value through.
bool toInt(const QString &v, int *out, int min = 0)
{
    bool ok = false;
    const int n = v.toInt(&ok);
    if (!ok || n < min)
        return false;
    *out = n;
    return true;
}

// Case is ignored. Any other word, and an empty text too, is refused without touching the result.
bool toFlag(const QString &v, bool *out)
{
    const QString s = v.toLower();
    if (s == "on" || s == "1" || s == "true" || s == "yes")
        *out = true;
    else if (s == "off" || s == "0" || s == "false" || s == "no")
        *out = false;
    else
        return false;
    return true;
}

// A null valueName has two effects in parseCli(): the option is registered without an argument,
// and it is applied with the text "on". Through setOption() a flag still takes its on or off as
// text.
struct Setting {
    const char *name;
    const char *valueName; // nullptr: a flag
    const char *help;
    // Returns false for text it cannot use; the table's functions then leave the config as it was.
    std::function<bool(IsmgConfig &, const QString &)> apply;
};

// The table is built on the first call and lives until the program ends, so references into it
// stay valid. Its order is the order of the help text and of settingNames().
const QList<Setting> &settings()
{
    static const QList<Setting> table{
        {"version", "V", "protocol version spoken and checked: 2.0 (default) or 3.0",
         [](IsmgConfig &c, const QString &v) {
             const std::optional<cmpp::Version> version = cmpp::parseVersion(v.toLatin1());
             if (!version)
                 return false;
             c.version = *version;
             return true;
         }},
        {"sp-id", "ID", "SP id the login must carry (Source_Addr)",
         [](IsmgConfig &c, const QString &v) { c.spId = v.toUtf8(); return true; }},
        {"secret", "TEXT", "shared secret of the authenticator",
         [](IsmgConfig &c, const QString &v) { c.secret = v.toUtf8(); return true; }},
        {"force-status", "S", "answer every CONNECT with Status S (-1: check it)",
         [](IsmgConfig &c, const QString &v) { return toInt(v, &c.forceStatus, -1); }},
        {"no-connect-resp", nullptr, "never answer CONNECT",
         [](IsmgConfig &c, const QString &v) { return toFlag(v, &c.noConnectResp); }},
        {"close-on-login-fail", nullptr, "close the link after a refused login",
         [](IsmgConfig &c, const QString &v) { return toFlag(v, &c.closeOnLoginFail); }},
        {"max-connections", "N",
         "logged-in connections allowed at once (0: no cap); a login beyond them is refused with "
         "CONNECT_RESP Status 5 (other error: too many connections) and the connection closed",
         [](IsmgConfig &c, const QString &v) { return toInt(v, &c.maxConnections); }},
        {"active-test-ms", "MS", "send our own ACTIVE_TEST on this period (0: never)",
         [](IsmgConfig &c, const QString &v) { return toInt(v, &c.activeTestPeriodMs); }},
        {"gateway-code", "N", "ISMG code inside every Msg_Id (22 bits)",
         [](IsmgConfig &c, const QString &v) {
             // Parsed into a local first, so that the range is checked before anything is stored.
             // 0x3FFFFF is 4194303, the largest number that fits in 22 bits.
             int n = 0;
             if (!toInt(v, &n) || n > 0x3FFFFF)
                 return false;
             c.gatewayCode = quint32(n);
             return true;
         }},
        {"result-every", "N:R", "answer every Nth SUBMIT with Result R (0:0 off)",
         [](IsmgConfig &c, const QString &v) {
             // "10:8" gives N = 10 and R = 8. Both halves are checked before either is stored, and
             // R stops at 255 because it is kept in one byte.
             const QStringList p = v.split(':');
             int n = 0, r = 0;
             if (p.size() != 2 || !toInt(p[0], &n) || !toInt(p[1], &r) || r > 255)
                 return false;
             c.resultEveryN = n;
             c.resultValue = quint8(r);
             return true;
         }},
        {"flow-limit", "N", "Result 8 for SUBMITs beyond N per second (0: off)",
         [](IsmgConfig &c, const QString &v) { return toInt(v, &c.flowLimitPerSecond); }},
        {"resp-delay-ms", "MS", "send each SUBMIT_RESP this late",
         [](IsmgConfig &c, const QString &v) { return toInt(v, &c.respDelayMs); }},
        {"no-resp", nullptr, "never answer SUBMIT",
         [](IsmgConfig &c, const QString &v) { return toFlag(v, &c.noSubmitResp); }},
        {"max-content", "N", "Result 6 for a Msg_Length above N (0: off)",
         [](IsmgConfig &c, const QString &v) { return toInt(v, &c.maxContentLength); }},
        {"report-delay-ms", "MS", "status report this long after the SUBMIT_RESP (0: right behind it)",
         [](IsmgConfig &c, const QString &v) { return toInt(v, &c.reportDelayMs); }},
        {"stat", "TEXT", "Stat of the status reports (7 bytes, default DELIVRD)",
         [](IsmgConfig &c, const QString &v) { c.reportStat = v.toUtf8().left(7); return true; }},
        {"no-reports", nullptr, "send no status reports",
         [](IsmgConfig &c, const QString &v) {
             // The option is worded as a negative and the field as a positive, so "on" stores
             // false in sendReports and "off" turns the reports back on.
             bool off = false;
             if (!toFlag(v, &off))
                 return false;
             c.sendReports = !off;
             return true;
         }},
        {"mo-src", "NUMBER", "Src_terminal_Id of MO messages (the handset)",
         [](IsmgConfig &c, const QString &v) { c.moSrcTerminalId = v.toUtf8(); return true; }},
        {"mo-dest", "NUMBER", "Dest_Id of MO messages (the SP's number)",
         [](IsmgConfig &c, const QString &v) { c.moDestId = v.toUtf8(); return true; }},
        {"mo-service", "ID", "Service_Id of MO messages",
         [](IsmgConfig &c, const QString &v) { c.moServiceId = v.toUtf8(); return true; }},
        {"mo-ref16", nullptr, "long MO messages with a 16-bit reference (IEI 08)",
         [](IsmgConfig &c, const QString &v) { return toFlag(v, &c.moReference16); }},
        {"mo-reverse-parts", nullptr, "send the parts of a long MO message last first",
         [](IsmgConfig &c, const QString &v) { return toFlag(v, &c.moPartsReversed); }},
        {"mo-duplicate-part", "N", "send part N of each long MO message twice (0: none)",
         [](IsmgConfig &c, const QString &v) { return toInt(v, &c.moDuplicatePart); }},
        {"redeliver-ms", "MS", "resend a DELIVER answered with Result != 0 or lost with its link",
         [](IsmgConfig &c, const QString &v) { return toInt(v, &c.redeliverMs); }},
        {"silent", nullptr, "read everything, answer and send nothing",
         [](IsmgConfig &c, const QString &v) { return toFlag(v, &c.silent); }},
        {"drop-every-ms", "MS", "abort every connection on this period (0: never)",
         [](IsmgConfig &c, const QString &v) { return toInt(v, &c.dropEveryMs); }},
        {"split-bytes", "N", "write every packet in chunks of N bytes (1: byte by byte; 0: off)",
         [](IsmgConfig &c, const QString &v) { return toInt(v, &c.splitBytes); }},
        {"join", "N", "gather up to N packets into one write (0: off)",
         [](IsmgConfig &c, const QString &v) { return toInt(v, &c.joinPackets); }},
        {"join-wait-ms", "MS", "longest a gathered packet waits for companions",
         [](IsmgConfig &c, const QString &v) { return toInt(v, &c.joinWaitMs); }},
    };
    return table;
}

} // namespace

bool setOption(IsmgConfig &config, const QString &name, const QString &value)
{
    // The name must match exactly, case included. The caller gets the same false for an unknown
    // name as for a bad value.
    for (const Setting &s : settings()) {
        if (name == QLatin1String(s.name))
            return s.apply(config, value);
    }
    return false;
}

QStringList settingNames()
{
    QStringList names;
    for (const Setting &s : settings())
        names << QString::fromLatin1(s.name);
    return names;
}

bool parseCli(const QStringList &arguments, CliSetup *setup, QString *message, int *exitCode)
{
    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral(
        "A CMPP 2.0 or 3.0 gateway (ISMG) on a loopback port, for tests, the demo and benchmarks.\n"
        "Prints one line per event; the first is \"LISTEN <address> <port>\".\n"
        "Reads commands from stdin: mo COUNT [coding] [text], molong COUNT [coding] [text],\n"
        "burst N [window] [report%] [per second], drop, silent on|off, split N, join N, badlen [N],\n"
        "terminate, activetest, set NAME VALUE (any setting below), stats, help, quit.\n"
        "Several clients may connect and log in with one account at once (--max-connections\n"
        "caps them); each SUBMIT line names the connection it came on (id=).\n"
        "SIGTERM, SIGINT and quit print the final STATS line and exit 0."));
    // This only declares the option. parse() does not act on it, so "help" is looked for by hand
    // below.
    p.addHelpOption();
    p.addOption({"host", "Address to listen on (default 127.0.0.1).", "ADDR"});
    p.addOption({"port", "Port to listen on; 0 picks a free one (default 7890).", "N"});
    p.addOption({"quiet", "Print only LISTEN, CONNECT, DISCONNECT, LOGIN, BROKEN, BURST and STATS."});
    // Taking the options from the table means that a new row there appears on the command line, in
    // the help text and in setOption() without a change here.
    for (const Setting &s : settings()) {
        if (s.valueName)
            p.addOption({QString::fromLatin1(s.name), QString::fromLatin1(s.help),
                         QString::fromLatin1(s.valueName)});
        else
            p.addOption({QString::fromLatin1(s.name), QString::fromLatin1(s.help)});
    }
    // These describe traffic to send after a login rather than how the gateway behaves, so they
    // end up in fields of CliSetup and not in its config.
    p.addOption({"mo-count", "Send N MO messages once a client has logged in.", "N"});
    p.addOption({"mo-rate", "MO messages per second (0: as fast as possible).", "N"});
    p.addOption({"mo-coding", "gbk (15), ucs2 (8) or ascii (0).", "CODING"});
    p.addOption({"mo-text", "Text of the MO messages.", "TEXT"});
    p.addOption({"mo-long", "Send each MO as a long message: segments behind a user-data header."});
    p.addOption({"burst", "Push N DELIVERs (MO and reports mixed) as fast as they are answered.", "N"});
    p.addOption({"burst-window", "Unanswered DELIVERs allowed during a burst (default 16).", "N"});
    p.addOption({"burst-reports", "Percentage of status reports in a burst (default 50).", "PCT"});

    // Always returns false, so that a failing check can set the message and the exit code and
    // leave in one statement.
    auto fail = [&](const QString &text) {
        *message = text;
        *exitCode = 2;
        return false;
    };
    // parse() reports a bad option through its return value, whereas process() would print and end
    // the program itself, leaving the caller no say.
    if (!p.parse(arguments))
        return fail(p.errorText());
    // This also catches a value written after a flag: in "--silent on" the flag takes no argument,
    // so "on" is left over as a positional one.
    if (!p.positionalArguments().isEmpty())
        return fail(QStringLiteral("unexpected argument: %1").arg(p.positionalArguments().first()));
    // Tested after the two checks above, so a bad option next to --help gives exit code 2 and not
    // the help text.
    if (p.isSet("help")) {
        *message = p.helpText();
        *exitCode = 0;
        return false;
    }

    // From here on the result is filled in as each option is checked. After a false return it may
    // be partly changed and should not be used.
    CliSetup &s = *setup;
    s.config.keepSubmits = false; // the lines on stdout are the record
    // setAddress() takes a numeric IPv4 or IPv6 address and does no name lookup, so "localhost" is
    // refused.
    if (p.isSet("host") && !s.host.setAddress(p.value("host")))
        return fail(QStringLiteral("bad --host: %1").arg(p.value("host")));
    int n = 0;
    if (p.isSet("port")) {
        // The upper limit has to be checked while the number is still an int: narrowed to quint16,
        // 65536 would turn into 0, which means "pick a free port".
        if (!toInt(p.value("port"), &n) || n > 65535)
            return fail(QStringLiteral("bad --port: %1").arg(p.value("port")));
        s.port = quint16(n);
    }
    s.quiet = p.isSet("quiet");
    for (const Setting &x : settings()) {
        const QString name = QString::fromLatin1(x.name);
        // Settings are applied in table order, whatever their order on the command line. If one is
        // given twice, value() returns the last.
        if (p.isSet(name) && !x.apply(s.config, x.valueName ? p.value(name) : QStringLiteral("on")))
            return fail(QStringLiteral("bad --%1: %2").arg(name, p.value(name)));
    }
    // An option that was not given counts as success and leaves the default from CliSetup.
    auto intOption = [&](const char *name, int *out) {
        if (p.isSet(name) && !toInt(p.value(name), out))
            return fail(QStringLiteral("bad --%1: %2").arg(name, p.value(name)));
        return true;
    };
    // The chain stops at the first bad option, and fail() has already stored its message and exit
    // code by then.
    if (!intOption("mo-count", &s.moCount) || !intOption("mo-rate", &s.moRate)
        || !intOption("burst", &s.burst) || !intOption("burst-window", &s.burstWindow)
        || !intOption("burst-reports", &s.burstReports))
        return false;
    if (p.isSet("mo-coding") && !parseCoding(p.value("mo-coding"), &s.moCoding))
        return fail(QStringLiteral("bad --mo-coding: %1").arg(p.value("mo-coding")));
    if (p.isSet("mo-text"))
        s.moText = p.value("mo-text");
    s.moLong = p.isSet("mo-long");
    return true;
}

} // namespace ismg
