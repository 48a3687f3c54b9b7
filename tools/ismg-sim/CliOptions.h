// Command-line options of ismg-sim: every gateway setting has one, and the same
// names work at run time through the stdin command "set NAME VALUE".
#pragma once

#include <QHostAddress>
#include <QString>
#include <QStringList>

#include "tools/ismg-sim/IsmgConfig.h"

namespace ismg {

struct CliSetup {
    IsmgConfig config;
    QHostAddress host = QHostAddress::LocalHost;
    quint16 port = 7890;
    bool quiet = false;
    // MO messages and a burst to send once a client has logged in.
    int moCount = 0;
    int moRate = 0;
    MoCoding moCoding = MoCoding::Gbk;
    QString moText = QStringLiteral("你好，这是一条上行短信");
    bool moLong = false;
    int burst = 0;
    int burstWindow = 16;
    int burstReports = 50;
};

// Parses argv. Returns false with `message` set for --help (exitCode 0) and for
// a bad option (exitCode 2).
bool parseCli(const QStringList &arguments, CliSetup *setup, QString *message, int *exitCode);

// Applies one gateway setting by its option name ("flow-limit", "silent", ...);
// flags take on/off. False for an unknown name or a bad value.
bool setOption(IsmgConfig &config, const QString &name, const QString &value);

// The option names that setOption() knows, for the "help" command.
QStringList settingNames();

} // namespace ismg
