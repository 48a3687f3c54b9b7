/*
 * Takes each SUBMIT from decoding to its answer. onSubmit() decodes the packet, lets decide()
 * choose the Result, records and announces it, then calls answer() at once or through the delay
 * queue. A status report is scheduled only after the answer was handed to the writer.
 */
#include "tools/ismg-sim/SubmitDesk.h"

#include <QPointer>

#include "tools/ismg-sim/DeliverDesk.h"
#include "tools/ismg-sim/IsmgGateway.h"
#include "tools/ismg-sim/Session.h"

namespace ismg {

SubmitDesk::SubmitDesk(IsmgGateway *gateway) : m_gw(gateway) {}

void SubmitDesk::reset()
{
    m_delayed.clear();
    m_count = 0;
    m_flowCount = 0;
    m_flowWindow.invalidate();
}

quint8 SubmitDesk::decide(const SubmitRecord &r)
{
    const IsmgConfig &c = m_gw->config();
    // Counted before any return, so refused SUBMITs also advance "every Nth": with resultEveryN 3,
    // the 3rd, 6th and 9th are hit unless an earlier check refuses them.
    ++m_count;
    // Flow control counts every SUBMIT in a one-second window, refused or not.
    bool overFlow = false;
    if (c.flowLimitPerSecond > 0) {
        // The window is fixed, not sliding: it opens with the first SUBMIT after the last one
        // expired. With a limit of 10, the 11th inside it is over.
        if (!m_flowWindow.isValid() || m_flowWindow.elapsed() >= 1000) {
            m_flowWindow.start();
            m_flowCount = 0;
        }
        overFlow = ++m_flowCount > c.flowLimitPerSecond;
    }
    if (r.decodeResult != 0)
        return r.decodeResult;
    if (overFlow)
        return 8;
    if (c.maxContentLength > 0 && r.msgLength > c.maxContentLength)
        return 6;
    if (c.resultEveryN > 0 && m_count % quint64(c.resultEveryN) == 0)
        return c.resultValue;
    return 0;
}

void SubmitDesk::onSubmit(Session *session, const QByteArray &packet)
{
    SubmitRecord r = decodeSubmit(packet, m_gw->config().version);
    r.sessionId = session->id();
    r.receivedAt = m_gw->now();
    ++m_gw->m_stats.submits;
    r.result = decide(r);
    r.msgId = r.result == 0 ? m_gw->nextMsgId() : QByteArray(8, '\0');
    m_gw->keepSubmit(r);
    emit m_gw->submitReceived(r);

    const IsmgConfig &c = m_gw->config();
    if (c.noSubmitResp)
        return;
    if (c.respDelayMs > 0) {
        // The session may be deleted during the delay; the guarded pointer then turns the answer
        // into a no-op.
        QPointer<Session> s(session);
        m_delayed.schedule(c.respDelayMs, [this, s, r] {
            if (s)
                answer(s, r);
        });
    } else {
        answer(session, r);
    }
}

void SubmitDesk::answer(Session *session, const SubmitRecord &r)
{
    // An unsent answer is not counted and orders no report.
    if (!session->send(buildSubmitResp(r.sequenceId, r.msgId, r.result, m_gw->config().version)))
        return;
    IsmgStats &st = m_gw->m_stats;
    ++st.submitRespsSent;
    ++st.submitResults[r.result];
    emit m_gw->submitRespSent(r.sequenceId, r.msgId, r.result);
    // The report follows the answer that told the client its Msg_Id.
    if (r.result == 0 && r.registeredDelivery == 1 && m_gw->config().sendReports)
        m_gw->m_deliverDesk->scheduleReport(r);
}

} // namespace ismg
