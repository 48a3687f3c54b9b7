// Everything the gateway pushes as CMPP_DELIVER: status reports for accepted
// SUBMITs, MO messages on demand, raw DELIVERs and benchmark bursts; and the
// check of every DELIVER_RESP that comes back.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <deque>
#include <vector>

#include "tools/ismg-sim/DueQueue.h"
#include "tools/ismg-sim/IsmgConfig.h"
#include "tools/ismg-sim/IsmgStats.h"
#include "tools/ismg-sim/Session.h"
#include "tools/ismg-sim/SubmitRecord.h"

namespace ismg {

class IsmgGateway;

class DeliverDesk {
public:
    explicit DeliverDesk(IsmgGateway *gateway);

    void scheduleReport(const SubmitRecord &submit);
    void sendMo(int count, int ratePerSecond, MoCoding coding, const QString &text,
                bool longMessage);
    quint32 sendNow(const DeliverFields &fields); // 0 when no client takes it
    // ratePerSecond > 0: DELIVERs leave evenly at that rate (within the window).
    bool startBurst(int count, int window, int reportPercent, int ratePerSecond = 0);
    bool burstRunning() const { return m_burst.running; }
    BurstStats burstStats() const { return m_burst.stats; }

    void onDeliverResp(Session *session, const cmpp::Header &h, const QByteArray &packet);
    void onSessionClosed(Session *session);
    // A client may take DELIVERs now (logged in, or the gateway left silence).
    void pump();
    void reset();

private:
    struct Waiting {
        OutstandingDeliver::Kind kind;
        DeliverFields fields;
    };
    struct MoJob {
        int remaining;
        int rate;
        MoCoding coding;
        QString text;
        bool longMessage;
    };
    struct Burst {
        bool running = false;
        int count = 0, window = 0, reportPercent = 0, rate = 0;
        int inFlight = 0;
        BurstStats stats;
        QElapsedTimer clock;
        std::vector<qint64> latenciesNs;
    };

    quint32 write(Session *s, OutstandingDeliver::Kind kind, DeliverFields fields);
    void onMoTick();
    void queueMo(const MoJob &job);
    void pumpBurst();
    void finishBurstIfDone();
    DeliverFields reportFields(const QByteArray &mtMsgId, const QByteArray &dest,
                               const QByteArray &spNumber, const QByteArray &serviceId,
                               const QDateTime &submitTime);
    void redeliver(const OutstandingDeliver &d);

    IsmgGateway *m_gw;
    DueQueue m_due;
    std::deque<Waiting> m_waiting; // due, but no client to take them yet
    std::deque<MoJob> m_moJobs;
    QTimer m_moTimer;
    QTimer m_burstTimer; // the next DELIVER of a paced burst
    Burst m_burst;
    QElapsedTimer m_clock;
    quint32 m_smscSequence = 0;
    quint16 m_moReference = 0;
};

} // namespace ismg
