// The application objects, window and headless: each discards every exception
// that escapes an event handler (no dialog, no log line) so that the event
// loop goes on. Qt's own code is not exception-safe, so the exception is
// caught where Qt hands the event over, before it can unwind through Qt.
#pragma once

#include <QApplication>
#include <QCoreApplication>

class Application : public QApplication {
public:
    Application(int &argc, char **argv);
    bool notify(QObject *receiver, QEvent *event) override;
};

class CoreApplication : public QCoreApplication {
public:
    CoreApplication(int &argc, char **argv);
    bool notify(QObject *receiver, QEvent *event) override;
};
