// Streamed answers (Server-Sent Events) on the program's HTTP server: the
// head and frames as bytes, a stream outliving the idle time, and the bound
// on what a client that does not read can make the server hold.
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

#include "console/EventStreams.h"
#include "console/Feed.h"
#include "http/HttpServer.h"
#include "http/Stream.h"
#include "tests/console/RawClient.h"

using consoletest::RawClient;

namespace {

struct StreamRig {
    explicit StreamRig(http::Limits limits = {})
        : server(limits)
    {
        server.route("/s", {"GET"}, [this](const http::Request &) {
            http::Response r{200, "text/event-stream", "retry: 3000\n\n", {{"Cache-Control", "no-store"}}};
            r.stream = [this](std::shared_ptr<http::Stream> s) {
                s->setClosedHandler([this] { ++closedCalls; });
                stream = std::move(s);
            };
            return r;
        });
        port = server.listen(QHostAddress::LocalHost, 0);
    }
    bool waitForStream()
    {
        return QTest::qWaitFor([&] { return stream != nullptr; }, 10000);
    }
    http::Server server;
    quint16 port = 0;
    std::shared_ptr<http::Stream> stream;
    int closedCalls = 0;
};

const QByteArray kGet = "GET /s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

} // namespace

TEST(HttpStream, HeadHasNoLengthAndFramesFollowAsWritten)
{
    StreamRig rig;
    RawClient client(rig.port);
    ASSERT_TRUE(client.connected());
    client.send(kGet);
    ASSERT_TRUE(rig.waitForStream());
    ASSERT_TRUE(rig.stream->write(console::sseFrame("log", R"(["行一","line 2"])")));
    ASSERT_TRUE(rig.stream->write(console::sseFrame("clear", "{}")));
    const QByteArray expected = "HTTP/1.1 200 OK\r\n"
                                "Content-Type: text/event-stream\r\n"
                                "Cache-Control: no-store\r\n"
                                "Connection: close\r\n"
                                "\r\n"
                                "retry: 3000\n\n"
                                "event: log\ndata: [\"\xE8\xA1\x8C\xE4\xB8\x80\",\"line 2\"]\n\n"
                                "event: clear\ndata: {}\n\n";
    ASSERT_TRUE(client.waitFor("event: clear"));
    EXPECT_EQ(client.received(), expected);

    // The browser goes away: the stream hears of it once, and the place is free.
    client.close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.closedCalls == 1; }, 10000));
    EXPECT_FALSE(rig.stream->isOpen());
    EXPECT_FALSE(rig.stream->write("event: late\ndata: {}\n\n"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.server.connectionCount() == 0; }, 10000));
    EXPECT_EQ(rig.closedCalls, 1);
}

TEST(HttpStream, OutlivesTheIdleTimeAndEndsWhenClosedByTheServer)
{
    http::Limits limits;
    limits.idleTimeoutMsecs = 200;
    StreamRig rig(limits);
    RawClient client(rig.port);
    client.send(kGet);
    ASSERT_TRUE(rig.waitForStream());
    QTest::qWait(700); // well past the idle time of a request
    ASSERT_TRUE(rig.stream->write("event: ping\ndata: 1\n\n"));
    ASSERT_TRUE(client.waitFor("event: ping\ndata: 1\n\n"));
    rig.stream->close();
    ASSERT_TRUE(client.waitForClose());
    EXPECT_EQ(rig.closedCalls, 1);
    EXPECT_TRUE(client.received().endsWith("event: ping\ndata: 1\n\n"));
}

TEST(HttpStream, ClientThatDoesNotReadIsDroppedWithinTheBound)
{
    http::Limits limits;
    limits.maxStreamBufferBytes = 64 * 1024;
    StreamRig rig(limits);
    RawClient client(rig.port, 4096); // reads the head below, then never again
    client.send(kGet);
    ASSERT_TRUE(rig.waitForStream());
    ASSERT_TRUE(client.waitFor("retry: 3000\n\n"));

    const QByteArray chunk(16 * 1024, 'x');
    qint64 written = 0;
    qint64 mostUnsent = 0;
    bool refused = false;
    // Far more than kernel buffers hold: the server must give up long before.
    while (written < 256LL * 1024 * 1024) {
        if (!rig.stream->write(chunk)) {
            refused = true;
            break;
        }
        written += chunk.size();
        mostUnsent = std::max(mostUnsent, rig.stream->unsentBytes());
        QCoreApplication::processEvents(); // the socket sends what the kernel takes
    }
    ASSERT_TRUE(refused) << "wrote " << written << " bytes to a client that reads nothing";
    EXPECT_LE(mostUnsent, limits.maxStreamBufferBytes + chunk.size());
    EXPECT_FALSE(rig.stream->isOpen());
    EXPECT_EQ(rig.closedCalls, 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.server.connectionCount() == 0; }, 10000));
}

