// The API's HTTP thread and the webhook sender's thread run below the event
// thread (nice 10), so that on a small machine they yield the cores to the
// thread that answers the gateway; the thread that started them keeps its own.
#include <QDir>
#include <QFile>
#include <QTest>
#include <optional>

#include "api/ThreadPriority.h"
#include "api/WebhookSender.h"
#include "tests/api/ApiFixture.h"

using namespace apitest;

namespace {

// The nice value of this process's thread named `name` (from /proc), if there is one.
std::optional<int> niceOfThread(const QByteArray &name)
{
    for (const QString &tid : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(tid));
        QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != name || !stat.open(QIODevice::ReadOnly))
            continue;
        // Fields after the name in parentheses: state is field 3, nice field 19.
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 16)
            return fields.at(16).toInt();
    }
    return std::nullopt;
}

class ApiThreads : public ApiOnStore {};

TEST_P(ApiThreads, HttpAndWebhookThreadsRunBelowTheThreadThatStartedThem)
{
    const int before = api::thisThreadNice();
    ASSERT_NE(start(), 0);
    api::WebhookConfig hooks;
    hooks.moUrl = QUrl(QStringLiteral("http://127.0.0.1:9/mo"));
    hooks.database = config.database;
    api::WebhookSender sender(hooks, stats, [](const QString &) {});
    sender.start();

    EXPECT_TRUE(QTest::qWaitFor([] { return niceOfThread("api-http") == 10; }, 5000))
        << "api-http nice " << niceOfThread("api-http").value_or(-100);
    EXPECT_TRUE(QTest::qWaitFor([] { return niceOfThread("webhooks") == 10; }, 5000))
        << "webhooks nice " << niceOfThread("webhooks").value_or(-100);
    EXPECT_EQ(api::thisThreadNice(), before);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, ApiThreads, ::testing::Values(Db::Sqlite));

} // namespace
