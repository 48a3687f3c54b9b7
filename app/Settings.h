// CMPP2.ini: section [Option], read with the rules of a classic Windows ini
// reader (names without regard to case, values trimmed and cut at 2047
// characters, integers in decimal or 0x/$ hex, GBK text).
#pragma once

#include <QHash>
#include <QString>
#include <optional>

#include "cmpp/Version.h"

struct IniParameters {
    qint32 DelayTime = 20;
    qint32 MaxRecCount = 500;
    qint32 ClearInfoLineCount = 1000;
    QString SPCode;
    QString SPCorpID;
    QString Passwd;
    // On/off flags: on only when written exactly "1" (see iniFlag).
    bool CanWriteLog = false;
    bool CanPackBadWord = false;
    QString BaseFetchFlag = QStringLiteral("1");
};

// Reads one ini file once, on construction; a missing or unreadable file
// gives every default, and error() says which of the two it was.
class IniFile {
public:
    enum class FileState { Read, Missing, Unreadable };

    explicit IniFile(const QString &path);
    QString readString(const QString &section, const QString &key, const QString &def) const;
    qint32 readInteger(const QString &section, const QString &key, qint32 def) const;
    // The value as written (trimmed and cut), nullopt when the key is absent.
    std::optional<QString> value(const QString &section, const QString &key) const;
    // Empty when the file was read; else e.g. "CMPP2.ini not found: /path".
    QString error() const { return m_error; }
    FileState fileState() const { return m_state; }
    QString path() const { return m_path; }

private:
    QString m_path;
    FileState m_state = FileState::Read;
    QString m_error;
    // Lower-case section name -> lower-case key -> value; first of a name wins.
    QHash<QString, QHash<QString, QString>> m_sections;
};

// An on/off flag as the ini text gives it (already trimmed): on only for
// exactly "1"; "yes", "2", "11" and the like are off, as --check says.
inline bool iniFlag(const QString &text) { return text == QLatin1String("1"); }

// Decimal with an optional sign, or hexadecimal after "0x"/"$"; nullopt for
// anything else, so that a caller can tell a value that fell back to its default.
std::optional<qint32> parseIniInteger(const QString &text);

struct LoadedSettings {
    IniParameters params;
    qint32 loopTime = 1000;   // LoopTimer interval, ms
    qint32 checkTime = 60000; // CheckTimer interval, ms
    qint32 recordThreads = 4; // size of the recording pool
    bool verifyGateway = true; // check the gateway's AuthenticatorISMG
    qint32 window = 16;  // SUBMITs unanswered at a time (0: no limit)
    qint32 maxRate = 0;  // SUBMITs per second (0: no cap)
    qint32 connections = 1; // links to the gateway, each with its own window
    // The protocol version spoken on every link, as written ("2.0" or
    // "3.0"); protocolVersion() tells whether it is one of them.
    QString version = QStringLiteral("2.0");
    // Long inbound messages (JoinLongMO): on joins their parts into one
    // stored message; off stores one row per part.
    bool joinLongMO = false;
    qint32 longMOTimeout = 600; // s a joined message waits for missing parts
    QString fileError;        // empty, or why CMPP2.ini could not be read
    // The metrics and health endpoint: MetricsPort 0 leaves it off.
    qint32 metricsPort = 0;
    QString metricsAddress = QStringLiteral("127.0.0.1");
    // The name this program goes by among the instances that share one
    // server database (the procedures' @InstanceID); absent or empty: the
    // BaseFetchFlag text, so one instance per fetch flag needs no new key.
    QString instanceId = QStringLiteral("1");
    // Retention: finished rows older than keepDays leave the store (0: kept
    // for ever), archived first under archiveDir when it is set (relative:
    // from the program directory); log files older than keepLogDays are
    // removed (0: kept for ever). A negative value counts as 0.
    qint32 keepDays = 0;
    QString archiveDir;
    qint32 keepLogDays = 0;
    // The HTTP API for applications: ApiPort 0 leaves it off. Paths as
    // written (relative ones are taken from the program directory).
    qint32 apiPort = 0;
    QString apiAddress = QStringLiteral("127.0.0.1");
    QString apiTokenFile = QStringLiteral("ApiTokens");
    QString apiCertificate;
    QString apiPrivateKey;
    QString moWebhookUrl;
    QString reportWebhookUrl;
    QString webhookSecret; // never logged or shown
};

// A version by its name, "2.0" or "3.0" (blanks around it ignored); nullopt
// for anything else.
std::optional<cmpp::Version> protocolVersion(const QString &text);
// The operator's line for a Version that is neither.
QString badVersionLine(const QString &text);

// ArchiveDir as an absolute path (empty when not set).
QString archiveDirectory(const QString &archiveDir, const QString &programDir);

// CheckTime gives the link-test period and, headless, the wait before Start
// is tried again. Tiny values would flood the gateway and the log with link
// tests, and a failing Start with retries: each has a floor. 0 (or less)
// keeps its meaning: no link tests, and a retry after 30 s.
constexpr qint32 LinkTestFloorMs = 10000;
constexpr qint32 StartRetryFloorMs = 1000;
constexpr qint32 DefaultStartRetryMs = 30000;
qint32 linkTestPeriodMs(qint32 checkTime);
qint32 startRetryMs(qint32 checkTime);
// The operator's line saying that CheckTime was raised to its floor, and which
// value is used; empty when it was not.
QString checkTimeFloorLine(qint32 checkTime);

// The operator's line naming a CMPP2.ini that is missing or cannot be read
// (every setting then has its default); empty when the file was read.
QString settingsFileLine(const IniFile &ini);

// Full path of CMPP2.ini in the program directory.
QString iniFilePath(const QString &programDir);
LoadedSettings loadSettings(const QString &iniPath);
LoadedSettings loadSettings(const IniFile &ini); // from a file already read

// Read again at every connection attempt / every Start.
struct GatewayAddress {
    QString ip = QStringLiteral("127.0.0.1");
    qint32 port = 7890;
    // Empty when the port can be dialled; else why not: a port outside
    // 1-65535, which a 16-bit socket port would silently wrap (99999 -> 34463).
    QString error;
    QString fileError; // as LoadedSettings::fileError; the defaults are dialled
    bool isValid() const { return error.isEmpty(); }
};
GatewayAddress readGatewayAddress(const QString &iniPath);
QString readAdoConn(const QString &iniPath);
