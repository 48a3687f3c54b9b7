// CMPP2.ini reading with the rules of the classic Windows profile reader the
// file format comes from: the first [section] of a name, the first key of a
// name in it, names without regard to case, values trimmed of blanks and tabs
// and cut to 2047 characters.
#include "app/Settings.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <optional>

#include "cmpp/Gbk.h"

namespace {

const QString kSection = QStringLiteral("Option");
constexpr qsizetype kMaxValue = 2047; // the profile reader's 2048-character buffer

// The result is a view into the caller's text, which must outlive it.
QStringView trimBlanks(QStringView s)
{
    qsizetype b = 0, e = s.size();
    while (b < e && (s[b] == u' ' || s[b] == u'\t'))
        ++b;
    while (e > b && (s[e - 1] == u' ' || s[e - 1] == u'\t'))
        --e;
    return s.mid(b, e - b);
}

// Blank and every control character (codes up to 32) off both ends.
QString trimControls(const QString &s)
{
    qsizetype b = 0, e = s.size();
    while (b < e && s[b].unicode() <= 0x20)
        ++b;
    while (e > b && s[e - 1].unicode() <= 0x20)
        --e;
    return s.mid(b, e - b);
}

// The file as text: GBK, the code page the file is written in. A file that an
// editor saved as UTF-8 with a byte-order mark is read as UTF-8 instead.
QString readText(const QString &path, QString *error, IniFile::FileState *state)
{
    // The state is Unreadable from the start, so a failed open or read only has to fill in the
    // error. It becomes Read once all bytes have arrived.
    QFile f(path);
    *state = IniFile::FileState::Unreadable;
    if (!f.exists()) {
        *state = IniFile::FileState::Missing;
        *error = QStringLiteral("CMPP2.ini not found: %1").arg(QDir::toNativeSeparators(path));
        return {};
    }
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("CMPP2.ini cannot be read: %1: %2")
                     .arg(QDir::toNativeSeparators(path), f.errorString());
        return {};
    }
    const QByteArray bytes = f.readAll();
    // readAll() has no failure result of its own and may return part of the file, so the error is
    // asked for separately. A partly read file is dropped whole rather than parsed.
    if (f.error() != QFileDevice::NoError) {
        *error = QStringLiteral("CMPP2.ini cannot be read: %1: %2")
                     .arg(QDir::toNativeSeparators(path), f.errorString());
        return {};
    }
    *state = IniFile::FileState::Read;
    // The three mark bytes are cut off. Left in, they would stand before the first line, and a
    // section header there would not begin with its bracket.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return QString::fromUtf8(bytes.mid(3));
    return gbk::toUnicode(bytes);
}

// Every key of every section in one pass. Only the first section of a name
// counts, and in it only the first line of a key.
QHash<QString, QHash<QString, QString>> parseSections(const QString &text)
{
    QHash<QString, QHash<QString, QString>> sections;
    QString current; // lower-case name of the section being read
    // False until the first section header, so keys above it are ignored. It turns false again
    // inside a repeated section, whose lines are skipped.
    bool reading = false;
    QStringView rest(text);
    while (!rest.isEmpty()) {
        // A line ends at CR, LF or the pair CR LF, which is consumed as one below. Each pass
        // removes at least one character, so the loop ends.
        qsizetype end = 0;
        while (end < rest.size() && rest[end] != u'\n' && rest[end] != u'\r')
            ++end;
        const QStringView line = trimBlanks(rest.left(end));
        rest = rest.mid(end);
        if (rest.startsWith(u"\r\n"))
            rest = rest.mid(2);
        else if (!rest.isEmpty())
            rest = rest.mid(1);

        // A semicolon marks a comment only at the start of a line; later in a line it belongs to
        // the value.
        if (line.isEmpty() || line.startsWith(u';'))
            continue;
        if (line.startsWith(u'[')) {
            // For "[Option]" the bracket is at 7 and the 6 characters after the first are the
            // name. Without a closing bracket mid() gets -1 and takes the rest of the line, so
            // "[Option" names the same section. Text after the bracket is ignored.
            const qsizetype close = line.indexOf(u']');
            const QString name =
                trimBlanks(line.mid(1, close < 0 ? -1 : close - 1)).toString().toLower();
            // The name is entered as soon as its header is seen, so even an empty first section
            // hides a later one of the same name.
            reading = !sections.contains(name);
            if (reading) {
                current = name;
                sections.insert(name, {});
            }
            continue;
        }
        if (!reading)
            continue;
        // The first equals sign splits the line, so a value may contain more of them:
        // "AdoConn=a=b;c=d" gives the value "a=b;c=d". A line without one is skipped.
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0)
            continue;
        QHash<QString, QString> &keys = sections[current];
        const QString key = trimBlanks(line.left(eq)).toString().toLower();
        // The first line of a key wins even when its value is empty.
        if (!keys.contains(key))
            keys.insert(key, trimBlanks(line.mid(eq + 1)).left(kMaxValue).toString());
    }
    return sections;
}

} // namespace

