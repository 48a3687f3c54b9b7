#include "app/Application.h"

namespace {

// The application-wide exception handler: whatever escaped is dropped and the
// event counts as not handled. What the handler changed before it threw stays
// changed.
void ApplicationEvents_XException() {}

template <class Base>
bool deliver(Base &app, QObject *receiver, QEvent *event)
{
    try {
        return app.Base::notify(receiver, event);
    } catch (...) {
        ApplicationEvents_XException();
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
