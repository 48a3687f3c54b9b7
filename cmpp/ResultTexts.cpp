// Texts for the result codes of CONNECT_RESP and SUBMIT_RESP (CMPP 2.0 meanings).
#include "cmpp/ResultTexts.h"

#include "cmpp/Version.h"

namespace cmpp {

// Status 0 and values above 5 fall to the default and give an empty string. An empty text
// therefore does not mean the login was accepted; the caller has to compare the status with
// StatusAccepted.
QString GetConnectStatusText(quint32 status)
{
    switch (status) {
    case 1: return QStringLiteral(u"消息结构错");
    case 2: return QStringLiteral(u"非法源地址");
    case 3: return QStringLiteral(u"认证错");
    case 4: return QStringLiteral(u"版本太高");
    case 5: return QStringLiteral(u"其他错误");
    default: return QString();
    }
}

// Result 0 and values above 13 have no text. Code 8 has one, although SubmitFlowControl is a
// request to slow down and not a verdict.
QString GetSubmitResultText(quint32 result)
{
    switch (result) {
    case 1: return QStringLiteral(u"消息结构错");
    case 2: return QStringLiteral(u"命令字错");
    case 3: return QStringLiteral(u"消息序号重复");
    case 4: return QStringLiteral(u"消息长度错");
    case 5: return QStringLiteral(u"资费代码错");
    case 6: return QStringLiteral(u"超过最大信息长");
    case 7: return QStringLiteral(u"业务代码错");
    case 8: return QStringLiteral(u"流量控制错");
    case 9: return QStringLiteral(u"本网关不负责服务此计费号码");
    case 10: return QStringLiteral(u"Src_Id错误");
    case 11: return QStringLiteral(u"Msg_src错误");
    case 12: return QStringLiteral(u"Fee_terminal_Id错误");
    case 13: return QStringLiteral(u"Dest_terminal_Id错误");
    default: return QString();
    }
}

// Stat values ("DELIVRD", "EXPIRED", ...) are shown as the gateway sent them.
QString GetReportStatText(const QString &stat) { return stat; }

QString versionMismatchText(quint8 ourVersion, quint8 theirVersion)
{
    // The gateway's version fills %1 and ours %2, the reverse of the parameter order: ours 0x20
    // and theirs 0x30 name the gateway as 3.0 and this side as 2.0.
    return QStringLiteral("网关使用CMPP %1协议,本端使用CMPP %2,协议版本不符,登陆未成功.")
            .arg(QString::fromLatin1(versionText(theirVersion)), QString::fromLatin1(versionText(ourVersion)));
}

} // namespace cmpp
