// The Status and Result values the program acts on, named once. The same
// numbers in both versions; only the width they travel in differs (Layout).
#pragma once

#include <QtGlobal>

namespace cmpp {

// CONNECT_RESP Status.
constexpr quint32 StatusAccepted = 0;
constexpr quint32 StatusVersionTooHigh = 4; // the gateway does not speak our version

// SUBMIT_RESP Result.
constexpr quint32 SubmitAccepted = 0;
constexpr quint32 SubmitFlowControl = 8; // not a verdict: the gateway wants us slower

// DELIVER_RESP Result.
constexpr quint32 DeliverReceived = 0;
// Not stored: the gateway keeps the message and delivers it again.
constexpr quint32 DeliverNotStored = 9;

} // namespace cmpp
