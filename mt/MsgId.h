// Msg_Id helpers now live in the codec (cmpp/MsgId.h); the outbound side keeps
// its old names for the code that includes this header.
#pragma once

#include "cmpp/MsgId.h"

namespace mt {

using cmpp::msgIdText;
using cmpp::msgIdValue;

} // namespace mt
