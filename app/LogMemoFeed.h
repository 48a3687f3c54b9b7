// Shows the activity log in the window's memo and hands the operator's typing
// in the memo back to the log, whose clearing rule counts typed lines too.
//
// A busy link logs a line per answer, hundreds a second; laying out and
// painting the memo per line cost the window most of its sending speed. The
// log's changes are therefore gathered and shown at most once per frame: the
// lines logged since the last frame go in as one block, after the clearing
// that the log decided on meanwhile, so that the memo then holds exactly what
// it would hold had every line been shown on its own. Nothing runs while
// nothing is pending.
#pragma once

#include <QObject>
#include <QStringList>
#include <QTimer>

class QPlainTextEdit;
class ActivityLog;

class LogMemoFeed : public QObject {
    Q_OBJECT
public:
    // 25 frames a second: smooth enough for a log, and each frame repaints the
    // whole memo (it scrolls), which costs some milliseconds.
    static constexpr int DefaultFrameMsecs = 40;

    LogMemoFeed(ActivityLog &log, QPlainTextEdit *memo, QObject *parent = nullptr);

    void setFrameInterval(int msecs) { m_frame.setInterval(msecs); }
    // Log changes not yet shown in the memo.
    bool hasPending() const { return m_clearPending || !m_pending.isEmpty(); }
    // Shows what is pending now (the frame timer does this by itself).
    void flush();

    // Lines in the memo widget; an empty memo has none.
    int memoLineCount() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    ActivityLog &m_log;
    QPlainTextEdit *m_memo;
    QStringList m_pending;       // logged since the memo was last brought up to date
    bool m_clearPending = false; // the log was emptied before m_pending's lines
    QTimer m_frame;
    bool m_applying = false; // the memo is being changed by the log, not typed into

    void onLineAdded(const QString &line);
    void onCleared();
    void onMemoTextChanged();
};
