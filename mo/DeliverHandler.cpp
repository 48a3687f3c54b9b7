// CMPP_DELIVER: an inbound message or a status report, logged, handed to the
// recorder and counted. Every DELIVER is answered, but not from here: the
// dispatcher sends the replies once the read event's records are saved.
#include "app/Core.h"

#include "cmpp/Gbk.h"
#include "cmpp/ResultTexts.h"
#include "mo/DeliverDecode.h"
#include "store/Recorder.h"

#include <cstring>

void TCmpp2Core::onDeliver(quint32 seq, QByteArrayView body)
{
    const mo::DecodedDeliver d = mo::decodeDeliver(body);

    switch (d.kind) {
    case mo::DeliverKind::Message: {
        const TReceiveShortMessage &m = d.message;
        WriteInfo(QStringLiteral("收到{") + gbk::toUnicode(m.Src_terminal_Id) +
                  QStringLiteral("}短信{") + QString::number(m.Msg_Length) + QStringLiteral("}."));
        if (m_recorder)
            m_recorder->recordDeliver(m);
        ++FDeliverCount;
        setPanel(3, QStringLiteral("收到短信 %1 条").arg(FDeliverCount));
        break;
    }
    case mo::DeliverKind::Report: {
        const TReceiveReport &r = d.report;
        WriteInfo(QStringLiteral("收到{") + gbk::toUnicode(r.Src_terminal_Id) +
                  QStringLiteral("}状态报告:") + cmpp::GetReportStatText(gbk::toUnicode(r.Stat)));
        if (m_recorder)
            m_recorder->recordReport(r);
        ++FReportCount;
        setPanel(4, QStringLiteral("状态报告 %1 条").arg(FReportCount));
        break;
    }
    case mo::DeliverKind::ShortFixedPart:
        WriteInfo(QStringLiteral("接收短信包失败."));
        break;
    case mo::DeliverKind::Other:
        break;
    }

    PendingReply reply{seq, {}};
    std::memcpy(reply.msgId, d.msgId, sizeof reply.msgId);
    m_pendingDeliverReplies.append(reply);
}
