// CMPP2.ini: section [Option], read with the rules of a classic Windows ini
// reader (names without regard to case, values trimmed and cut at 2047
// characters, integers in decimal or 0x/$ hex, GBK text).
#pragma once

#include <QString>

struct TCMPP2Parameters {
    qint32 DelayTime = 20;
    qint32 MaxRecCount = 500;
    qint32 ClearInfoLineCount = 1000;
    QString SPCode;
    QString SPCorpID;
    QString Passwd;
    QString CanWriteLog = QStringLiteral("0");
    QString CanPackBadWord = QStringLiteral("0");
    QString BaseFetchFlag = QStringLiteral("1");
};

// Reads one ini file; a missing or unreadable file gives every default.
class IniFile {
public:
    explicit IniFile(const QString &path);
    QString readString(const QString &section, const QString &key, const QString &def) const;
    qint32 readInteger(const QString &section, const QString &key, qint32 def) const;

private:
    QString m_path;
};

struct LoadedSettings {
    TCMPP2Parameters params;
    qint32 loopTime = 1000;   // LoopTimer interval, ms
    qint32 checkTime = 60000; // CheckTimer interval, ms
    qint32 recordThreads = 4; // size of the recording pool
    bool verifyGateway = true; // check the gateway's AuthenticatorISMG
    // Long inbound messages: "1" joins their parts into one stored message;
    // anything else stores one row per part.
    QString joinLongMO = QStringLiteral("0");
    qint32 longMOTimeout = 600; // s a joined message waits for missing parts
};

// Full path of CMPP2.ini in the program directory.
QString GetIniConfigFile(const QString &programDir);
LoadedSettings LoadParameters(const QString &iniPath);

// Read again at every connection attempt / every Start.
struct GatewayAddress {
    QString ip = QStringLiteral("127.0.0.1");
    qint32 port = 7890;
};
GatewayAddress readGatewayAddress(const QString &iniPath);
QString readAdoConn(const QString &iniPath);
