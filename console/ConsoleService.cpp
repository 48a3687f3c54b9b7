/*
 * Serves the operator's console over HTTP: sign-in with an API token, the page and its assets, the
 * event stream, the settings, and actions passed on to the program through hooks. Signing in
 * trades the token for a session cookie, and start, shut, sign-out and test messages then pass
 * through actionSession, which also wants the session's anti-forgery token. While at least one
 * stream is open, a timer has the database worker read the queue figures. The result comes back to
 * this object through a mutex-guarded Mailbox, because the service may be gone by then.
 */
#include "console/ConsoleService.h"

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

#include "console/EventStreams.h"
#include "console/QueueStats.h"
#include "console/SettingsView.h"
#include "store/DbWorker.h"

// The console's assets live in a static library: their resource is
// registered by name, or the linker would leave it out.
static void registerConsoleResources()
{
    // Q_INIT_RESOURCE does not work inside a namespace, which is why this function stands outside
    // console.
    Q_INIT_RESOURCE(console);
}

namespace console {

namespace {

constexpr qint64 FailureWindowMs = 60000;
constexpr int QueueMinGapMs = 2000; // a new console does not read the queue again sooner

// A name that is not in the resources gives empty bytes and no error, so a misspelt one shows up
// as a blank page.
QByteArray resource(const QString &name)
{
    QFile f(QStringLiteral(":/console/") + name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray escapeHtml(const QString &text)
{
    return text.toHtmlEscaped().toUtf8();
}

http::Response jsonResponse(int status, const QJsonObject &o)
{
    return http::Response{status, "application/json", QJsonDocument(o).toJson(QJsonDocument::Compact), {}, {}};
}

// A form body (application/x-www-form-urlencoded): '+' is a blank there.
QUrlQuery formOf(const QByteArray &body)
{
    QByteArray b = body;
    // Done before percent-decoding, so that a real plus sign, sent as %2B, survives: "a+b%2Bc"
    // becomes "a b+c".
    b.replace('+', ' ');
    return QUrlQuery(QString::fromUtf8(b));
}

QString formValue(const QUrlQuery &form, const QString &name)
{
    return form.queryItemValue(name, QUrl::FullyDecoded);
}

} // namespace

// Members are initialised in the order of their declaration: m_now has to be declared before
// m_sessions, and m_hooks before m_streams, which are built from them. A caller can pass its own
// nowMs to control session and failure times.
ConsoleService::ConsoleService(http::Server &server, const ConsoleConfig &config, ConsoleHooks hooks,
                               std::shared_ptr<Feed> feed, std::function<qint64()> nowMs)
    : QObject(&server), m_server(server), m_config(config), m_hooks(std::move(hooks)),
      m_now(nowMs ? std::move(nowMs) : [] { return QDateTime::currentMSecsSinceEpoch(); }),
      m_sessions(m_now),
      m_streams(new EventStreams(std::move(feed), m_hooks.subscribe, m_hooks.unsubscribe, this)),
      m_queueTimer(new QTimer(this)), m_mailbox(std::make_shared<Mailbox>())
{
    registerConsoleResources();
    m_mailbox->service = this;
    m_queueTimer->setInterval(m_config.queueMsecs);
    connect(m_queueTimer, &QTimer::timeout, this, &ConsoleService::pollQueue);
    connect(m_streams, &EventStreams::countChanged, this, [this](int n) {
        // With the last stream closed nobody sees the figures, so the database is left alone.
        if (n == 0) {
            m_queueTimer->stop();
            return;
        }
        if (!m_queueTimer->isActive()) {
            m_queueTimer->start();
            // The first console gets figures at once instead of after a whole interval. A page
            // reloaded 1.5 s after the last read does not cause another and waits for the timer.
            if (m_now() - m_lastPollMs >= QueueMinGapMs)
                pollQueue();
        }
    });
    // The server's own refusals (no such page, wrong method, too large) are
    // answers on the console's origin too.
    server.setOwnAnswerHeaders(safetyHeaders());
    routes(server);
}

ConsoleService::~ConsoleService()
{
    // Waits for a queue job that is just posting its result. Later jobs find a null service and
    // post nothing, and Qt drops calls already queued to this object when it is destroyed.
    const std::lock_guard lock(m_mailbox->mutex);
    m_mailbox->service = nullptr;
}

http::Headers ConsoleService::safetyHeaders()
{
    // default-src 'self' also blocks inline scripts and styles, so the pages have to keep theirs
    // in app.js and app.css. no-store keeps a page that carries an anti-forgery token out of
    // caches.
    return {{"Content-Security-Policy", "default-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'"},
            {"X-Content-Type-Options", "nosniff"},
            {"X-Frame-Options", "DENY"},
            {"Cache-Control", "no-store"},
            {"Referrer-Policy", "same-origin"}};
}

http::Response ConsoleService::withHeaders(http::Response r) const
{
    // The lists are joined, not merged: a header set in both would be sent twice.
    r.headers = safetyHeaders() + r.headers;
    return r;
}

http::Response ConsoleService::html(int status, const QByteArray &body) const
{
    return withHeaders(http::Response{status, "text/html; charset=utf-8", body, {}, {}});
}

http::Response ConsoleService::redirect(const QByteArray &location, const QByteArray &cookie) const
{
    // 303 makes the browser fetch the new page with GET, so reloading it after a sign-in does not
    // post the token again.
    http::Response r{303, "text/plain; charset=utf-8", "see " + location + "\n", {{"Location", location}}, {}};
    if (!cookie.isEmpty())
        r.headers.append({"Set-Cookie", cookie});
    return withHeaders(r);
}

http::Response ConsoleService::refusal(int status, const QString &why) const
{
    return withHeaders(jsonResponse(status, QJsonObject{{QStringLiteral("error"), why}}));
}

http::Response ConsoleService::signInPage(int status, const QString &message) const
{
    QByteArray page = resource(QStringLiteral("login.html"));
    // The message is escaped before it goes into the template; without a message the marker is
    // simply removed.
    page.replace("{{MESSAGE}}", message.isEmpty() ? QByteArray()
                                                  : "<p class=\"error\" role=\"alert\" id=\"signin-error\">"
                                                        + escapeHtml(message) + "</p>");
    return html(status, page);
}

// A browser names the page a POST came from; one from another site is
// refused even before the session and token are looked at.
bool ConsoleService::sameOrigin(const http::Request &r) const
{
    // Absent (not a browser) or "null" (a browser hiding it) proves nothing
    // either way: the anti-forgery token decides then.
    const QByteArray origin = r.header("origin");
    if (origin.isEmpty() || origin == "null")
        return true;
    // Scheme, host and port all have to match, so m_config.tls must tell the scheme the browser
    // really uses.
    const QByteArray own = (m_config.tls ? "https://" : "http://") + r.header("host");
    return origin == own;
}

// Answers 401 without a session and 403 for a foreign origin or a wrong token. *refused is written
// only when nothing is returned, and the caller then has to send it.
std::optional<Session> ConsoleService::actionSession(const http::Request &r, const QByteArray &presented,
                                                     http::Response *refused)
{
    const std::optional<Session> s = session(r);
    if (!s) {
        *refused = refusal(401, QStringLiteral("sign in first"));
        return std::nullopt;
    }
    if (!sameOrigin(r) || !Sessions::csrfMatches(*s, presented)) {
        *refused = refusal(403, QStringLiteral("the anti-forgery token is missing or wrong: reload the page"));
        return std::nullopt;
    }
    return s;
}

void ConsoleService::routes(http::Server &server)
{
    server.route("/", {"GET", "HEAD"}, [this](const http::Request &r) { return index(r); });
    server.route("/login", {"GET", "HEAD", "POST"}, [this](const http::Request &r) {
        if (r.method == "POST")
            return signIn(r);
        // A browser that is already signed in goes straight to the console.
        if (session(r))
            return redirect("/");
        return signInPage(200, {});
    });
    server.route("/logout", {"POST"}, [this](const http::Request &r) { return signOut(r); });
    server.route("/console/events", {"GET"}, [this](const http::Request &r) {
        if (!session(r))
            return refusal(401, QStringLiteral("sign in first"));
        return m_streams->open(safetyHeaders());
    });
    // Makes one handler per hook from a pointer to the ConsoleHooks member, so both buttons share
    // the same checks. The hook returns nothing, hence 202: the request was taken, and its effect
    // shows up in the event stream.
    const auto action = [this](std::function<void()> ConsoleHooks::*hook) {
        return [this, hook](const http::Request &r) {
            http::Response refused;
            if (!actionSession(r, r.header(CsrfHeader), &refused))
                return refused;
            (m_hooks.*hook)();
            return withHeaders(jsonResponse(202, QJsonObject{{QStringLiteral("ok"), true}}));
        };
    };
    server.route("/console/start", {"POST"}, action(&ConsoleHooks::start));
    server.route("/console/shut", {"POST"}, action(&ConsoleHooks::shut));
    // A session is enough here: the request changes nothing, so no anti-forgery token is asked
    // for.
    server.route("/console/settings", {"GET"}, [this](const http::Request &r) {
        if (!session(r))
            return refusal(401, QStringLiteral("sign in first"));
        return withHeaders(
            http::Response{200, "application/json", settingsJson(m_config.iniPath, m_config.programDir), {}, {}});
    });
    // Asynchronous because the answer comes from another route through a callback and may not be
    // ready when the handler returns.
    server.routeAsync("/console/message", {"POST"},
                      [this](const http::Request &r, http::Reply reply) { testMessage(r, reply); });
    server.routePrefix("/console/", "/console/{asset}", {"GET", "HEAD"},
                       [this](const http::Request &r, http::Reply reply) { reply(asset(r)); });
}

http::Response ConsoleService::index(const http::Request &r)
{
    const std::optional<Session> s = session(r);
    if (!s)
        return redirect("/login");
    QByteArray page = resource(QStringLiteral("index.html"));
    // The page has to carry the session's token, since each later action must send it back.
    page.replace("{{CSRF}}", s->csrf);
    return html(200, page);
}

http::Response ConsoleService::asset(const http::Request &r)
{
    const QByteArray name = r.path.mid(qsizetype(strlen("/console/")));
    // The style is all the sign-in page needs; the rest is for a session.
    static const QList<QPair<QByteArray, QByteArray>> assets = {{"app.css", "text/css; charset=utf-8"},
                                                                 {"app.js", "text/javascript; charset=utf-8"}};
    // The name is compared with a fixed list and never used as a path by itself, so the templates
    // index.html and login.html get 404 here and do not go out with their markers unfilled.
    for (const auto &[file, type] : assets) {
        if (file != name)
            continue;
        if (file != "app.css" && !session(r))
            return refusal(401, QStringLiteral("sign in first"));
        return withHeaders(http::Response{200, type, resource(QString::fromLatin1(file)), {}, {}});
    }
    return refusal(404, QStringLiteral("no such page"));
}

http::Response ConsoleService::signIn(const http::Request &r)
{
    if (!sameOrigin(r))
        return signInPage(403, QStringLiteral("登录请求来自其他网站，已拒绝。"));
    const qint64 now = m_now();
    // Failures are appended in time order, so the expired ones are at the front. With failures at
    // 0 and 30000 ms, a try at 60000 drops the first and still counts the second.
    while (!m_failures.empty() && now - m_failures.front() >= FailureWindowMs)
        m_failures.pop_front();
    // One count covers every client. Tries refused here are not recorded, so they do not prolong
    // the wait.
    if (int(m_failures.size()) >= MaxFailedSignIns)
        return signInPage(429, QStringLiteral("登录失败次数过多，请一分钟后再试。"));
    const QByteArray token = formValue(formOf(r.body), QStringLiteral("token")).trimmed().toUtf8();
    // Looked up even when empty, so that every refusal takes the same time.
    const std::optional<api::ApiToken> known = m_hooks.findToken(token);
    if (token.isEmpty() || !known) {
        m_failures.push_back(now);
        return signInPage(401, QStringLiteral("令牌不正确，请检查后重试。"));
    }
    // The session keeps the token itself, because testMessage later presents it to the API.
    const Session s = m_sessions.create(known->name, token);
    return redirect("/", m_sessions.setCookie(s, m_config.tls));
}

http::Response ConsoleService::signOut(const http::Request &r)
{
    http::Response refused;
    // Here the token comes from a form field: a plain HTML form cannot set a request header.
    const std::optional<Session> s =
        actionSession(r, formValue(formOf(r.body), QStringLiteral("csrf")).toUtf8(), &refused);
    if (!s)
        return refused;
    m_sessions.remove(s->id);
    return redirect("/login", Sessions::clearCookie(m_config.tls));
}

// Queued like any application's message: the API's own route takes it, with
// the token the operator signed in with.
void ConsoleService::testMessage(const http::Request &r, const http::Reply &reply)
{
    http::Response refused;
    const std::optional<Session> s = actionSession(r, r.header(CsrfHeader), &refused);
    if (!s) {
        reply(refused);
        return;
    }
    // A body that is not a JSON object gives an empty one, so "to" and "text" become empty strings
    // and the API route decides about them.
    const QJsonObject form = QJsonDocument::fromJson(r.body).object();
    QJsonObject message{{QStringLiteral("to"), form.value(QStringLiteral("to")).toString().trimmed()},
                        {QStringLiteral("text"), form.value(QStringLiteral("text")).toString()}};
    // Built from scratch, so the browser's cookie, its other headers and extra JSON fields do not
    // reach the API route.
    http::Request inner;
    inner.method = "POST";
    inner.path = "/v1/messages";
    inner.headers = {{"authorization", "Bearer " + s->token}, {"content-type", "application/json"}};
    inner.body = QJsonDocument(message).toJson(QJsonDocument::Compact);
    // reply is captured by copy, since the answer may come after this method has returned and its
    // reference is gone.
    m_server.answer(inner, [reply](http::Response answer) {
        answer.headers = safetyHeaders() + answer.headers;
        reply(answer);
    });
}

void ConsoleService::pollQueue()
{
    store::DbWorker *worker = m_hooks.worker ? m_hooks.worker() : nullptr;
    // One read at a time: when the database takes longer than the interval, ticks are skipped and
    // jobs do not pile up. The flag is cleared in the queued call below, once the result is back.
    if (!worker || m_pollBusy)
        return;
    m_pollBusy = true;
    m_lastPollMs = m_now();
    // The job gets copies and a weak pointer, not this, because it may run after the service has
    // been destroyed.
    const qint64 flag = m_config.fetchFlag;
    const QDate today = QDate::currentDate();
    const auto pending = m_hooks.webhookPending;
    std::weak_ptr<Mailbox> mailbox = m_mailbox;
    worker->post([mailbox, flag, today, pending](store::Connection *db) {
        QueueFigures figures;
        QString problem;
        bool ok = true;
        // Without a connection the console is told the problem but the job still returns true;
        // only a failed read returns false.
        if (!db)
            problem = QStringLiteral("the database cannot be reached");
        else if (!readQueueFigures(*db, flag, today, &figures, &problem))
            ok = false;
        // -1 stands for no webhook count, as distinct from 0 pending. pending() is called inside
        // the job, so the hook must allow calls from the worker's thread.
        const QByteArray json = queueJson(figures, pending ? pending() : -1, problem);
        if (const std::shared_ptr<Mailbox> box = mailbox.lock()) {
            // Held until the call is queued: the destructor takes the same mutex, so self cannot
            // disappear between the test and the post. The members are then changed on the
            // service's own thread.
            const std::lock_guard lock(box->mutex);
            if (ConsoleService *self = box->service)
                QMetaObject::invokeMethod(self, [self, json] {
                    self->m_pollBusy = false;
                    self->m_streams->setQueue(json);
                }, Qt::QueuedConnection);
        }
        return ok;
    });
}

} // namespace console
