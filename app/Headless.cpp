#include "app/Headless.h"

#include <QCoreApplication>

#include "app/Controller.h"
#include "app/HeadlessOutput.h"
#include "app/Settings.h"
#include "app/TerminationSignals.h"

HeadlessRunner::HeadlessRunner(Controller &core, int retryMsecs, int outFd, QObject *parent)
    : QObject(parent), m_core(core), m_out(new HeadlessOutput(outFd, this)),
      m_retryMsecs(startRetryMs(retryMsecs))
{
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &HeadlessRunner::retryStart);
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, [this] { stop(0); });

    connect(&core.activityLog(), &ActivityLog::lineAdded, this, &HeadlessRunner::print);
    connect(&core, &Controller::panelChanged, this, [this](int index, const QString &text) {
        print(QStringLiteral("[panel %1] %2").arg(index).arg(text));
    });
    connect(&core, &Controller::startAborted, this, &HeadlessRunner::onStartAborted);
    // A Shut from elsewhere (the web console) also ends the retrying: Start
    // is the operator's again.
    connect(&core, &Controller::shutCompleted, &m_retry, &QTimer::stop);
}

void HeadlessRunner::print(const QString &line)
{
    // Lines reach a pipe or a log collector within the turn they happen in.
    m_out->writeLine(line.toUtf8() + '\n');
}

void HeadlessRunner::flushOutput()
{
    m_out->writePending();
}

void HeadlessRunner::start()
{
    for (int i = 0; i < 5; ++i)
        print(QStringLiteral("[panel %1] %2").arg(i).arg(m_core.panelText(i)));
    QTimer::singleShot(0, this, [this] {
        if (m_stopping)
            return;
        m_attempt = 1;
        m_core.start();
    });
}

void HeadlessRunner::exitAfter(int msecs)
{
    m_deadline.start(qMax(0, msecs));
}

void HeadlessRunner::onStartAborted()
{
    if (m_stopping || m_retry.isActive())
        return;
    m_core.activityLog().writeLine(QStringLiteral("启动未成功, %1 秒后重试.")
                                           .arg(QString::number(m_retryMsecs / 1000.0)));
    m_retry.start(m_retryMsecs);
}

void HeadlessRunner::retryStart()
{
    if (m_stopping || m_core.shutInProgress())
        return;
    ++m_attempt;
    // Start empties the memo first; the line before it is on stdout and in the file.
    m_core.activityLog().writeLine(QStringLiteral("重新启动 (第 %1 次).").arg(m_attempt));
    m_core.start();
}

bool HeadlessRunner::catchSignals()
{
    if (!m_signals) {
        m_signals = new TerminationSignals(this);
        connect(m_signals, &TerminationSignals::received, this, [this] { stop(0); });
    }
    return m_signals->catchSignals();
}

void HeadlessRunner::stop(int exitCode)
{
    if (m_stopping)
        return;
    m_stopping = true;
    m_retry.stop();
    m_deadline.stop();
    // Shut lets the answers in flight arrive and logs out before it closes;
    // the event loop ends once it is over.
    connect(&m_core, &Controller::shutCompleted, this, [exitCode] { QCoreApplication::exit(exitCode); },
            Qt::QueuedConnection);
    try {
        m_core.shut();
    } catch (...) {
        // Stopping goes on whatever Shut ran into.
        QCoreApplication::exit(exitCode);
    }
}
