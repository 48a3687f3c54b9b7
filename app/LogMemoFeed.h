// Shows the activity log in the window's memo and hands the operator's typing
// in the memo back to the log, whose clearing rule counts typed lines too.
#pragma once

#include <QObject>

class QPlainTextEdit;
class TActivityLog;

class LogMemoFeed : public QObject {
    Q_OBJECT
public:
    LogMemoFeed(TActivityLog &log, QPlainTextEdit *memo, QObject *parent = nullptr);

    // Lines in the memo widget; an empty memo has none.
    int memoLineCount() const;
    // Log changes not yet shown in the memo.
    bool hasPending() const { return false; }

private:
    TActivityLog &m_log;
    QPlainTextEdit *m_memo;
    bool m_applying = false; // the memo is being changed by the log, not typed into

    void onMemoTextChanged();
};
