// The console's HTTP side over real sockets: sign-in, the session every page,
// stream and action needs, the anti-forgery token every action needs, the
// safety headers on every answer, and sign-out.
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <gtest/gtest.h>

#include "api/Tokens.h"
#include "console/ConsoleService.h"
#include "tests/api/HttpClient.h"
#include "tests/console/RawClient.h"

using apitest::Answer;
using apitest::HttpClient;

namespace {

// Runs an http::Server with a ConsoleService on a thread of its own and sends it requests from the
// test thread. SetUp writes the token file and the ini, then wires hooks that mostly just count
// their calls, so a test sees from starts, shuts and subscribed whether a request got past the
// checks. Most tests begin with session(), which signs in and returns the cookie together with the
// page's anti-forgery token. Each test gets a new fixture, so sessions and failed sign-ins do not
// carry over.
const QByteArray kToken = "console-token-0123456789";

// Once the thread runs, the server is touched only through blocking calls queued to it. The tokens
// are loaded before that and not changed afterwards.
class ConsoleServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString file = dir.filePath(QStringLiteral("ApiTokens"));
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("ops " + kToken + "\n");
        f.close();
        QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner);
        QString error;
        ASSERT_TRUE(tokens.load(file, &error)) << error.toStdString();
        QFile ini(dir.filePath(QStringLiteral("CMPP2.ini")));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write("[Option]\r\nIP=127.0.0.1\r\nPasswd=gw-secret-777\r\n");
        ini.close();

        console::ConsoleConfig config;
        config.iniPath = dir.filePath(QStringLiteral("CMPP2.ini"));
        config.programDir = dir.path();
        console::ConsoleHooks hooks;
        hooks.findToken = [this](const QByteArray &t) { return tokens.find(t); };
        hooks.worker = [] { return nullptr; };
        hooks.start = [this] { ++starts; };
        hooks.shut = [this] { ++shuts; };
        hooks.subscribe = [this](quint64) { ++subscribed; };
        hooks.unsubscribe = [] {};
        http::Limits limits;
        limits.maxBodyBytes = 64 * 1024; // forms and test messages have bodies
        server = new http::Server(limits);
        // Built before moveToThread, so that any child objects it gives the server move to the
        // thread along with it.
        new console::ConsoleService(*server, config, hooks, std::make_shared<console::Feed>());
        server->moveToThread(&thread);
        thread.start();
        // listen() runs on the server's thread, where its sockets must live. Port 0 lets the
        // system pick a free one, and the blocking call makes sure `port` is set before the test
        // thread reads it. The thread has to be running already, or this would wait forever.
        QMetaObject::invokeMethod(server, [this] { port = server->listen(QHostAddress::LocalHost, 0); },
                                  Qt::BlockingQueuedConnection);
        ASSERT_NE(port, 0);
    }
    // The order matters: the server is deleted on its own thread while that event loop still runs.
    // After quit() the queued call would never be served and this would block. wait() is needed
    // because a QThread must not be destroyed while running.
    void TearDown() override
    {
        QMetaObject::invokeMethod(server, [this] { delete server; }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }

    Answer get(const QByteArray &path, const QByteArray &cookie = {})
    {
        HttpClient http(port);
        return http.request("GET", path, {}, {}, cookie.isEmpty() ? QByteArray() : "Cookie: " + cookie + "\r\n");
    }
    // A null csrf sends no token header, while an empty one sends the header with no value; the
    // refusal cases use both. An empty cookie sends no Cookie header.
    Answer post(const QByteArray &path, const QByteArray &cookie, const QByteArray &csrf,
                const QByteArray &extra = {}, const QByteArray &body = {})
    {
        HttpClient http(port);
        QByteArray headers = extra;
        if (!cookie.isEmpty())
            headers += "Cookie: " + cookie + "\r\n";
        if (!csrf.isNull())
            headers += "X-CSRF-Token: " + csrf + "\r\n";
        return http.request("POST", path, body, {}, headers);
    }
    // The token is percent-encoded because characters such as & and + have a meaning of their own
    // in a form body; Content-Length counts the encoded bytes.
    Answer signIn(const QByteArray &token)
    {
        HttpClient http(port);
        const QByteArray body = "token=" + QUrl::toPercentEncoding(QString::fromUtf8(token));
        return http.raw("POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                        "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    }
    // Signs in; the cookie to send and the page's anti-forgery token.
    std::pair<QByteArray, QByteArray> session()
    {
        // EXPECT rather than ASSERT, since gtest's fatal checks can't be used in a function that
        // returns a value.
        const Answer a = signIn(kToken);
        EXPECT_EQ(a.status, 303);
        // Keeps only name=value; what follows the first semicolon is attributes, which a client
        // doesn't send back.
        const QByteArray cookie = a.header("set-cookie").split(';').first();
        const Answer page = get("/", cookie);
        EXPECT_EQ(page.status, 200);
        const QByteArray marker = "name=\"csrf-token\" content=\"";
        const qsizetype at = page.body.indexOf(marker);
        EXPECT_GE(at, 0);
        const QByteArray csrf = page.body.mid(at + marker.size(), 43);
        return {cookie, csrf};
    }

    QTemporaryDir dir;
    api::Tokens tokens;
    QThread thread;
    http::Server *server = nullptr;
    quint16 port = 0;
    std::atomic<int> starts{0};
    std::atomic<int> shuts{0};
    std::atomic<int> subscribed{0};
};

void expectSafetyHeaders(const Answer &a, const std::string &what)
{
    // 18 is the length of the expected text, so only the start of the policy is compared here; the
    // last test compares all of it.
    EXPECT_EQ(a.header("content-security-policy").left(18), "default-src 'self'") << what;
    EXPECT_EQ(a.header("x-content-type-options"), "nosniff") << what;
    EXPECT_EQ(a.header("x-frame-options"), "DENY") << what;
    EXPECT_EQ(a.header("cache-control"), "no-store") << what;
}

} // namespace

