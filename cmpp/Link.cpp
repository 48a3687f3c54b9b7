// Gateway link: socket, login, link test, logout (stub, being implemented).
#include "app/Core.h"

void TCmpp2Core::OpenSocket(std::function<void(bool)> done) { if (done) done(false); }
void TCmpp2Core::CloseSocket() {}
bool TCmpp2Core::CMPP2_CONNECT() { return false; }
void TCmpp2Core::CMPP2_ACTIVE_TEST(std::function<void(bool)> done) { if (done) done(false); }
bool TCmpp2Core::CMPP2_TERMINATE() { return false; }
bool TCmpp2Core::sendRequest(const QByteArray &) { return false; }
void TCmpp2Core::sendResponse(const QByteArray &) {}
void TCmpp2Core::onConnectResp(quint32, QByteArrayView) {}
void TCmpp2Core::onTerminateResp(quint32) {}
void TCmpp2Core::onActiveTestResp(quint32) {}
void TCmpp2Core::onActiveTest(quint32) {}
void TCmpp2Core::onTerminate(quint32) {}
bool TCmpp2Core::loadBadWords() { return false; }
