// The status panels: link states at once, counters once per frame with their
// latest value.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>

#include "app/StatusPanels.h"

TEST(StatusPanels, StatesAtOnceCountersLatestPerFrame)
{
    QLabel labels[StatusPanels::Count];
    QLabel *const pointers[StatusPanels::Count] = {&labels[0], &labels[1], &labels[2], &labels[3],
                                                   &labels[4]};
    StatusPanels panels(pointers);

    panels.setText(1, QStringLiteral("网络：已连接"));
    panels.setText(0, QStringLiteral("数据库：已连接"));
    EXPECT_EQ(labels[1].text(), QStringLiteral("网络：已连接"));
    EXPECT_EQ(labels[0].text(), QStringLiteral("数据库：已连接"));
    EXPECT_FALSE(panels.hasPending());

    for (int i = 1; i <= 300; ++i)
        panels.setText(2, QStringLiteral("发送短信数 %1 条").arg(i));
    panels.setText(4, QStringLiteral("状态报告 1 条"));
    EXPECT_EQ(labels[2].text(), QString()); // not before its frame
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panels.hasPending(); }, 5000));
    EXPECT_EQ(labels[2].text(), QStringLiteral("发送短信数 300 条"));
    EXPECT_EQ(labels[3].text(), QString()); // unchanged panels are left alone
    EXPECT_EQ(labels[4].text(), QStringLiteral("状态报告 1 条"));

    panels.setText(5, QStringLiteral("x")); // no such panel
    panels.setText(-1, QStringLiteral("x"));
    EXPECT_FALSE(panels.hasPending());
}
