// Submit loop (stub until its owner fills it in).
#include "app/Core.h"

void TCmpp2Core::LoopTimerTimer() {}
bool TCmpp2Core::CMPP2_SUBMIT_L(const QByteArray &, quint32 &) { return false; }
