// Webhooks against a receiver in the test, on each store: every MO and report
// row becomes one event, posted signed in arrays of at most 100, and accepted
// exactly once in the end whatever the receiver does first; events pending
// when the sender stops are posted by the next one.
#include <QJsonArray>
#include <QSet>
#include <QTest>

#include "api/WebhookSender.h"
#include "store/WebhookStore.h"
#include "tests/api/ApiFixture.h"
#include "tests/api/WebhookReceiver.h"

using namespace apitest;

namespace {

const QByteArray kSecret = "whsec-0123456789";

class WebhooksOnStore : public ::testing::TestWithParam<Db> {
protected:
    void SetUp() override
    {
        if (GetParam() == Db::Postgres)
            SKIP_WITHOUT_POSTGRES();
        m_store = std::make_unique<storetest::Store>(GetParam());
        QString error;
        ASSERT_TRUE(m_store->setUp(&error)) << error.toStdString();
        config.moUrl = QUrl(receiver.url(QStringLiteral("/mo")));
        config.reportUrl = QUrl(receiver.url(QStringLiteral("/reports")));
        config.secret = kSecret;
        config.database = m_store->spec();
        config.firstRetryMs = 100;
        config.pollMs = 100;
        config.holdMs = 300;
        config.requestTimeoutMs = 2000; // a request cut off by a stop holds its events this long, plus 5 s
    }

    std::unique_ptr<api::WebhookSender> startSender()
    {
        auto sender = std::make_unique<api::WebhookSender>(config, stats, [this](const QString &line) {
            const QMutexLocker lock(&m_linesMutex);
            std::fprintf(stderr, "%s\n", line.toUtf8().constData());
            m_lines << line;
        });
        sender->start();
        // Its cursors start at the rows there are now.
        EXPECT_TRUE(QTest::qWaitFor([&] { return store().count(QStringLiteral("CMPP2_Webhook_Cursor")) == 2; }, 10000));
        return sender;
    }

    void addMo(int n, int from = 0)
    {
        for (int i = from; i < from + n; ++i)
            ASSERT_TRUE(store().exec(QStringLiteral("INSERT INTO CMPP2_Deliver (Msg_Id, Dest_Id, Service_Id, "
                                                    "Src_terminal_Id, Msg_Content, Recv_Date) VALUES (?, '10657001', "
                                                    "'HELP', '13800138000', ?, '2026-12-15 18:00:00')"),
                                     {i + 1, QStringLiteral("mo-%1").arg(i)}));
    }

    storetest::Store &store() { return *m_store; }

    api::WebhookConfig config;
    api::ApiStats stats;
    WebhookReceiver receiver{kSecret};

private:
    std::unique_ptr<storetest::Store> m_store;
    QMutex m_linesMutex;
    QStringList m_lines;
};

QStringList texts(const QList<QJsonObject> &events)
{
    QStringList out;
    for (const QJsonObject &e : events)
        out << e.value(QStringLiteral("text")).toString();
    out.sort();
    return out;
}

QStringList expectedTexts(int n)
{
    QStringList out;
    for (int i = 0; i < n; ++i)
        out << QStringLiteral("mo-%1").arg(i);
    out.sort();
    return out;
}

} // namespace

// The receiver fails the first two requests and answers every one slowly:
// all 250 MO arrive, each accepted once, signed, at most 100 a request.
TEST_P(WebhooksOnStore, EveryEventIsAcceptedOnceDespiteFailuresAndSlowAnswers)
{
    receiver.script = {500, 503};
    receiver.delayMs = 300;
    const auto sender = startSender();
    addMo(250);
    ASSERT_TRUE(QTest::qWaitFor([&] { return receiver.acceptedOfType(QStringLiteral("mo")).size() >= 250; }, 30000))
        << "accepted " << receiver.accepted.size() << " in " << receiver.requests << " requests";
    const QList<QJsonObject> mo = receiver.acceptedOfType(QStringLiteral("mo"));
    EXPECT_EQ(texts(mo), expectedTexts(250));
    QSet<QString> eventIds;
    for (const QJsonObject &e : mo) {
        eventIds.insert(e.value(QStringLiteral("event_id")).toString());
        EXPECT_EQ(e.value(QStringLiteral("from")).toString(), QStringLiteral("13800138000"));
        EXPECT_EQ(e.value(QStringLiteral("to")).toString(), QStringLiteral("10657001"));
        EXPECT_EQ(e.value(QStringLiteral("service_id")).toString(), QStringLiteral("HELP"));
        EXPECT_TRUE(e.value(QStringLiteral("received_at")).toString().startsWith(QStringLiteral("2026-12-15T18:00:00")));
    }
    EXPECT_EQ(eventIds.size(), 250);
    EXPECT_EQ(receiver.badSignatures, 0);
    EXPECT_GE(receiver.requests, 5); // two refused, then three of at most 100
    for (const QByteArray &path : receiver.paths)
        EXPECT_EQ(path, "/mo");
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return store().scalar(QStringLiteral("SELECT COUNT(*) FROM CMPP2_Webhook_Event WHERE State = 1")).toInt() == 250;
    }, 10000));
    // Counted just after the store has them settled.
    EXPECT_TRUE(QTest::qWaitFor([&] { return stats.webhookSent.load() == 250u; }, 5000)) << stats.webhookSent.load();
}

