// The console's read-only view of CMPP2.ini: every key of the [Option]
// section in the file's order with its value, as the program reads it, and
// every secret shown as "***" (Passwd, WebhookSecret, any password, token or
// secret by its name, and the passwords inside AdoConn).
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace console {

using SettingRows = QList<QPair<QString, QString>>;

// Empty rows and *error when the file cannot be read.
SettingRows readSettingsView(const QString &iniPath, const QString &programDir, QString *error);
// Whether a key's value is a secret by its name alone.
bool isSecretKey(const QString &key);
// The value as shown.
QString shownValue(const QString &key, const QString &value, const QString &programDir);
QByteArray settingsJson(const QString &iniPath, const QString &programDir);

} // namespace console
