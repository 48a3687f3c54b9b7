// SUBMIT_RESP handling (stub until its owner fills it in).
#include "app/Core.h"

void TCmpp2Core::onSubmitResp(quint32, QByteArrayView) {}
