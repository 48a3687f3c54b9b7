#include "app/ActivityLog.h"

#include <QDir>
#include <QFile>
#include <sys/stat.h>

#include "app/Clock.h"
#include "app/Settings.h"
#include "cmpp/Gbk.h"

namespace {

const QString kPrefix = QStringLiteral("CMPP20-> ");
constexpr int kStampWidth = 20;

} // namespace

ActivityLog::ActivityLog(const QString &programDir, const Clock &clock, QObject *parent)
    : QObject(parent), m_dir(programDir), m_clock(&clock)
{
}

void ActivityLog::setCanWriteLog(bool on)
{
    m_canWriteLog = on;
    if (!m_canWriteLog)
        closeLogFile();
}

void ActivityLog::setCanWriteLog(const QString &flag) { setCanWriteLog(iniFlag(flag)); }

void ActivityLog::setClearInfoLineCount(qint32 limit) { m_limit = limit; }

// Date in year-month-day and time in H:mm:ss, none of them zero-padded except
// minutes and seconds; a time of exactly midnight is left out, as the host's
// date-time-to-text conversion does. Left-aligned in 20 characters ("%-20.20s").
QString ActivityLog::stamp(const QDateTime &local)
{
    const QDate d = local.date();
    const QTime t = local.time();
    QString text = QStringLiteral("%1-%2-%3").arg(d.year()).arg(d.month()).arg(d.day());
    if (t.hour() != 0 || t.minute() != 0 || t.second() != 0)
        text += u' ' + t.toString(QStringLiteral("H:mm:ss"));
    return text.leftJustified(kStampWidth, u' ', true);
}

// Year, month and day run together without padding: 15 January and 5 November
// of a year share one name (both "2012115.txt" in 2012). Stored files and the
// operators' scripts depend on these names, so they stay.
QString ActivityLog::fileName(const QDate &date)
{
    return QString::number(date.year()) + QString::number(date.month())
           + QString::number(date.day()) + QStringLiteral(".txt");
}

QString ActivityLog::buildLine(const QString &text) const
{
    return kPrefix + stamp(m_clock->now()) + text;
}

void ActivityLog::writeLine(const QString &text)
{
    const QString line = buildLine(text);
    addMemoLine(line);
    if (!m_canWriteLog)
        return;
    if (appendToLogFile(line)) {
        m_fileFailing = false;
        return;
    }
    // A log file that cannot be written must not abort the operation that is
    // logging (a login answer, a SUBMIT_RESP, a DELIVER): say so once in the
    // memo and go on.
    if (!m_fileFailing) {
        m_fileFailing = true;
        const QString path = QDir(m_dir).filePath(QStringLiteral("Log/")
                                                  + fileName(m_clock->now().date()));
        addMemoLine(buildLine(QStringLiteral("日志文件无法写入: ") + QDir::toNativeSeparators(path)));
    }
}

// Appends one GBK line with CR LF to today's file and flushes it, so that
// other programs reading the file see every line as it is written. The file
// stays open between lines.
bool ActivityLog::appendToLogFile(const QString &line)
{
    try {
        const QString path = QDir(m_dir).filePath(QStringLiteral("Log/") + fileName(m_clock->now().date()));
        if (m_file.isOpen() && (m_file.fileName() != path || !stillAtPath()))
            closeLogFile();
        if (!m_file.isOpen() && !openLogFile(path))
            return false;
        const QByteArray bytes = gbk::fromUnicode(line) + "\r\n";
        if (m_file.write(bytes) == bytes.size() && m_file.flush())
            return true;
        closeLogFile(); // the next line tries a fresh open
        return false;
    } catch (...) {
        closeLogFile();
        return false;
    }
}

bool ActivityLog::openLogFile(const QString &path)
{
    QDir dir(m_dir);
    // The lines carry phone numbers and message texts: owner only,
    // whatever the umask (the modes apply when the file or folder is made).
    if (!dir.exists(QStringLiteral("Log"))
        && !dir.mkdir(QStringLiteral("Log"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return false;
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append, QFile::ReadOwner | QFile::WriteOwner))
        return false;
    struct stat st {};
    if (::fstat(m_file.handle(), &st) != 0) {
        m_file.close();
        return false;
    }
    m_fileDevice = quint64(st.st_dev);
    m_fileInode = quint64(st.st_ino);
    return true;
}

// Whether the path still names the open file: an operator may have removed
// or moved it, or put something else in its place, and lines written to the
// old one would be lost from sight.
bool ActivityLog::stillAtPath() const
{
    struct stat st {};
    return ::stat(QFile::encodeName(m_file.fileName()).constData(), &st) == 0
           && quint64(st.st_dev) == m_fileDevice && quint64(st.st_ino) == m_fileInode;
}

void ActivityLog::closeLogFile()
{
    if (m_file.isOpen())
        m_file.close();
}

void ActivityLog::showAbout()
{
    static const char *const banner[] = {
        "*******************************************************************************",
        "*功能简述 : 中国移动短信发收程序CMPP2.0",
        "*当前版本 : 2.0.0.6",
        "*创建时间   2003-03-12",
        "*修改时间 : 2012-8-16",
        "*其它说明 : 1. 中国移动互联网短信网关接口部分协议CMPP2.0",
        "*           2. 参考Short Message Peer-to-Peer Protocol Specification Version 5.0-Draft09",
        "*           3. GSM 03.38 version 7.2.0 Release 1998",
        "*           4. 增加了支持长短信功能",
        "********************************************************************************",
        "",
    };
    for (const char *line : banner)
        addMemoLine(QString::fromUtf8(line));
}

void ActivityLog::clear()
{
    m_lines.clear();
    m_typedLines = 0;
    emit cleared();
}

void ActivityLog::onViewLineCount(int lineCount)
{
    m_typedLines = lineCount - m_lines.size();
    if (lineCount > m_limit)
        clear();
}

void ActivityLog::addMemoLine(const QString &line)
{
    m_lines.append(line);
    emit lineAdded(line);
    // Every added line raises the memo's change event.
    onViewLineCount(int(m_lines.size() + m_typedLines));
}
