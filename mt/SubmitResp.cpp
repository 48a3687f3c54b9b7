// CMPP_SUBMIT_RESP: the gateway's answer to one submission, logged, handed to
// the recorder (history on acceptance, error copy on rejection) and counted.
#include "app/Core.h"

#include "cmpp/ResultTexts.h"
#include "mt/MsgId.h"
#include "store/Recorder.h"

void TCmpp2Core::onSubmitResp(quint32 seq, QByteArrayView body)
{
    // Msg_Id (8) + Result (1). A shorter body is dropped without a trace.
    if (body.size() < 9)
        return;
    const auto *msgId = reinterpret_cast<const uchar *>(body.data());
    const quint32 result = uchar(body[8]);

    if (result == 0) {
        WriteInfo(QStringLiteral("Submit OK,ID:") + mt::ConvertMsgID(msgId));
        if (m_recorder)
            m_recorder->recordSubmitHistory(qint64(seq), mt::msgIdValue(msgId));
        ++FSubmitCount;
        setPanel(2, QStringLiteral("发送短信数 %1 条").arg(FSubmitCount));
    } else {
        WriteInfo(QStringLiteral("发送短信失败，可能为:") + cmpp::GetSubmitResultText(result) +
                  QStringLiteral(",错误代码:") + QString::number(result));
        if (m_recorder)
            m_recorder->recordSubmitError(seq, result);
    }
}
