#include "app/LogMemoFeed.h"

#include <QPlainTextEdit>
#include <QTextDocument>

#include "app/ActivityLog.h"

LogMemoFeed::LogMemoFeed(TActivityLog &log, QPlainTextEdit *memo, QObject *parent)
    : QObject(parent), m_log(log), m_memo(memo)
{
    m_applying = true;
    for (const QString &l : log.lines())
        m_memo->appendPlainText(l);
    m_applying = false;
    connect(&log, &TActivityLog::lineAdded, this, [this](const QString &l) {
        m_applying = true;
        m_memo->appendPlainText(l);
        m_applying = false;
    });
    connect(&log, &TActivityLog::cleared, this, [this] {
        m_applying = true;
        m_memo->clear();
        m_applying = false;
    });
    connect(m_memo, &QPlainTextEdit::textChanged, this, &LogMemoFeed::onMemoTextChanged);
}

int LogMemoFeed::memoLineCount() const
{
    return m_memo->document()->isEmpty() ? 0 : m_memo->document()->blockCount();
}

// Typing raises the memo's change event like an added line.
void LogMemoFeed::onMemoTextChanged()
{
    if (m_applying)
        return;
    m_log.InfoMemoChange(memoLineCount());
}