// Reports name the message they report on (its queue ID); one whose
// submission is not known after the wait goes with a null id.
TEST_P(WebhooksOnStore, ReportsCarryTheIdOfTheMessageTheyReportOn)
{
    const auto sender = startSender();
    ASSERT_TRUE(store().exec(QStringLiteral("INSERT INTO CMPP2_Submit (ID, Msg_Id, Dest_terminal_Id) VALUES "
                                            "(41, 5550001, '13900139000')")));
    ASSERT_TRUE(store().exec(QStringLiteral("INSERT INTO CMPP2_Report (Msg_Id, MT_Msg_Id, Stat, Done_time, "
                                            "Dest_terminal_Id) VALUES (1, 5550001, 'DELIVRD', '2612151830', '13900139000')")));
    ASSERT_TRUE(store().exec(QStringLiteral("INSERT INTO CMPP2_Report (Msg_Id, MT_Msg_Id, Stat, Done_time, "
                                            "Dest_terminal_Id) VALUES (2, 7770001, 'EXPIRED', '2612151831', '13700137000')")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return receiver.acceptedOfType(QStringLiteral("report")).size() >= 2; }, 15000));
    const QList<QJsonObject> reports = receiver.acceptedOfType(QStringLiteral("report"));
    ASSERT_EQ(reports.size(), 2);
    QJsonObject known = reports[0], unknown = reports[1];
    if (known.value(QStringLiteral("stat")).toString() != QStringLiteral("DELIVRD"))
        std::swap(known, unknown);
    EXPECT_EQ(known.value(QStringLiteral("id")).toInteger(), 41);
    EXPECT_EQ(known.value(QStringLiteral("msg_id")).toString(), QStringLiteral("5550001"));
    EXPECT_EQ(known.value(QStringLiteral("to")).toString(), QStringLiteral("13900139000"));
    EXPECT_TRUE(known.value(QStringLiteral("done_at")).toString().startsWith(QStringLiteral("2026-12-15T18:30:00")));
    EXPECT_TRUE(unknown.value(QStringLiteral("id")).isNull());
    EXPECT_EQ(unknown.value(QStringLiteral("stat")).toString(), QStringLiteral("EXPIRED"));
    for (const QByteArray &path : receiver.paths)
        EXPECT_EQ(path, "/reports");
}

// Events the receiver refused while a sender ran are posted by the next
// sender, once; rows from before the first sender are not news.
TEST_P(WebhooksOnStore, PendingEventsOutliveTheSender)
{
    addMo(3, 1000); // before any cursor: never posted
    for (int i = 0; i < 50; ++i)
        receiver.script << 500;
    {
        const auto first = startSender();
        addMo(120);
        ASSERT_TRUE(QTest::qWaitFor([&] { return receiver.requests >= 3; }, 15000));
        EXPECT_TRUE(receiver.accepted.isEmpty());
    }
    EXPECT_EQ(store().scalar(QStringLiteral("SELECT COUNT(*) FROM CMPP2_Webhook_Event WHERE State = 0")).toInt(), 120);
    // A request the first sender wrote just before it stopped may still wait
    // in the receiver's socket: it meets the script's refusals too, not the
    // 200s meant for the second sender (which posts its events again).
    for (int seen = -1; seen != receiver.requests;) {
        seen = receiver.requests;
        QTest::qWait(200);
    }
    receiver.script.clear();
    const auto second = startSender();
    ASSERT_TRUE(QTest::qWaitFor([&] { return receiver.acceptedOfType(QStringLiteral("mo")).size() >= 120; }, 30000));
    QTest::qWait(300); // nothing more comes
    EXPECT_EQ(texts(receiver.acceptedOfType(QStringLiteral("mo"))), expectedTexts(120));
}

// The collector waits for a missing ID below a later one (its writer may not
// have committed yet), takes the row when it comes, and goes past a gap that
// stays longer than the wait.
TEST_P(WebhooksOnStore, CollectorWaitsForAMissingRowThenGoesPast)
{
    QString why;
    ASSERT_TRUE(store().exec(QStringLiteral("INSERT INTO CMPP2_Webhook_Cursor (Name, Last_Id) VALUES ('mo', 0)")));
    auto insertMo = [&](int id) {
        ASSERT_TRUE(store().exec(QStringLiteral("INSERT INTO CMPP2_Deliver (ID, Msg_Id, Src_terminal_Id, Msg_Content) "
                                                "VALUES (?, ?, '13800138000', ?)"),
                                 {id, id, QStringLiteral("mo-%1").arg(id)}));
    };
    store::CollectorHold hold;
    auto collect = [&](qint64 nowMs) {
        int added = -1;
        EXPECT_TRUE(store::collectEvents(store().conn(), store::EventType::Mo, hold,
                                         store::CollectOptions{nowMs, 5000, 1000}, &added, &why))
            << why.toStdString();
        return added;
    };
    insertMo(2);
    EXPECT_EQ(collect(1000), 0);     // 1 is missing: wait
    EXPECT_EQ(collect(3000), 0);     // still within the wait
    insertMo(1);
    EXPECT_EQ(collect(3500), 2);     // it came: both, in order
    insertMo(5);                     // 3 and 4 never come
    EXPECT_EQ(collect(4000), 0);
    EXPECT_EQ(collect(8999), 0);
    EXPECT_EQ(collect(9000), 1);     // the wait is over: past the gap
    EXPECT_EQ(store().scalar(QStringLiteral("SELECT Last_Id FROM CMPP2_Webhook_Cursor WHERE Name = 'mo'")).toInt(), 5);
    const auto sources = store().rows(QStringLiteral("SELECT Source_Id FROM CMPP2_Webhook_Event ORDER BY Event_Id"));
    ASSERT_EQ(sources.size(), 3);
    EXPECT_EQ(sources[0][0].toInt(), 1);
    EXPECT_EQ(sources[1][0].toInt(), 2);
    EXPECT_EQ(sources[2][0].toInt(), 5);
}

INSTANTIATE_TEST_SUITE_P(, WebhooksOnStore, ::testing::Values(Db::Sqlite, Db::Postgres), storetest::dbName);