TEST_F(ConsoleServiceTest, WrongTokenGetsAClearMessageAndNothingElse)
{
    // One character short and one too many show that a partial match is not enough. These four
    // failures must stay below MaxFailedSignIns, or the right token after the loop would get 429.
    for (const QByteArray &wrong : {QByteArray("nope"), QByteArray(""), kToken.left(kToken.size() - 1), kToken + "x"}) {
        const Answer a = signIn(wrong);
        EXPECT_EQ(a.status, 401) << wrong.toStdString();
        EXPECT_TRUE(a.header("set-cookie").isEmpty()) << wrong.toStdString();
        EXPECT_TRUE(a.body.contains("令牌不正确")) << a.body.toStdString();
        EXPECT_FALSE(a.body.contains("csrf-token"));
        expectSafetyHeaders(a, "wrong token");
    }
    const Answer ok = signIn(kToken);
    ASSERT_EQ(ok.status, 303);
    EXPECT_EQ(ok.header("location"), "/");
    const QByteArray cookie = ok.header("set-cookie");
    EXPECT_TRUE(cookie.startsWith("cmpp2sp_console=")) << cookie.toStdString();
    // Max-Age is in seconds: 43200 is 12 hours. HttpOnly hides the cookie from page scripts, and
    // SameSite=Strict keeps browsers from sending it with requests coming from other sites.
    EXPECT_TRUE(cookie.endsWith("; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict")) << cookie.toStdString();
    // The page never carries the token it was opened with.
    const Answer page = get("/", cookie.split(';').first());
    EXPECT_EQ(page.status, 200);
    EXPECT_FALSE(page.body.contains(kToken));
}

