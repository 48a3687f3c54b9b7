// The hub mirrors what the window shows into the feed while a console is
// open: a new console's state holds the last 1,000 log lines, the panels and
// the links, and the log's clearing (ClearInfoLineCount) reaches the streams
// in its place among the lines. Nothing is queued while no console is open.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include "app/Controller.h"
#include "console/ConsoleHub.h"

namespace {

struct HubRig {
    explicit HubRig(int clearInfoLineCount)
    {
        QFile ini(dir.filePath(QStringLiteral("CMPP2.ini")));
        ini.open(QIODevice::WriteOnly);
        ini.write("[Option]\r\nClearInfoLineCount=" + QByteArray::number(clearInfoLineCount)
                  + "\r\nConnections=2\r\nAdoConn=sqlite:CMPP2.db\r\n");
        ini.close();
        core = std::make_unique<Controller>(dir.path());
        hub = std::make_unique<console::ConsoleHub>(*core, feed);
        feed->setWake([this] { ++wakes; });
    }
    void log(int from, int to)
    {
        for (int i = from; i < to; ++i)
            core->activityLog().writeLine(QStringLiteral("line %1").arg(i));
    }
    QTemporaryDir dir;
    std::shared_ptr<console::Feed> feed = std::make_shared<console::Feed>();
    std::unique_ptr<Controller> core;
    std::unique_ptr<console::ConsoleHub> hub;
    int wakes = 0; // the feed's calls to the HTTP side
};

} // namespace

TEST(ConsoleHub, NewConsoleGetsTheLastThousandLinesPanelsAndLinks)
{
    HubRig rig(5000);
    rig.log(0, 1200);
    EXPECT_TRUE(rig.feed->take().empty()); // no console open: nothing queued

    rig.hub->subscribe(7);
    const std::vector<console::FeedEvent> events = rig.feed->take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, console::FeedEvent::Init);
    EXPECT_EQ(events[0].target, 7u);
    const QJsonObject init = QJsonDocument::fromJson(events[0].json).object();
    const QJsonArray log = init.value(QStringLiteral("log")).toArray();
    ASSERT_EQ(log.size(), 1000);
    EXPECT_TRUE(log.first().toString().endsWith(QStringLiteral("line 200"))) << log.first().toString().toStdString();
    EXPECT_TRUE(log.last().toString().endsWith(QStringLiteral("line 1199")));
    // The same text as the window's memo: prefix and stamp included.
    EXPECT_EQ(log.last().toString(), rig.core->activityLog().lines().last());
    EXPECT_TRUE(log.last().toString().startsWith(QStringLiteral("CMPP20-> ")));
    EXPECT_EQ(init.value(QStringLiteral("logLimit")).toInt(), 5000);
    const QJsonArray panels = init.value(QStringLiteral("panels")).toArray();
    ASSERT_EQ(panels.size(), 5);
    EXPECT_EQ(panels.at(1).toString(), QStringLiteral("网络：未连接"));
    EXPECT_EQ(panels.at(1).toString(), rig.core->panelText(1));
    const QJsonArray links = init.value(QStringLiteral("links")).toArray();
    ASSERT_EQ(links.size(), 2);
    EXPECT_EQ(links.at(1).toObject().value(QStringLiteral("name")).toString(), QStringLiteral("连接2"));
    EXPECT_EQ(links.at(1).toObject().value(QStringLiteral("text")).toString(), QStringLiteral("网络：未连接"));
}

// Changes are gathered and handed over together: every line, the clearing in
// its place among them, then each changed panel's latest text; the timer
// hands them over by itself.
TEST(ConsoleHub, LinesPanelsAndTheClearingReachTheFeedInOrder)
{
    HubRig rig(10);
    rig.log(0, 5);
    rig.hub->subscribe(1);
    rig.feed->take();
    // Lines 5..10 make 11 lines: the log empties after the 11th, as the window's memo does.
    rig.log(5, 12);
    emit rig.core->panelChanged(1, QStringLiteral("网络：正在连接..."));
    emit rig.core->panelChanged(2, QStringLiteral("发送短信数 1 条"));
    emit rig.core->panelChanged(1, QStringLiteral("网络：已连接"));
    rig.log(12, 13);
    std::vector<console::FeedEvent> events = rig.feed->take(); // up to the clearing
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, console::FeedEvent::Lines);
    ASSERT_EQ(events[0].lines.size(), 6);
    EXPECT_TRUE(events[0].lines.last().endsWith(QStringLiteral("line 10")));
    EXPECT_EQ(events[1].kind, console::FeedEvent::Cleared);
    EXPECT_TRUE(rig.feed->take().empty()); // the rest is gathered, not yet handed over
    const int wakes = rig.wakes;
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.wakes > wakes; }, 5000));
    events = rig.feed->take();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, console::FeedEvent::Lines);
    ASSERT_EQ(events[0].lines.size(), 2);
    EXPECT_TRUE(events[0].lines.first().endsWith(QStringLiteral("line 11")));
    EXPECT_TRUE(events[0].lines.last().endsWith(QStringLiteral("line 12")));
    EXPECT_EQ(rig.core->activityLog().lines().size(), 2); // the log agrees
    EXPECT_EQ(events[1].kind, console::FeedEvent::Panel);
    EXPECT_EQ(events[1].index, 1);
    EXPECT_EQ(events[1].text, QStringLiteral("网络：已连接"));
    EXPECT_EQ(events[2].kind, console::FeedEvent::Panel);
    EXPECT_EQ(events[2].index, 2);
    EXPECT_EQ(events[2].text, QStringLiteral("发送短信数 1 条"));

    // A second console: the first gets the gathered lines before the
    // second's state, which holds them already.
    rig.log(13, 15);
    rig.hub->subscribe(2);
    events = rig.feed->take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, console::FeedEvent::Lines);
    EXPECT_EQ(events[0].lines.size(), 2);
    EXPECT_EQ(events[1].kind, console::FeedEvent::Init);
    const QJsonArray log = QJsonDocument::fromJson(events[1].json).object().value(QStringLiteral("log")).toArray();
    ASSERT_EQ(log.size(), 4);
    EXPECT_TRUE(log.last().toString().endsWith(QStringLiteral("line 14")));
    rig.hub->unsubscribe();

    // A second goes by: one sample, with the window's size over both links.
    rig.hub->sampleNow();
    events = rig.feed->take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, console::FeedEvent::Sample);
    const QJsonObject sample = QJsonDocument::fromJson(events[0].json).object();
    EXPECT_EQ(sample.value(QStringLiteral("sent")).toInteger(), 0);
    EXPECT_EQ(sample.value(QStringLiteral("windowSize")).toInt(), 32);

    // The last console goes: nothing more is queued, but samples are still kept.
    rig.hub->unsubscribe();
    const size_t kept = rig.hub->samples().samples().size();
    rig.log(12, 20);
    rig.hub->sampleNow();
    EXPECT_TRUE(rig.feed->take().empty());
    EXPECT_EQ(rig.hub->samples().samples().size(), kept + 1);
}
