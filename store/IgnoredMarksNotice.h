// The activity-log line for marks the database ignored because another
// instance had taken their rows (Recorder::marksIgnored): one line at once,
// then at most one a minute summing up those seen meanwhile, so that a
// campaign sent twice says so without flooding the log.
#pragma once

#include <QObject>
#include <QTimer>

namespace store {

class IgnoredMarksNotice : public QObject {
    Q_OBJECT
public:
    explicit IgnoredMarksNotice(QObject *parent = nullptr, int intervalMs = 60000);
    // Marks still to be told are told on the way out.
    ~IgnoredMarksNotice() override;

    static QString text(int count);

public slots:
    void add(int count);

signals:
    void line(const QString &text);

private:
    void tell();

    QTimer m_quiet; // runs for the interval after each line
    int m_pending = 0;
};

} // namespace store
