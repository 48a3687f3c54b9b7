// Counters of everything the simulator saw and did, and the outcome of a
// DELIVER burst.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QMetaType>

namespace ismg {

struct IsmgStats {
    quint64 connects = 0;
    quint64 disconnects = 0;
    quint64 loginsOk = 0;
    quint64 loginsRefused = 0;
    quint64 loginsUnanswered = 0;     // CONNECTs left unanswered on purpose
    quint64 activeTestsReceived = 0;  // the client's, each answered unless silent
    quint64 activeTestsSent = 0;      // our own
    quint64 activeTestRespsReceived = 0;
    quint64 terminatesReceived = 0;
    quint64 submits = 0;
    quint64 submitRespsSent = 0;
    QMap<int, quint64> submitResults; // Result -> SUBMIT_RESPs sent with it
    quint64 reportsSent = 0;
    quint64 mosSent = 0;
    quint64 deliverRespOk = 0;        // well formed, matching, Result 0
    quint64 deliverRespBad = 0;       // wrong length, unknown Sequence_Id or Msg_Id echo
    quint64 deliverRespNonZero = 0;   // well formed and matching, Result != 0
    quint64 deliversUnanswered = 0;   // still outstanding when their link closed
    quint64 deliversOutstanding = 0;  // waiting for an answer now
    quint64 redeliveries = 0;
    quint64 brokenStreams = 0;        // client packets with an impossible Total_Length
    quint64 unknownPackets = 0;
    quint64 requestsBeforeLogin = 0;  // SUBMITs and ACTIVE_TESTs before an accepted login
    quint64 ignoredWhileSilent = 0;

    QByteArray toJson() const; // one line
};

struct BurstStats {
    quint64 requested = 0;
    quint64 sent = 0;
    quint64 answered = 0;     // every DELIVER_RESP, whatever its Result
    quint64 nonZero = 0;
    quint64 bad = 0;
    quint64 unanswered = 0;   // lost with a dropped link
    qint64 elapsedUs = 0;     // first write to last answer
    qint64 p50Us = 0, p99Us = 0, maxUs = 0; // write -> DELIVER_RESP read
    double perSecond() const { return elapsedUs > 0 ? answered * 1e6 / double(elapsedUs) : 0; }
    QByteArray toJson() const;
};

} // namespace ismg

Q_DECLARE_METATYPE(ismg::BurstStats)
