#include "mo/Inbox.h"

#include <cstring>

#include "cmpp/Gbk.h"
#include "cmpp/Protocol.h"
#include "cmpp/ResultTexts.h"
#include "mo/DeliverDecode.h"
#include "mo/DeliverTexts.h"
#include "store/Recorder.h"

namespace mo {

void Inbox::onDeliver(quint32 sequenceId, QByteArrayView body)
{
    const DecodedDeliver d = decodeDeliver(body);

    switch (d.kind) {
    case DeliverKind::Message: {
        const TReceiveShortMessage &m = d.message;
        emit logLine(QStringLiteral("收到{") + gbk::toUnicode(m.Src_terminal_Id) +
                     QStringLiteral("}短信{") + QString::number(m.Msg_Length) + QStringLiteral("}."));
        if (m_recorder)
            m_recorder->recordDeliver(m);
        emit messageCountChanged(++m_messages);
        break;
    }
    case DeliverKind::Report: {
        const TReceiveReport &r = d.report;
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

    PendingReply reply{sequenceId, {}};
    std::memcpy(reply.msgId, d.msgId, sizeof reply.msgId);
    m_pending.append(reply);
}

QByteArray Inbox::takeReplies(bool saved)
{
    const quint8 result = saved ? 0 : 9;
    QByteArray replies;
    replies.reserve(m_pending.size() * 21);
    for (const PendingReply &r : std::as_const(m_pending))
        replies += cmpp::buildDeliverResp(r.sequenceId, r.msgId, result);
    m_pending.clear();
    return replies;
}

} // namespace mo
