// Result-code texts exactly as the activity log shows them.
#include <gtest/gtest.h>

#include "cmpp/ResultTexts.h"

using namespace cmpp;

TEST(ResultTexts, ConnectStatus)
{
    const struct { quint32 code; const char *text; } cases[] = {
        {1, "消息结构错"}, {2, "非法源地址"}, {3, "认证错"}, {4, "版本太高"}, {5, "其他错误"},
        {0, ""}, {6, ""}, {9, ""}, {255, ""}, {0xFFFFFFFF, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(GetConnectStatusText(c.code), QString::fromUtf8(c.text)) << c.code;
}

TEST(ResultTexts, SubmitResult)
{
    const struct { quint32 code; const char *text; } cases[] = {
        {1, "消息结构错"},
        {2, "命令字错"},
        {3, "消息序号重复"},
        {4, "消息长度错"},
        {5, "资费代码错"},
        {6, "超过最大信息长"},
        {7, "业务代码错"},
        {8, "流量控制错"},
        {9, "本网关不负责服务此计费号码"},
        {10, "Src_Id错误"},
        {11, "Msg_src错误"},
        {12, "Fee_terminal_Id错误"},
        {13, "Dest_terminal_Id错误"},
        {0, ""}, {14, ""}, {255, ""}, {0x100 + 1, ""}, {0xFFFFFFFF, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(GetSubmitResultText(c.code), QString::fromUtf8(c.text)) << c.code;
}

// A report's Stat is shown as the gateway sent it, whatever it holds: the
// known words, a gateway's own codes, and nothing at all.
TEST(ResultTexts, ReportStatShownAsReceived)
{
    const struct { const char *stat; const char *shown; } cases[] = {
        {"DELIVRD", "DELIVRD"}, {"MK:0001", "MK:0001"}, {"", ""}, {"ID:0012", "ID:0012"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(GetReportStatText(QString::fromLatin1(c.stat)).toUtf8(), QByteArray(c.shown)) << c.stat;
}

// The one line a login against a gateway of the other version gives: both
// versions named, whichever side is newer, and an unknown Version byte in hex.
TEST(ResultTexts, VersionMismatchNamesBothVersions)
{
    const struct { quint8 ours; quint8 theirs; const char *text; } cases[] = {
        {0x20, 0x30, "网关使用CMPP 3.0协议,本端使用CMPP 2.0,协议版本不符,登陆未成功."},
        {0x30, 0x20, "网关使用CMPP 2.0协议,本端使用CMPP 3.0,协议版本不符,登陆未成功."},
        {0x30, 0x31, "网关使用CMPP 0x31协议,本端使用CMPP 3.0,协议版本不符,登陆未成功."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(versionMismatchText(c.ours, c.theirs), QString::fromUtf8(c.text)) << int(c.theirs);
}
