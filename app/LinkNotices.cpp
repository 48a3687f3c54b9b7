/*
 * Turns a gateway link event and its single number into the Chinese line shown to the operator.
 * What the number means depends on the event: a port, a duration in milliseconds, a status code, a
 * count, a backlog in bytes, a command id or a packet length. Events whose text has no place for
 * it ignore it, and nothing is kept between calls.
 */
#include "app/LinkNotices.h"

#include "cmpp/ResultTexts.h"

QString linkNoticeText(gateway::LinkEvent notice, qint64 arg)
{
    using gateway::LinkEvent;
    switch (notice) {
    case LinkEvent::SocketReady:
        return QStringLiteral("SOCKET环境初使化成功...");
    case LinkEvent::ConnectFailed:
        return QStringLiteral("SOCKET连接失败，请检查网络及配置文件!");
    case LinkEvent::Closed:
        return QStringLiteral("服务器断开连接成功.");
    case LinkEvent::BadAddress:
        return QStringLiteral("网关端口设置错误(Port=%1),应为1-65535.").arg(arg);
    case LinkEvent::LoginSendFailed:
        return QStringLiteral("登陆网关失败.!");
    case LinkEvent::LoginSent:
        return QStringLiteral("正在登陆网关,请稍候...");
    case LinkEvent::LoginUnanswered:
        // The limit arrives in milliseconds; dividing by 1000.0 keeps fractions, so 1500 reads
        // "1.5" and 30000 reads "30".
        return QStringLiteral("网关未在%1秒内回应登陆请求,断开连接.").arg(QString::number(arg / 1000.0));
    case LinkEvent::LoginAnswerMalformed:
        return QStringLiteral("网关回应:登陆回应包出错!");
    case LinkEvent::LoginRefused:
        // The same status code is used twice, as a readable reason and as the bare number, so an
        // unfamiliar code can still be looked up.
        return QStringLiteral("网关回应:登陆失败，可能为:") + cmpp::GetConnectStatusText(quint32(arg))
                + QStringLiteral(",错误代码:") + QString::number(arg);
    case LinkEvent::LoginAccepted:
        return QStringLiteral("网关回应:登陆成功.");
    case LinkEvent::BadAuthenticator:
        return QStringLiteral("网关回应的认证码(AuthenticatorISMG)与共享密码不符,断开连接."
                              "网关不填写此字段时可设置VerifyGateway=0关闭校验.");
    case LinkEvent::LinkTestsUnanswered:
        return QStringLiteral("链路测试连续%1次无回应,断开连接.").arg(arg);
    case LinkEvent::LinkTestSent:
        return QStringLiteral("进行链路测试.........");
    case LinkEvent::LinkTestSendFailed:
        return QStringLiteral("链路测试失败.");
    case LinkEvent::LinkTestAnswered:
        return QStringLiteral("网关回应:收到网关的测试包回应.");
    case LinkEvent::LogoutSendFailed:
        return QStringLiteral("退出网关失败.!");
    case LinkEvent::LogoutSent:
        return QStringLiteral("正在退出网关,请稍候...");
    case LinkEvent::LogoutAnswered:
        return QStringLiteral("网关回应:已断开连接.");
    case LinkEvent::GatewayTerminated:
        return QStringLiteral("网关请求断开连接,已回应并断开.");
    case LinkEvent::WriteStalled:
        // Only the backlog comes from arg; the 60 seconds are written here, so this text must be
        // changed along with the limit it describes.
        return QStringLiteral("网关%1秒内未读取已发送的数据(积压%2字节),断开连接.").arg(60).arg(arg);
    case LinkEvent::PacketBeforeLogin:
        // Padded to the full eight hex digits of a 32-bit Command_Id: 5 is shown as 0x00000005.
        return QStringLiteral("网关在登陆成功前发来数据包(Command_Id=0x%1),未予处理,断开连接.")
                .arg(QString::number(quint32(arg), 16).toUpper().rightJustified(8, u'0'));
    case LinkEvent::BrokenStream:
        return QStringLiteral("网关数据包长度错误(Total_Length=%1),断开连接.").arg(arg);
    case LinkEvent::None:
    case LinkEvent::ConnectionLost:
    case LinkEvent::VersionMismatch:
    case LinkEvent::LoginNotCompleted:
        break; // reasons of a state change only: never a notice
    }
    // An empty string means there is nothing to log for this event.
    return {};
}
