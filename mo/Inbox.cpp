#include "mo/Inbox.h"

#include <QLoggingCategory>
#include <QPointer>

#include "cmpp/Gbk.h"
#include "cmpp/Packets.h"
#include "cmpp/ResultTexts.h"
#include "mo/DeliverDecode.h"
#include "mo/DeliverTexts.h"
#include "mo/LongMessageJoiner.h"
#include "store/Recorder.h"

Q_LOGGING_CATEGORY(lcInbox, "cmpp.inbox", QtInfoMsg)

namespace mo {
namespace {

// How often kept parts are checked for their timeout: often enough that a
// short timeout is kept to within a few seconds, seldom enough to cost nothing.
int releaseIntervalMs(int timeoutSeconds)
{
    return qBound(1, timeoutSeconds, 10) * 1000;
}

} // namespace

Inbox::Inbox(QObject *parent) : QObject(parent)
{
    connect(&m_releaseTimer, &QTimer::timeout, this, &Inbox::releaseExpiredParts);
}

Inbox::~Inbox() = default;

void Inbox::setRecorder(store::Recorder *recorder)
{
    m_recorder = recorder;
    updateReleaseTimer();
}

void Inbox::setJoining(bool on, int timeoutSeconds)
{
    timeoutSeconds = qMax(0, timeoutSeconds);
    m_joiner = on ? std::make_unique<LongMessageJoiner>(timeoutSeconds) : nullptr;
    m_releaseTimer.setInterval(releaseIntervalMs(timeoutSeconds));
    updateReleaseTimer();
}

// The timer runs only while there is something it could release into.
void Inbox::updateReleaseTimer()
{
    if (m_joiner && m_recorder)
        m_releaseTimer.start();
    else
        m_releaseTimer.stop();
}

void Inbox::releaseExpiredParts()
{
    if (!m_joiner || !m_recorder)
        return;
    m_recorder->beginBatch();
    const LongMessageJoiner::Released released = m_joiner->releaseExpired(m_recorder->batchParts());
    if (released.ok) {
        for (const InboundMessage &m : released.messages)
            m_recorder->recordDeliver(m);
    } else {
        m_recorder->abandonBatch();
    }
    if (!released.ok || released.messages.isEmpty()) {
        m_recorder->commitBatch();
        return;
    }
    // When the batch cannot be saved the parts stay kept and the next tick
    // tries again.
    m_recorder->commitBatch([this, guard = QPointer<Inbox>(this), released](bool saved) {
        if (!guard || !saved)
            return;
        emit logLine(released.logLine);
        m_messages += int(released.messages.size());
        emit messageCountChanged(m_messages);
    });
}

// A message DELIVER while joining: true when it was taken as a part of a
// long message, false when it is to be recorded as it stands.
bool Inbox::offerPart(const DecodedDeliver &d)
{
    const LongMessageJoiner::Result r =
            m_joiner->offer(m_recorder ? m_recorder->batchParts() : nullptr, d);
    switch (r.outcome) {
    case LongMessageJoiner::Outcome::NotAPart:
        return false;
    case LongMessageJoiner::Outcome::Kept:
    case LongMessageJoiner::Outcome::Duplicate:
    case LongMessageJoiner::Outcome::Joined: {
        // Said only once the read event's batch is saved: a part that was
        // not is delivered again and said then.
        const bool joined = r.outcome == LongMessageJoiner::Outcome::Joined;
        m_recorder->beginBatch(); // inside the read event's batch: hears its outcome
        if (joined)
            m_recorder->recordDeliver(r.message);
        m_recorder->commitBatch([this, guard = QPointer<Inbox>(this), line = r.logLine, joined](bool saved) {
            if (!guard || !saved)
                return;
            emit logLine(line);
            if (joined)
                emit messageCountChanged(++m_messages);
        });
        return true;
    }
    case LongMessageJoiner::Outcome::Failed:
        // Nothing of this read event may be acknowledged: the gateway
        // delivers the part again.
        qCWarning(lcInbox) << "long message part not kept:" << r.error;
        // Without a recorder nothing is acknowledged anyway.
        if (m_recorder)
            m_recorder->abandonBatch();
        return true;
    }
    return false;
}

void Inbox::onDeliver(const cmpp::Deliver &deliver, bool fixedPartRead)
{
    const DecodedDeliver d = recordOf(deliver, fixedPartRead, m_version);

    switch (d.kind) {
    case DeliverKind::Message: {
        if (m_joiner && offerPart(d))
            break;
        const InboundMessage &m = d.message;
        emit logLine(QStringLiteral("收到{") + gbk::toUnicode(m.Src_terminal_Id) +
                     QStringLiteral("}短信{") + QString::number(m.Msg_Length) + QStringLiteral("}."));
        if (m_recorder)
            m_recorder->recordDeliver(m);
        emit messageCountChanged(++m_messages);
        break;
    }
    case DeliverKind::Report: {
        const StatusReport &r = d.report;
        emit logLine(QStringLiteral("收到{") + gbk::toUnicode(r.Src_terminal_Id) +
                     QStringLiteral("}状态报告:") + cmpp::GetReportStatText(gbk::toUnicode(r.Stat)));
        if (m_recorder)
            m_recorder->recordReport(r);
        emit reportCountChanged(++m_reports);
        break;
    }
    case DeliverKind::ShortFixedPart:
    case DeliverKind::Other:
        // Acknowledged all the same (the gateway would only send it again),
        // but never without a line saying why nothing was stored.
        emit logLine(unstoredReason(d));
        break;
    }
}

} // namespace mo
