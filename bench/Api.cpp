// api-bench: figures of the HTTP API and the webhooks, in process, on a
// SQLite store in a scratch directory. Small runs by default:
//   api-bench [single N] [batch N] [events N] [clients C]
// prints single-message requests per second (keep-alive, C clients), batch
// messages per second (requests of 1,000), and webhook events per second (a
// receiver that answers at once). Targets: 5,000, 50,000 and 5,000.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <thread>

#include "api/ApiService.h"
#include "api/WebhookSender.h"
#include "store/ApiStore.h"
#include "store/Database.h"

namespace {

// Requests on one kept-alive connection, answers read by Content-Length.
int sendAll(quint16 port, const QByteArray &request, int count)
{
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!s.waitForConnected(5000))
        return 0;
    int ok = 0;
    QByteArray buf;
    for (int i = 0; i < count; ++i) {
        s.write(request);
        for (;;) {
            const qsizetype end = buf.indexOf("\r\n\r\n");
            if (end >= 0) {
                const qsizetype at = buf.indexOf("Content-Length: ");
                const qsizetype length = buf.mid(at + 16, buf.indexOf('\r', at) - at - 16).toLongLong();
                if (buf.size() >= end + 4 + length) {
                    ok += buf.startsWith("HTTP/1.1 202") ? 1 : 0;
                    buf.remove(0, end + 4 + length);
                    break;
                }
            }
            if (!s.waitForReadyRead(30000))
                return ok;
            buf += s.readAll();
        }
    }
    return ok;
}

QByteArray post(const QByteArray &path, const QByteArray &body)
{
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer bench-token-0123456789\r\n"
           "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Answers every POST with 204 at once, on a thread of its own.
class Receiver : public QThread {
public:
    std::atomic<int> events{0};
    std::atomic<quint16> port{0};
protected:
    void run() override
    {
        QTcpServer server;
        server.listen(QHostAddress::LocalHost, 0);
        port = server.serverPort();
        QHash<QTcpSocket *, QByteArray> buffers;
        QObject::connect(&server, &QTcpServer::newConnection, [&] {
            while (QTcpSocket *s = server.nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::readyRead, [&, s] {
                    QByteArray &b = buffers[s];
                    b += s->readAll();
                    for (;;) {
                        const qsizetype end = b.indexOf("\r\n\r\n");
                        if (end < 0)
                            return;
                        const qsizetype at = b.toLower().indexOf("content-length: ");
                        const qsizetype length = b.mid(at + 16, b.indexOf('\r', at) - at - 16).toLongLong();
                        if (b.size() < end + 4 + length)
                            return;
                        events += int(b.mid(end + 4, length).count("\"event_id\""));
                        b.remove(0, end + 4 + length);
                        s->write("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
                    }
                });
            }
        });
        exec();
    }
};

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
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        const int n = args[i + 1].toInt();
        if (args[i] == QLatin1String("single")) single = n;
        else if (args[i] == QLatin1String("batch")) batch = n;
        else if (args[i] == QLatin1String("events")) events = n;
        else if (args[i] == QLatin1String("clients")) clients = qMax(1, n);
    }
    QTemporaryDir dir;
    QFile tokens(dir.filePath(QStringLiteral("ApiTokens")));
    tokens.open(QIODevice::WriteOnly);
    tokens.write("bench bench-token-0123456789\n");
    tokens.close();
    tokens.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    const store::ConnectionSpec spec = store::parseConnectionString(QStringLiteral("sqlite:CMPP2.db"), dir.path());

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
        const QByteArray request = post("/v1/messages", R"({"to":"13800138000","text":"bench"})");
        std::atomic<int> ok{0};
        QElapsedTimer clock;
        clock.start();
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&, c] { ok += sendAll(port, request, single / clients + (c < single % clients)); });
        for (std::thread &t : threads)
            t.join();
        say("single-message requests (keep-alive)", ok * 1000.0 / qMax<qint64>(1, clock.elapsed()), 5000);
    }
    // Batches of 1,000 messages.
    {
        QByteArray body = R"({"messages":[)";
        for (int i = 0; i < 1000; ++i)
            body += (i ? "," : "") + QByteArray(R"({"to":"13800138000","text":"bench"})");
        body += "]}";
        QElapsedTimer clock;
        clock.start();
        const int ok = sendAll(port, post("/v1/messages/batch", body), qMax(1, batch / 1000));
        say("batch messages", ok * 1000 * 1000.0 / qMax<qint64>(1, clock.elapsed()), 50000);
    }
    // Webhook events: MO rows written at once, posted to a receiver.
    {
        Receiver receiver;
        receiver.start();
        while (receiver.port == 0)
            QThread::msleep(5);
        api::WebhookConfig hooks;
        hooks.moUrl = QUrl(QStringLiteral("http://127.0.0.1:%1/mo").arg(receiver.port.load()));
        hooks.secret = "bench-secret";
        hooks.database = spec;
        hooks.pollMs = 50;
        {
            QString why;
            auto db = store::Connection::open(spec, &why);
            store::ensureApiTables(*db, &why);
            store::detail::runSql(*db, QStringLiteral("INSERT INTO CMPP2_Webhook_Cursor (Name, Last_Id) "
                                                      "SELECT 'mo', COALESCE(MAX(ID), 0) FROM CMPP2_Deliver"),
                                  {}, nullptr, &why);
            db->beginTransaction(&why);
            for (int i = 0; i < events; ++i)
                store::detail::runSql(*db, QStringLiteral("INSERT INTO CMPP2_Deliver (Msg_Id, Dest_Id, Src_terminal_Id, "
                                                          "Msg_Content) VALUES (?, '10657001', '13800138000', 'mo')"),
                                      {i + 1}, nullptr, &why);
            db->commitTransaction(&why);
        }
        QElapsedTimer clock;
        clock.start();
        api::WebhookSender sender(hooks, stats, [](const QString &line) { std::fprintf(stderr, "%s\n", qPrintable(line)); });
        sender.start();
        while (receiver.events < events && clock.elapsed() < 120000)
            QThread::msleep(5);
        say("webhook events", receiver.events * 1000.0 / qMax<qint64>(1, clock.elapsed()), 5000);
        receiver.quit();
        receiver.wait();
    }
    return 0;
}
