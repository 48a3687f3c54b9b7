#include "app/LogMemoFeed.h"

#include <QEvent>
#include <QPlainTextEdit>
#include <QTextDocument>

#include "app/ActivityLog.h"

LogMemoFeed::LogMemoFeed(ActivityLog &log, QPlainTextEdit *memo, QObject *parent)
    : QObject(parent), m_log(log), m_memo(memo)
{
    m_frame.setSingleShot(true);
    m_frame.setInterval(DefaultFrameMsecs);
    connect(&m_frame, &QTimer::timeout, this, &LogMemoFeed::flush);

    m_pending = log.lines();
    flush();
    connect(&log, &ActivityLog::lineAdded, this, &LogMemoFeed::onLineAdded);
    connect(&log, &ActivityLog::cleared, this, &LogMemoFeed::onCleared);
    connect(m_memo, &QPlainTextEdit::textChanged, this, &LogMemoFeed::onMemoTextChanged);
    // The operator's edits must land where they would have landed had every
    // line been shown at once: bring the memo up to date before input reaches it.
    m_memo->installEventFilter(this);
    m_memo->viewport()->installEventFilter(this);
}

void LogMemoFeed::onLineAdded(const QString &line)
{
    m_pending.append(line);
    if (!m_frame.isActive())
        m_frame.start();
}

// Lines gathered before the clearing would have been cleared with the memo.
void LogMemoFeed::onCleared()
{
    m_pending.clear();
    m_clearPending = true;
    if (!m_frame.isActive())
        m_frame.start();
}

void LogMemoFeed::flush()
{
    m_frame.stop();
    if (!hasPending())
        return;
    m_applying = true;
    if (m_clearPending)
        m_memo->clear();
    // One block of lines is one layout and one repaint, whatever its size.
    if (!m_pending.isEmpty())
        m_memo->appendPlainText(m_pending.join(u'\n'));
    m_pending.clear();
    m_clearPending = false;
    m_applying = false;
}

bool LogMemoFeed::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::InputMethod:
    case QEvent::MouseButtonPress: // also the X11 middle-button paste
    case QEvent::ContextMenu:      // its Paste, Undo, Delete...
    case QEvent::Drop:
        flush();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

int LogMemoFeed::memoLineCount() const
{
    return m_memo->document()->isEmpty() ? 0 : m_memo->document()->blockCount();
}

// Typing raises the memo's change event like an added line. Lines still
// waiting for their frame are part of the memo as the log counts it; a
// pending clearing takes the widget's present lines with it.
void LogMemoFeed::onMemoTextChanged()
{
    if (m_applying)
        return;
    const int shown = m_clearPending ? 0 : memoLineCount();
    m_log.onViewLineCount(shown + int(m_pending.size()));
}