// Decimal with an optional sign, or hexadecimal after "0x"/"$" (optionally
// signed); the whole text must be the number and fit 32 bits.
std::optional<qint32> parseIniInteger(const QString &s)
{
    QStringView v(s);
    bool negative = false;
    // The sign comes before the base prefix: "-$10" is -16, while "$-10" fails at the minus.
    if (!v.isEmpty() && (v[0] == u'+' || v[0] == u'-')) {
        negative = v[0] == u'-';
        v = v.mid(1);
    }
    int base = 10;
    if (v.startsWith(u'$')) {
        base = 16;
        v = v.mid(1);
    } else if (v.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        base = 16;
        v = v.mid(2);
    }
    // A sign or prefix with no digits after it, such as "-" or "0x", is not a number; nor is empty
    // text.
    if (v.isEmpty())
        return std::nullopt;
    quint64 magnitude = 0;
    for (QChar c : v) {
        int d;
        if (c >= u'0' && c <= u'9')
            d = c.unicode() - '0';
        else if (base == 16 && c >= u'a' && c <= u'f')
            d = c.unicode() - 'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F')
            d = c.unicode() - 'A' + 10;
        else
            return std::nullopt;
        magnitude = magnitude * base + d;
        // Checked after each digit, so the value going into the next multiplication is at most 32
        // bits wide and the 64-bit product cannot overflow, however long the text is.
        if (magnitude > 0xFFFFFFFFull)
            return std::nullopt;
    }
    if (base == 10) {
        // The negative range reaches one further: -2147483648 is accepted, 2147483648 is not. The
        // negation is done in 64 bits because that magnitude does not fit a qint32.
        if (magnitude > (negative ? 2147483648ull : 2147483647ull))
            return std::nullopt;
        return negative ? qint32(-qint64(magnitude)) : qint32(magnitude);
    }
    // Hexadecimal spans the full 32 bits: $FFFFFFFF is -1.
    const qint32 bits = qint32(quint32(magnitude));
    // Negated as unsigned, where wrapping is defined. "-$1" becomes $FFFFFFFF, which is -1, and
    // "-$80000000" stays -2147483648 where a signed negation would overflow.
    return negative ? qint32(0u - quint32(bits)) : bits;
}

// A file that is missing or cannot be read gives empty text and so no sections. Lookups then fall
// back to their defaults, and only error() and fileState() tell the difference.
IniFile::IniFile(const QString &path) : m_path(path)
{
    const QString text = readText(path, &m_error, &m_state);
    m_sections = parseSections(text);
}

std::optional<QString> IniFile::value(const QString &section, const QString &key) const
{
    const auto s = m_sections.constFind(section.toLower());
    if (s == m_sections.cend())
        return std::nullopt;
    const auto v = s->constFind(key.toLower());
    if (v == s->cend())
        return std::nullopt;
    return *v;
}

// The default stands in for an absent key only. A key written with nothing after the equals sign
// returns an empty string, so callers that cannot use one must check for it.
QString IniFile::readString(const QString &section, const QString &key, const QString &def) const
{
    return value(section, key).value_or(def);
}

// Unlike readString(), an empty or malformed value also gives the default: "MaxRecCount=abc" reads
// as 500, with no error reported.
qint32 IniFile::readInteger(const QString &section, const QString &key, qint32 def) const
{
    const std::optional<QString> text = value(section, key);
    if (!text)
        return def;
    return parseIniInteger(*text).value_or(def);
}

QString iniFilePath(const QString &programDir)
{
    return QDir(programDir).filePath(QStringLiteral("CMPP2.ini"));
}

