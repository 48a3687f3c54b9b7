// SIGINT and SIGTERM turned into a Qt signal on the event thread, so that a
// service manager or a desktop session ending stops the program with a
// graceful Shut rather than killing it with SUBMITs in flight.
#pragma once

#include <QObject>

class QSocketNotifier;

class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override; // the default handlers again
    // False when the handlers could not be installed.
    bool catchSignals();

signals:
    void received();

private:
    QSocketNotifier *m_notifier = nullptr;
};
