// Reading the gateway socket and dispatching packets (stub, being implemented).
#include "app/Core.h"

void TCmpp2Core::CMPP2SocketRead() {}
void TCmpp2Core::dispatch(const cmpp::Header &, const QByteArray &) {}
