// The HTTP server's later answers: given from another thread they reach the
// right request on a kept-alive connection; never given, the client gets 503
// and a close when the answer time is up; a server's own refusals carry the
// body its owner sets.
#include <QThread>
#include <QTimer>
#include <thread>

#include "http/HttpServer.h"
#include "tests/api/HttpClient.h"

using namespace apitest;

namespace {

struct ServerThread {
    QThread thread;
    http::Server *server;
    explicit ServerThread(const http::Limits &limits) : server(new http::Server(limits)) {}
    quint16 start()
    {
        server->moveToThread(&thread);
        thread.start();
        quint16 port = 0;
        QMetaObject::invokeMethod(server, [&] { port = server->listen(QHostAddress::LocalHost, 0); },
                                  Qt::BlockingQueuedConnection);
        return port;
    }
    ~ServerThread()
    {
        QMetaObject::invokeMethod(server, [this] { delete server; }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }
};

} // namespace

TEST(HttpAsync, AnswersFromAnotherThreadReachTheirRequestsInOrder)
{
    http::Limits limits;
    limits.maxBodyBytes = 1024;
    ServerThread s(limits);
    std::vector<std::thread> workers;
    s.server->routeAsync("/later", {"POST"}, [&workers](const http::Request &r, http::Reply reply) {
        // Answered from a thread of its own, a little later.
        workers.emplace_back([reply, body = r.body] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            reply(http::Response{200, "text/plain", "got " + body, {}});
        });
    });
    HttpClient http(s.start());
    for (const QByteArray body : {"one", "two", "three"}) {
        const Answer a = http.request("POST", "/later", body, {});
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, "got " + body);
        EXPECT_NE(a.header("connection"), "close");
    }
    for (std::thread &t : workers)
        t.join();
}

TEST(HttpAsync, AnAnswerThatNeverComesIs503AndAClose)
{
    http::Limits limits;
    limits.answerTimeoutMsecs = 300;
    ServerThread s(limits);
    std::vector<http::Reply> kept; // held, never called until the end
    s.server->routeAsync("/stuck", {"GET"}, [&kept](const http::Request &, http::Reply reply) { kept.push_back(reply); });
    s.server->setErrorBody([](http::Response &r) {
        r.contentType = "application/problem+json";
        r.body = R"({"status":)" + QByteArray::number(r.status) + "}";
    });
    const quint16 port = s.start();
    HttpClient http(port);
    const Answer a = http.request("GET", "/stuck", {}, {});
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.header("retry-after"), "5");
    EXPECT_EQ(a.header("connection"), "close");
    EXPECT_EQ(a.body, R"({"status":503})");
    // The late answer goes nowhere and harms nothing.
    QMetaObject::invokeMethod(s.server, [&kept] { kept.front()(http::Response{200, {}, "late", {}}); },
                              Qt::BlockingQueuedConnection);
    // The owner's body on the server's own refusals too.
    HttpClient other(port);
    const Answer missing = other.request("GET", "/nowhere", {}, {});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"status":404})");
}
