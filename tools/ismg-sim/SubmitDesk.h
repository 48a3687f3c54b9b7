// The gateway's handling of CMPP_SUBMIT: decides each Result (structure,
// flow control, the configured rejections), gives accepted messages a
// Msg_Id, answers with SUBMIT_RESP (at once or late) and orders the status
// report a SUBMIT asked for.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>

#include "tools/ismg-sim/DueQueue.h"
#include "tools/ismg-sim/SubmitRecord.h"

namespace ismg {

class IsmgGateway;
class Session;

class SubmitDesk {
public:
    explicit SubmitDesk(IsmgGateway *gateway);

    void onSubmit(Session *session, const QByteArray &packet);
    void reset();

private:
    quint8 decide(const SubmitRecord &r);
    void answer(Session *session, const SubmitRecord &r);

    IsmgGateway *m_gw;
    DueQueue m_delayed;
    quint64 m_count = 0;       // SUBMITs seen, for "every Nth"
    QElapsedTimer m_flowWindow;
    int m_flowCount = 0;
};

} // namespace ismg
