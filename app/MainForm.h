// The operator's window: a thin view over Controller. It shows the core's log
// memo and panel texts (the log and the counters once per frame) and forwards
// the four buttons and the window's close.
#pragma once

#include <QMainWindow>

class LogMemoFeed;
class QLabel;
class StatusPanels;
class QPlainTextEdit;
class QStatusBar;
class QToolButton;
class QWidget;
class Controller;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(Controller &core, QWidget *parent = nullptr);

    // Components, named as in the window's original resource.
    QWidget *toolStrip = nullptr;       // tool strip, 29 pixels
    QWidget *Panel_Line = nullptr;   // 3-pixel separator
    QToolButton *startButton = nullptr;
    QToolButton *shutButton = nullptr;
    QToolButton *configButton = nullptr; // Config
    QToolButton *aboutButton = nullptr; // About
    QPlainTextEdit *logView = nullptr;
    QStatusBar *MainStatusBar = nullptr;
    QLabel *panel(int index) const { return m_panels[index]; }

    static constexpr int PanelWidths[5] = {120, 120, 140, 140, 140};

    // The log and the counter panels, shown at most once per frame.
    LogMemoFeed &logFeed() { return *m_logFeed; }
    StatusPanels &statusPanels() { return *m_statusPanels; }

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    Controller &m_core;
    QLabel *m_panels[5] = {};
    LogMemoFeed *m_logFeed = nullptr;
    bool m_closing = false;  // Shut is under way
    bool m_shutDone = false; // Shut finished: the next close goes through
    StatusPanels *m_statusPanels = nullptr;

    QToolButton *addButton(const QString &caption, int icon);
};