LoadedSettings loadSettings(const QString &iniPath)
{
    return loadSettings(IniFile(iniPath));
}

// Numbers are mostly taken as written, without a range check; only KeepDays and KeepLogDays are
// raised to 0 when negative. Defaults come from the literals here or, for some strings, from the
// initial values of LoadedSettings. An unreadable file does not stop the reading: the result holds
// defaults, with the reason in fileError.
LoadedSettings loadSettings(const IniFile &ini)
{
    LoadedSettings s;
    IniParameters &p = s.params;
    p.DelayTime = ini.readInteger(kSection, QStringLiteral("DelayTime"), 20);
    // The reader has already taken off blanks and tabs; this also removes other control characters
    // from both ends. The same goes for the password, which cannot begin or end with one.
    p.SPCode = trimControls(ini.readString(kSection, QStringLiteral("SPCode"), QString()));
    p.SPCorpID = trimControls(ini.readString(kSection, QStringLiteral("SPCorpID"), QString()));
    p.Passwd = trimControls(ini.readString(kSection, QStringLiteral("Passwd"), QString()));
    p.MaxRecCount = ini.readInteger(kSection, QStringLiteral("MaxRecCount"), 500);
    p.ClearInfoLineCount = ini.readInteger(kSection, QStringLiteral("ClearInfoLineCount"), 1000);
    p.CanWriteLog = iniFlag(ini.readString(kSection, QStringLiteral("CanWriteLog"), QStringLiteral("0")));
    p.CanPackBadWord = iniFlag(ini.readString(kSection, QStringLiteral("CanPackBadWord"), QStringLiteral("0")));
    p.BaseFetchFlag = ini.readString(kSection, QStringLiteral("BaseFetchFlag"), QStringLiteral("1"));
    s.loopTime = ini.readInteger(kSection, QStringLiteral("LoopTime"), 1000);
    s.checkTime = ini.readInteger(kSection, QStringLiteral("CheckTime"), 60000);
    s.recordThreads = ini.readInteger(kSection, QStringLiteral("RecordThreads"), 4);
    // On unless the value parses to zero: text that is not a number falls back to 1, and any other
    // number counts as on.
    s.verifyGateway = ini.readInteger(kSection, QStringLiteral("VerifyGateway"), 1) != 0;
    s.window = ini.readInteger(kSection, QStringLiteral("Window"), 16);
    s.maxRate = ini.readInteger(kSection, QStringLiteral("MaxRate"), 0);
    s.connections = ini.readInteger(kSection, QStringLiteral("Connections"), 1);
    s.version = ini.readString(kSection, QStringLiteral("Version"), s.version);
    s.joinLongMO = iniFlag(ini.readString(kSection, QStringLiteral("JoinLongMO"), QStringLiteral("0")));
    s.longMOTimeout = ini.readInteger(kSection, QStringLiteral("LongMOTimeout"), 600);
    s.metricsPort = ini.readInteger(kSection, QStringLiteral("MetricsPort"), 0);
    s.metricsAddress = ini.readString(kSection, QStringLiteral("MetricsAddress"), s.metricsAddress);
    s.instanceId = trimControls(ini.readString(kSection, QStringLiteral("InstanceId"), QString()));
    // Depends on BaseFetchFlag having been read above. That is "1" when its key is absent, so with
    // neither key in the file the instance is "1" as well.
    if (s.instanceId.isEmpty())
        s.instanceId = p.BaseFetchFlag;
    s.keepDays = qMax(0, ini.readInteger(kSection, QStringLiteral("KeepDays"), 0));
    s.archiveDir = ini.readString(kSection, QStringLiteral("ArchiveDir"), QString());
    s.keepLogDays = qMax(0, ini.readInteger(kSection, QStringLiteral("KeepLogDays"), 0));
    s.apiPort = ini.readInteger(kSection, QStringLiteral("ApiPort"), 0);
    s.apiAddress = ini.readString(kSection, QStringLiteral("ApiAddress"), s.apiAddress);
    s.apiTokenFile = ini.readString(kSection, QStringLiteral("ApiTokenFile"), s.apiTokenFile);
    // Catches a key that is present but empty, which readString() passes on as an empty string.
    if (s.apiTokenFile.isEmpty())
        s.apiTokenFile = QStringLiteral("ApiTokens");
    s.apiCertificate = ini.readString(kSection, QStringLiteral("ApiCertificate"), QString());
    s.apiPrivateKey = ini.readString(kSection, QStringLiteral("ApiPrivateKey"), QString());
    s.moWebhookUrl = ini.readString(kSection, QStringLiteral("MoWebhookUrl"), QString());
    s.reportWebhookUrl = ini.readString(kSection, QStringLiteral("ReportWebhookUrl"), QString());
    s.webhookSecret = ini.readString(kSection, QStringLiteral("WebhookSecret"), QString());
    s.fileError = ini.error();
    return s;
}

