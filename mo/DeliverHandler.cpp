// DELIVER handling (stub until its owner fills it in).
#include "app/Core.h"

void TCmpp2Core::onDeliver(quint32, QByteArrayView) {}