TEST_F(ConsoleServiceTest, EveryPageStreamAndActionNeedsTheSession)
{
    struct Case {
        QByteArray method, path;
        int status;
    } const cases[] = {
        {"GET", "/", 303},
        {"GET", "/console/events", 401},
        {"GET", "/console/settings", 401},
        {"GET", "/console/app.js", 401},
        {"POST", "/console/start", 401},
        {"POST", "/console/shut", 401},
        {"POST", "/console/message", 401},
        {"POST", "/logout", 401},
    };
    // Has the right cookie name and a value as long as the page's token, but no sign-in issued it.
    const QByteArray forged = "cmpp2sp_console=" + QByteArray(43, 'A');
    for (const QByteArray &cookie : {QByteArray(), forged}) {
        for (const Case &c : cases) {
            // The POSTs carry a wrong anti-forgery token as well, yet 401 is expected and not 403:
            // the session is checked first.
            const Answer a = c.method == "GET" ? get(c.path, cookie) : post(c.path, cookie, "whatever");
            EXPECT_EQ(a.status, c.status) << c.method.toStdString() << ' ' << c.path.toStdString();
            expectSafetyHeaders(a, c.path.toStdString());
            if (c.status == 303) {
                EXPECT_EQ(a.header("location"), "/login");
            }
        }
    }
    EXPECT_EQ(starts.load(), 0);
    EXPECT_EQ(shuts.load(), 0);
    EXPECT_EQ(subscribed.load(), 0);
    // The sign-in page and the style are open to all.
    EXPECT_EQ(get("/login").status, 200);
    EXPECT_EQ(get("/console/app.css").status, 200);
}

TEST_F(ConsoleServiceTest, ActionsNeedTheSessionsOwnAntiForgeryToken)
{
    const auto [cookie, csrf] = session();
    // A second sign-in with the same console token gives a separate session, whose anti-forgery
    // token must not work with the first one's cookie.
    const auto [otherCookie, otherCsrf] = session();
    ASSERT_EQ(csrf.size(), 43);
    struct Case {
        const char *what;
        QByteArray csrf;
        QByteArray extra;
    } const refused[] = {
        {"no token", QByteArray(), {}},
        {"empty token", "", {}},
        {"another session's token", otherCsrf, {}},
        {"the session id", cookie.mid(cookie.indexOf('=') + 1), {}},
        {"token cut short", csrf.left(42), {}},
        {"right token from another site", csrf, "Origin: http://evil.example\r\n"},
    };
    // The last case sends the right token, so its 403 comes from the Origin header alone. Further
    // down, a matching Origin and none at all are both accepted.
    for (const Case &c : refused) {
        for (const QByteArray path : {"/console/start", "/console/shut", "/console/message"}) {
            const Answer a = post(path, cookie, c.csrf, c.extra);
            EXPECT_EQ(a.status, 403) << c.what << ' ' << path.toStdString();
            expectSafetyHeaders(a, c.what);
        }
    }
    EXPECT_EQ(starts.load(), 0);
    EXPECT_EQ(shuts.load(), 0);

    EXPECT_EQ(post("/console/start", cookie, csrf, "Origin: http://127.0.0.1\r\n").status, 202);
    EXPECT_EQ(post("/console/shut", cookie, csrf).status, 202);
    // Read straight after the answers, so the hooks must have been called by the time the 202
    // arrives.
    EXPECT_EQ(starts.load(), 1);
    EXPECT_EQ(shuts.load(), 1);
    (void)otherCookie;
}

