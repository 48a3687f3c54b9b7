// The texts of the status bar's five panels (database, network and the three
// counters), as the window shows them.
//
// The link and database states are painted at once: one may be followed by a
// step that holds the event thread (a connection being opened). The counters
// change with every message, up to thousands of times a second, and a
// synchronous repaint each time cost the window more than the sending itself:
// they show their latest value once per frame.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

class QLabel;

class StatusPanels : public QObject {
    Q_OBJECT
public:
    static constexpr int Count = 5;
    static constexpr int FirstCounter = 2; // panels 2 to 4: sent, received, reports
    static constexpr int DefaultFrameMsecs = 40;

    explicit StatusPanels(QLabel *const (&labels)[Count], QObject *parent = nullptr);

    void setFrameInterval(int msecs) { m_frame.setInterval(msecs); }
    void setText(int index, const QString &text);
    // Counter texts not yet shown.
    bool hasPending() const { return m_frame.isActive(); }
    void flush();

private:
    QLabel *m_labels[Count];
    QString m_counterText[Count - FirstCounter]; // latest text not yet shown; null: none
    QTimer m_frame;
};
