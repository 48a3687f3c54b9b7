// Headless runner: the same core without a display. Every log line and every
// panel change goes to standard output (UTF-8); Start runs at once and, when it
// aborts, again after CheckTime (at least 1 s; 30 s when CheckTime is 0) until
// it gets through, the runner stops or a Shut comes from elsewhere (the web
// console). SIGINT/SIGTERM, or the optional time limit,
// perform Shut and end the event loop with exit code 0.
#pragma once

#include <QObject>
#include <QTimer>
#include <unistd.h>

class Controller;
class HeadlessOutput;
class TerminationSignals;

class HeadlessRunner : public QObject {
    Q_OBJECT
public:
    // retryMsecs: CheckTime as set; its floor and its 0 are applied here.
    // Lines go to outFd (standard output) without blocking: see HeadlessOutput.
    HeadlessRunner(Controller &core, int retryMsecs, int outFd = STDOUT_FILENO, QObject *parent = nullptr);

    // Prints the panels, then Start from the event loop.
    void start();
    // Shut and exit 0 after this many milliseconds.
    void exitAfter(int msecs);
    // SIGINT and SIGTERM stop the runner. False when they cannot be caught.
    bool catchSignals();
    // Shut, then QCoreApplication::exit(code) once Shut has finished.
    void stop(int exitCode = 0);
    // Writes the lines the last turn of the loop gathered (after exec()).
    void flushOutput();
    // A failed Start is to be tried again.
    bool retryPending() const { return m_retry.isActive(); }

private:
    Controller &m_core;
    HeadlessOutput *m_out;
    int m_retryMsecs;
    int m_attempt = 0;
    bool m_stopping = false;
    QTimer m_retry;
    QTimer m_deadline;
    TerminationSignals *m_signals = nullptr;

    void print(const QString &line);
    void onStartAborted();
    void retryStart();
};
