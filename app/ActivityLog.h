// The operator's activity log: stamped lines in the memo and, when
// CanWriteLog is "1", in the daily file Log/<y><m><d>.txt (GBK, CR LF).
#pragma once

#include <QDate>
#include <QFile>
#include <QObject>
#include <QStringList>

class Clock;

class ActivityLog : public QObject {
    Q_OBJECT
public:
    ActivityLog(const QString &programDir, const Clock &clock, QObject *parent = nullptr);

    void setCanWriteLog(bool on);
    // The ini text of the flag: on only for exactly "1".
    void setCanWriteLog(const QString &flag);
    void setClearInfoLineCount(qint32 limit);
    void setClock(const Clock &clock) { m_clock = &clock; }

    // Never throws: the line always reaches the memo; a failing file write adds
    // one memo line saying so (once, until a write succeeds again).
    void writeLine(const QString &text);
    void showAbout(); // About banner, memo only
    void clear();             // Start empties the memo
    // Change event of the memo (also raised by operator typing): clears the memo
    // when it holds more than ClearInfoLineCount lines.
    void onViewLineCount(int lineCount);

    const QStringList &lines() const { return m_lines; }

    static QString stamp(const QDateTime &local);   // 20 characters
    static QString fileName(const QDate &date);     // e.g. "2012816.txt"
    QString buildLine(const QString &text) const;

signals:
    void lineAdded(const QString &line);
    void cleared();

private:
    QString m_dir;
    const Clock *m_clock;
    bool m_canWriteLog = false;
    qint32 m_limit = 1000;
    QStringList m_lines;
    bool m_fileFailing = false;
    // Today's file, open between lines; reopened at the day change, after a
    // failed write, or when the path no longer leads to it (removed, renamed).
    QFile m_file;
    quint64 m_fileDevice = 0;
    quint64 m_fileInode = 0;
    // Lines the operator typed into the memo or removed from it: the memo's
    // line count is m_lines.size() + m_typedLines.
    qsizetype m_typedLines = 0;

    void addMemoLine(const QString &line);
    bool appendToLogFile(const QString &line);
    bool openLogFile(const QString &path);
    bool stillAtPath() const;
    void closeLogFile();
};
