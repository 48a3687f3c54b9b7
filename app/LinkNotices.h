// The operator's log line for each event of the gateway link.
#pragma once

#include <QString>
#include "link/GatewayLink.h"

QString linkNoticeText(gateway::LinkEvent notice, qint64 arg);
