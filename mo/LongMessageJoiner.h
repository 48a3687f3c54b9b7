// Long inbound messages joined into one: the parts (DELIVERs with TP_udhi 1
// and a concatenation element) are kept in the journal until every part of
// (source number, reference, total) is there, in any order, duplicates
// ignored; then one message with the whole text in part order results.
// Parts still missing after the timeout are released as what arrived.
//
// The part store is the only state: the joiner keeps nothing of its own, so
// a batch that is not saved (and so not acknowledged) leaves no trace, and a
// restart finds every kept part where it was. Main thread only, inside the
// inbox's batch (the recorder's part book, written with the batch).
#pragma once

#include <QList>
#include <QString>
#include <functional>
#include "mo/DeliverDecode.h"

namespace store {
class PartStore;
}

namespace mo {

class LongMessageJoiner {
public:
    using Clock = std::function<qint64()>; // seconds since the epoch

    // timeoutSeconds: LongMOTimeout. Without a clock, the system clock.
    explicit LongMessageJoiner(int timeoutSeconds, Clock clock = {});

    enum class Outcome {
        NotAPart,  // record the message as it stands
        Kept,      // kept until the other parts come: nothing to record yet
        Duplicate, // that part was already kept: nothing to record
        Joined,    // the last part: record `message`
        Failed,    // the part store failed: the batch must not be acknowledged
    };
    struct Result {
        Outcome outcome = Outcome::NotAPart;
        InboundMessage message; // Joined: the whole message
        QString logLine;              // Kept, Duplicate, Joined: one line for the activity log
        QString error;                // Failed: why
    };

    // One decoded message DELIVER. `book` keeps the parts for the inbox's
    // open batch (null when there is none: Failed).
    Result offer(store::PartStore *book, const DecodedDeliver &d) const;

    struct Released {
        bool ok = true;
        QList<InboundMessage> messages; // to record, one per incomplete message
        int parts = 0;                        // parts they were made of
        QString logLine;                      // empty when nothing was released
        QString error;
    };
    // Messages whose first part arrived at least the timeout ago, made of the
    // parts that arrived. Called from a timer inside a batch of its own.
    Released releaseExpired(store::PartStore *book) const;

private:
    qint64 now() const;
    int m_timeoutSeconds;
    Clock m_clock;
};

} // namespace mo
