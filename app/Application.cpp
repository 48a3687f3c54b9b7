#include "app/Application.h"

#include <QLoggingCategory>
#include <exception>

namespace {
Q_LOGGING_CATEGORY(lcApp, "cmpp.app", QtInfoMsg)

// The application-wide exception handler: whatever escaped is dropped and the
// event counts as not handled, so one faulty handler cannot end the program.
// What the handler changed before it threw stays changed. The operator sees
// nothing; a developer sees one line with QT_LOGGING_RULES="cmpp.app.debug=true".
void discardStrayException(QObject *receiver, QEvent *event, const char *what)
{
    qCDebug(lcApp) << "stray exception discarded:" << what << "receiver"
                   << (receiver ? receiver->metaObject()->className() : "none") << "event"
                   << (event ? int(event->type()) : -1);
}

template <class Base>
bool deliver(Base &app, QObject *receiver, QEvent *event)
{
    try {
        return app.Base::notify(receiver, event);
    } catch (const std::exception &e) {
        discardStrayException(receiver, event, e.what());
        return false;
    } catch (...) {
        discardStrayException(receiver, event, "(not a std::exception)");
        return false;
    }
}

} // namespace

Application::Application(int &argc, char **argv) : QApplication(argc, argv) {}

bool Application::notify(QObject *receiver, QEvent *event)
{
    return deliver<QApplication>(*this, receiver, event);
}

CoreApplication::CoreApplication(int &argc, char **argv) : QCoreApplication(argc, argv) {}

bool CoreApplication::notify(QObject *receiver, QEvent *event)
{
    return deliver<QCoreApplication>(*this, receiver, event);
}
