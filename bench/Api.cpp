// api-bench: figures of the HTTP API and the webhooks, in process, on a
// SQLite store in a scratch directory, or on a PostgreSQL database of its own
// (made beside the one a libpq or ODBC string names, the schema loaded, dropped
// at the end). Small runs by default:
//   api-bench [single N] [batch N] [events N] [clients C] [pg CONNINFO]
// prints single-message requests per second (keep-alive, C clients), batch
// messages per second (requests of 1,000), and webhook events per second (a
// receiver that answers at once). Targets: 5,000, 50,000 and 5,000.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <thread>

#include "bench/ApiLoad.h"
#include "bench/BenchDb.h"

#include "api/ApiService.h"
#include "api/WebhookSender.h"
#include "store/ApiStore.h"
#include "store/Database.h"

namespace {

using namespace bench;

void say(const char *what, double perSecond, double target)
{
    std::printf("%-40s %10.0f /s   (target %.0f: %s)\n", what, perSecond, target, perSecond >= target ? "met" : "NOT met");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    store::prepareSqliteLibrary();
    int single = 5000, batch = 50000, events = 5000, clients = 8;
    QString pg;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        const int n = args[i + 1].toInt();
        if (args[i] == QLatin1String("single")) single = n;
        else if (args[i] == QLatin1String("batch")) batch = n;
        else if (args[i] == QLatin1String("events")) events = n;
        else if (args[i] == QLatin1String("clients")) clients = qMax(1, n);
        else if (args[i] == QLatin1String("pg")) pg = args[i + 1];
    }
    QTemporaryDir dir;
    QFile tokens(dir.filePath(QStringLiteral("ApiTokens")));
    tokens.open(QIODevice::WriteOnly);
    tokens.write("bench " + QByteArray(kApiToken) + "\n");
    tokens.close();
    tokens.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    QString why;
    const std::unique_ptr<BenchDb> db = pg.isEmpty() ? BenchDb::sqlite(dir.path(), &why)
                                                     : BenchDb::postgres(pg, QStringLiteral("cmpp2_bench_api"), &why);
    if (!db) {
        std::fprintf(stderr, "api-bench: store: %s\n", qPrintable(why));
        return 1;
    }
    const store::ConnectionSpec spec = db->spec();
    std::printf("api-bench on %s\n", qPrintable(db->label()));

    api::ApiStats stats;
    api::ApiConfig config;
    config.tokenFile = tokens.fileName();
    config.database = spec;
    api::ApiService service(config, stats);
    QString error;
    const quint16 port = service.start(&error);
    if (port == 0) {
        std::fprintf(stderr, "api-bench: %s\n", qPrintable(error));
        return 1;
    }

    // Single messages, `clients` kept-alive connections at once.
    {
        const QByteArray request = apiPost("/v1/messages", singleMessageBody());
        std::atomic<qint64> ok{0};
        QElapsedTimer clock;
        clock.start();
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c)
            threads.emplace_back(
                [&, c] { ok += sendAll(port, request, single / clients + (c < single % clients)).accepted; });
        for (std::thread &t : threads)
            t.join();
        say("single-message requests (keep-alive)", ok * 1000.0 / qMax<qint64>(1, clock.elapsed()), 5000);
    }
    // Batches of 1,000 messages.
    {
        QElapsedTimer clock;
        clock.start();
        const qint64 ok = sendAll(port, apiPost("/v1/messages/batch", batchBody(1000)), qMax(1, batch / 1000)).accepted;
        say("batch messages", ok * 1000 * 1000.0 / qMax<qint64>(1, clock.elapsed()), 50000);
    }
    // Webhook events: MO rows written at once, posted to a receiver.
    {
        WebhookReceiver receiver;
        if (receiver.listen() == 0) {
            std::fprintf(stderr, "api-bench: the webhook receiver cannot listen\n");
            return 1;
        }
        api::WebhookConfig hooks;
        hooks.moUrl = QUrl(QStringLiteral("http://127.0.0.1:%1/mo").arg(receiver.port.load()));
        hooks.secret = "bench-secret";
        hooks.database = spec;
        hooks.pollMs = 50;
        {
            auto writer = store::Connection::open(spec, &why);
            if (!writer || !store::ensureApiTables(*writer, &why)) {
                std::fprintf(stderr, "api-bench: store: %s\n", qPrintable(why));
                return 1;
            }
            store::detail::runSql(*writer, QStringLiteral("INSERT INTO CMPP2_Webhook_Cursor (Name, Last_Id) "
                                                      "SELECT 'mo', COALESCE(MAX(ID), 0) FROM CMPP2_Deliver"),
                                  {}, nullptr, &why);
            writer->beginTransaction(&why);
            for (int i = 0; i < events; ++i)
                store::detail::runSql(*writer, QStringLiteral("INSERT INTO CMPP2_Deliver (Msg_Id, Dest_Id, Src_terminal_Id, "
                                                          "Msg_Content) VALUES (?, '10657001', '13800138000', 'mo')"),
                                      {i + 1}, nullptr, &why);
            writer->commitTransaction(&why);
        }
        QElapsedTimer clock;
        clock.start();
        api::WebhookSender sender(hooks, stats, [](const QString &line) { std::fprintf(stderr, "%s\n", qPrintable(line)); });
        sender.start();
        while (receiver.events < events && clock.elapsed() < 120000)
            QThread::msleep(5);
        say("webhook events", receiver.events * 1000.0 / qMax<qint64>(1, clock.elapsed()), 5000);
        receiver.finish();
    }
    return 0;
}
