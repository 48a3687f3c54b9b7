#include "console/SettingsView.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

#include "cmpp/Gbk.h"
#include "store/Database.h"

namespace console {

namespace {

constexpr int MaxValueLength = 2047; // as the program's reader cuts values
const QString Hidden = QStringLiteral("***");

QString decode(const QByteArray &bytes)
{
    // GBK, or UTF-8 when the file starts with its byte-order mark, as the program reads it.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return QString::fromUtf8(bytes.mid(3));
    return gbk::toUnicode(bytes);
}

} // namespace

bool isSecretKey(const QString &key)
{
    const QString k = key.toLower();
    // ApiTokenFile names the file that holds the tokens, not a token.
    if (k.endsWith(QLatin1String("file")))
        return false;
    for (const char *word : {"passw", "pwd", "secret", "token"})
        if (k.contains(QLatin1String(word)))
            return true;
    return false;
}

QString shownValue(const QString &key, const QString &value, const QString &programDir)
{
    if (value.isEmpty())
        return value;
    if (key.compare(QLatin1String("AdoConn"), Qt::CaseInsensitive) == 0) {
        const store::ConnectionSpec spec = store::parseConnectionString(value, programDir);
        // A string the program cannot use is not shown at all: where its
        // password sits is not known.
        if (spec.backend == store::Backend::None || spec.redacted.isEmpty())
            return Hidden;
        // The program hides the passwords it knows how to find; anything
        // else named like one (an odd key of a driver) is hidden here too.
        static const QRegularExpression passwordLike(
            QStringLiteral("((?:pass|pwd|secret)[^=;&\\s]*\\s*=\\s*)('[^']*'|\\{[^}]*\\}|[^;&\\s]*)"),
            QRegularExpression::CaseInsensitiveOption);
        QString shown = spec.redacted;
        shown.replace(passwordLike, QStringLiteral("\\1***"));
        for (const QString &secret : spec.secrets)
            if (!secret.isEmpty() && shown.contains(secret))
                return Hidden;
        return shown;
    }
    return isSecretKey(key) ? Hidden : value;
}

SettingRows readSettingsView(const QString &iniPath, const QString &programDir, QString *error)
{
    QFile f(iniPath);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1 cannot be read: %2").arg(iniPath, f.errorString());
        return {};
    }
    const QStringList lines = decode(f.readAll()).split(QLatin1Char('\n'));
    SettingRows rows;
    QSet<QString> seen;
    bool inOption = false;
    bool optionDone = false; // the first [Option] counts
    for (QString line : lines) {
        line = line.trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            const qsizetype end = line.indexOf(QLatin1Char(']'));
            const QString name = line.mid(1, end < 0 ? -1 : end - 1).trimmed();
            if (inOption)
                optionDone = true;
            inOption = !optionDone && name.compare(QLatin1String("Option"), Qt::CaseInsensitive) == 0;
            continue;
        }
        if (!inOption || line.isEmpty() || line.startsWith(QLatin1Char(';')))
            continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0)
            continue;
        const QString key = line.left(eq).trimmed();
        if (key.isEmpty() || seen.contains(key.toLower()))
            continue;
        seen.insert(key.toLower());
        const QString value = line.mid(eq + 1).trimmed().left(MaxValueLength);
        rows.append({key, shownValue(key, value, programDir)});
    }
    return rows;
}

QByteArray settingsJson(const QString &iniPath, const QString &programDir)
{
    QString error;
    const SettingRows rows = readSettingsView(iniPath, programDir, &error);
    QJsonArray list;
    for (const auto &[key, value] : rows)
        list.append(QJsonObject{{QStringLiteral("key"), key}, {QStringLiteral("value"), value}});
    QJsonObject o{{QStringLiteral("file"), iniPath}, {QStringLiteral("settings"), list}};
    if (!error.isEmpty())
        o.insert(QStringLiteral("error"), error);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

} // namespace console