QString archiveDirectory(const QString &archiveDir, const QString &programDir)
{
    // Empty means no archiving and has to stay empty: resolved against programDir it would name
    // the program directory itself. Otherwise a relative path is taken from programDir and an
    // absolute one is kept.
    if (archiveDir.isEmpty())
        return {};
    return QDir::cleanPath(QDir(programDir).absoluteFilePath(archiveDir));
}

qint32 linkTestPeriodMs(qint32 checkTime)
{
    // Zero or less gives 0 and is not raised to the floor; only a positive period below
    // LinkTestFloorMs is.
    return checkTime <= 0 ? 0 : qMax(checkTime, LinkTestFloorMs);
}

qint32 startRetryMs(qint32 checkTime)
{
    // Differs from linkTestPeriodMs() for zero or less: the result is then the default delay, not
    // 0.
    return checkTime <= 0 ? DefaultStartRetryMs : qMax(checkTime, StartRetryFloorMs);
}

QString checkTimeFloorLine(qint32 checkTime)
{
    // The two sides differ only when the floor raised a positive value. A negative CheckTime gives
    // 0 on both sides and so no line.
    if (linkTestPeriodMs(checkTime) == qMax(0, checkTime))
        return {};
    return QStringLiteral("CheckTime=%1 低于下限%2毫秒,链路测试周期使用%2毫秒.")
            .arg(checkTime)
            .arg(linkTestPeriodMs(checkTime));
}

QString settingsFileLine(const IniFile &ini)
{
    const QString path = QDir::toNativeSeparators(ini.path());
    switch (ini.fileState()) {
    case IniFile::FileState::Read: return {};
    case IniFile::FileState::Missing:
        return QStringLiteral("配置文件 CMPP2.ini 不存在: %1, 使用默认设置.").arg(path);
    case IniFile::FileState::Unreadable:
        return QStringLiteral("配置文件 CMPP2.ini 无法读取: %1, 使用默认设置.").arg(path);
    }
    return {};
}

GatewayAddress readGatewayAddress(const QString &iniPath)
{
    const IniFile ini(iniPath);
    GatewayAddress a;
    a.ip = ini.readString(kSection, QStringLiteral("IP"), a.ip);
    a.port = ini.readInteger(kSection, QStringLiteral("Port"), a.port);
    a.fileError = ini.error();
    // The port is left as it was read, so callers have to look at the error before using it. Text
    // that is not a number never gets this far: readInteger() has already replaced it with the
    // default port.
    if (a.port < 1 || a.port > 65535)
        a.error = QStringLiteral("Port=%1 is outside 1-65535").arg(a.port);
    return a;
}

// Parses the file anew on each call, so it sees the file as it is now and not as loadSettings()
// found it. A failure to read it looks the same as an absent key: an empty string.
QString readAdoConn(const QString &iniPath)
{
    return IniFile(iniPath).readString(kSection, QStringLiteral("AdoConn"), QString());
}

// Only the version's own name ("2.0", "3.0"), not the other spellings the
// codec reads: the codec's table decides which versions there are.
std::optional<cmpp::Version> protocolVersion(const QString &text)
{
    // Blanks around the version are tolerated. Characters outside Latin-1 do not survive the
    // conversion, so full-width digits are not taken for a version.
    const QByteArray t = text.trimmed().toLatin1();
    const std::optional<cmpp::Version> v = cmpp::parseVersion(t);
    if (!v || cmpp::versionText(*v) != t)
        return std::nullopt;
    return v;
}

QString badVersionLine(const QString &text)
{
    return QStringLiteral("CMPP2.ini: Version=%1 不是2.0或3.0,程序未启动.").arg(text);
}
