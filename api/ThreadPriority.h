// The API's and the webhooks' threads run below the event thread: on a small
// machine an application's requests or a webhook receiver must not take the
// cores from the thread that answers the gateway (a DELIVER waits for it),
// as the recording pool and the store threads do not.
#pragma once

namespace api {

// Lowers the calling thread's scheduling priority (nice 10); threads it starts
// afterwards inherit it (Qt's own HTTP thread of the webhook sender, too).
void lowerThisThreadPriority();

// The nice value of the calling thread.
int thisThreadNice();

} // namespace api