// The console's streams: each gets its own first state, then the changes;
// one browser that stops reading is dropped, the others go on.
TEST(ConsoleStreams, SlowBrowserIsDroppedWhileOthersGetEveryChange)
{
    http::Limits limits;
    limits.maxStreamBufferBytes = 32 * 1024;
    http::Server server(limits);
    auto feed = std::make_shared<console::Feed>();
    int subscribed = 0;
    int unsubscribed = 0;
    // Plays the hub: a new stream's first state comes through the feed.
    console::EventStreams streams(
        feed,
        [&](quint64 id) {
            ++subscribed;
            feed->push(console::FeedEvent{console::FeedEvent::Init, id, 0, {}, {}, R"({"state":"first"})"});
        },
        [&] { ++unsubscribed; });
    server.route("/events", {"GET"}, [&](const http::Request &) { return streams.open({}); });
    const quint16 port = server.listen(QHostAddress::LocalHost, 0);

    RawClient reader(port);
    RawClient stalled(port, 4096);
    reader.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    stalled.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(reader.waitFor("event: init\ndata: {\"state\":\"first\"}\n\n"));
    ASSERT_TRUE(stalled.waitFor("event: init\ndata: {\"state\":\"first\"}\n\n"));
    EXPECT_EQ(streams.count(), 2);

    feed->push(console::FeedEvent{console::FeedEvent::Panel, 0, 1, QStringLiteral("网络：已连接"), {}, {}});
    ASSERT_TRUE(reader.waitFor("event: panel\ndata: {\"index\":1,\"text\":\"\xE7\xBD\x91\xE7\xBB\x9C\xEF\xBC\x9A"
                               "\xE5\xB7\xB2\xE8\xBF\x9E\xE6\x8E\xA5\"}\n\n"));

    // A flood of log lines; the reader keeps up, the stalled one does not read.
    const QString line = QStringLiteral("CMPP20-> 2026-12-15 21:00:00  Submit OK,ID:") + QString(200, u'7');
    int sent = 0;
    const bool dropped = QTest::qWaitFor([&] {
        QStringList batch;
        for (int i = 0; i < 50; ++i, ++sent)
            batch.append(line + QString::number(sent));
        feed->appendLines(batch);
        reader.readNow();
        return streams.count() == 1;
    }, 60000);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(unsubscribed, 1);
    feed->appendLines({QStringLiteral("the last line")});
    ASSERT_TRUE(reader.waitFor("the last line\"]\n\n"));
    // The reader got every line, in order.
    int seen = 0;
    qsizetype at = 0;
    for (int i = 0; i < sent; ++i) {
        at = reader.received().indexOf(QByteArray("Submit OK,ID:") + QByteArray(200, '7') + QByteArray::number(i) + '"', at);
        if (at < 0)
            break;
        ++seen;
    }
    EXPECT_EQ(seen, sent);
    EXPECT_EQ(subscribed, 2);
}

TEST(ConsoleFeed, LinesOfOneBatchAreJoinedAndAFloodStartsTheStreamsAfresh)
{
    console::Feed feed;
    int wakes = 0;
    feed.setWake([&] { ++wakes; });
    feed.appendLines({QStringLiteral("a")});
    feed.appendLines({QStringLiteral("b")});
    feed.appendLines({});
    feed.push(console::FeedEvent{console::FeedEvent::Cleared, 0, 0, {}, {}, {}});
    feed.appendLines({QStringLiteral("c"), QStringLiteral("d")});
    EXPECT_EQ(wakes, 1); // once until the other side takes
    std::vector<console::FeedEvent> events = feed.take();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].lines, QStringList({QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_EQ(events[1].kind, console::FeedEvent::Cleared);
    EXPECT_EQ(events[2].lines, QStringList({QStringLiteral("c"), QStringLiteral("d")}));

    feed.appendLines(QStringList(console::Feed::MaxQueuedLines, QStringLiteral("x")));
    feed.appendLines({QStringLiteral("x")});
    events = feed.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, console::FeedEvent::Resync);
    EXPECT_EQ(wakes, 2);
}

// A log line is one JSON string on the event's single data line, whatever it
// holds: quotes, backslashes, line breaks, other control characters, Chinese,
// a character beyond the BMP and a lone surrogate.
TEST(ConsoleStreams, LogLinesAreJsonStringsInUtf8)
{
    const struct {
        QString text;
        QByteArray json;
    } cases[] = {
        {QStringLiteral("Submit OK,ID:1"), R"("Submit OK,ID:1")"},
        {QStringLiteral("say \"hi\" \\ bye"), R"("say \"hi\" \\ bye")"},
        {QStringLiteral("a\nb\rc\td"), R"("a\nb\rc\td")"},
        {QString(QChar(0x01)) + QChar(0x1f) + QChar(0x7f), "\"\\u0001\\u001f\x7f\""},
        {QStringLiteral("网络：已连接"), "\"\xE7\xBD\x91\xE7\xBB\x9C\xEF\xBC\x9A\xE5\xB7\xB2\xE8\xBF\x9E\xE6\x8E\xA5\""},
        {QStringLiteral("é😀"), "\"\xC3\xA9\xF0\x9F\x98\x80\""},
        {QString(QChar(0xd800)) + u'x', "\"\xEF\xBF\xBDx\""},
        {QString(), "\"\""},
    };
    for (const auto &c : cases) {
        QByteArray out;
        console::appendJsonString(out, c.text);
        EXPECT_EQ(out, c.json) << out.toStdString();
        // What a browser's JSON.parse reads back.
        const QJsonArray back = QJsonDocument::fromJson("[" + out + "]").array();
        ASSERT_EQ(back.size(), 1) << out.toStdString();
        if (!c.text.contains(QChar(0xd800))) {
            EXPECT_EQ(back.at(0).toString(), c.text);
        }
    }
}
