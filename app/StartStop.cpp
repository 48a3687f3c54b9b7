// Start and stop of the service (stub, being implemented).
#include "app/Core.h"

void TCmpp2Core::Button_StartClick() {}
void TCmpp2Core::Button_ShutClick() {}
void TCmpp2Core::FormClose() {}
void TCmpp2Core::StartServer() {}
bool TCmpp2Core::ConnectToDB() { return false; }
void TCmpp2Core::closeDatabase() {}
void TCmpp2Core::CheckTimerTimer() {}