TEST_F(ConsoleServiceTest, SignOutEndsTheSession)
{
    const auto [cookie, csrf] = session();
    HttpClient http(port);
    const QByteArray form = "csrf=" + csrf;
    // Sign-out takes the token from the form field, not from a header. An empty field (5 bytes,
    // "csrf=") is refused and must leave the session alive, since the next request uses the same
    // cookie.
    const Answer wrong = http.raw("POST /logout HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie
                                  + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 5\r\n\r\ncsrf=");
    EXPECT_EQ(wrong.status, 403);
    const Answer out = http.raw("POST /logout HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie
                                + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: "
                                + QByteArray::number(form.size()) + "\r\n\r\n" + form);
    EXPECT_EQ(out.status, 303);
    EXPECT_EQ(out.header("location"), "/login");
    // Same name and path with Max-Age=0 makes a browser drop the cookie.
    EXPECT_EQ(out.header("set-cookie"), "cmpp2sp_console=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
    // The old cookie is sent again on purpose: the server itself must have forgotten the session,
    // whatever the browser keeps.
    EXPECT_EQ(get("/console/events", cookie).status, 401);
    EXPECT_EQ(post("/console/start", cookie, csrf).status, 401);
    EXPECT_EQ(get("/", cookie).status, 303);
}

TEST_F(ConsoleServiceTest, FailedSignInsAreLimited)
{
    // The attempt that reaches the limit still gets 401; only the one after it gets 429.
    for (int i = 0; i < console::ConsoleService::MaxFailedSignIns; ++i)
        EXPECT_EQ(signIn("guess-" + QByteArray::number(i)).status, 401);
    // Even the right token waits once the limit is reached.
    const Answer a = signIn(kToken);
    EXPECT_EQ(a.status, 429);
    EXPECT_TRUE(a.header("set-cookie").isEmpty());
}

TEST_F(ConsoleServiceTest, StreamNeedsTheSessionAndCarriesTheSafetyHeaders)
{
    const auto [cookie, csrf] = session();
    // The stream has no end, so the test reads it with a raw socket and stops at known bytes. The
    // retry line, which tells a browser to wait 3000 ms before reconnecting, comes after the
    // headers, so `head` holds all of them.
    consoletest::RawClient client(port);
    client.send("GET /console/events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie + "\r\n\r\n");
    ASSERT_TRUE(client.waitFor("retry: 3000\n\n"));
    const QByteArray head = client.received();
    EXPECT_TRUE(head.startsWith("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n"));
    EXPECT_TRUE(head.contains("\r\nContent-Security-Policy: default-src 'self'"));
    EXPECT_TRUE(head.contains("\r\nX-Frame-Options: DENY\r\n"));
    EXPECT_FALSE(head.contains("Content-Length"));
    // The hook counts on another thread and may run after the first bytes arrive, so the count is
    // polled.
    EXPECT_TRUE(QTest::qWaitFor([&] { return subscribed.load() == 1; }, 10000));
    (void)csrf;
}

// The answers the server makes itself, beside the console's pages, carry the
// console's headers too: a 404 or 413 page must not be framed or sniffed either.
TEST_F(ConsoleServiceTest, ServersOwnRefusalsCarryTheSafetyHeaders)
{
    const struct {
        const char *what;
        QByteArray request;
        int status;
    } cases[] = {
        {"no such path", "GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404},
        {"wrong method", "DELETE /console/start HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405},
        {"body too large", "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10000000\r\n\r\n", 413},
    };
    // None of these requests has a cookie. The 413 must come from the announced length alone,
    // 10,000,000 against the limit of 65,536, because no body is ever sent.
    for (const auto &c : cases) {
        HttpClient http(port);
        const Answer a = http.raw(c.request);
        EXPECT_EQ(a.status, c.status) << c.what;
        EXPECT_EQ(a.header("content-security-policy"),
                  "default-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'")
            << c.what;
        EXPECT_EQ(a.header("x-content-type-options"), "nosniff") << c.what;
        EXPECT_EQ(a.header("x-frame-options"), "DENY") << c.what;
        EXPECT_EQ(a.header("cache-control"), "no-store") << c.what;
        EXPECT_EQ(a.header("referrer-policy"), "same-origin") << c.what;
        if (c.status == 405) {
            EXPECT_EQ(a.header("allow"), "POST");
        }
    }
}
