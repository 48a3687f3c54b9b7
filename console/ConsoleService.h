// The web console's HTTP side, on the API's server and thread: the sign-in
// page and sessions, the console page and its assets, the event stream, the
// actions (Start, Shut, a test message through the API's own route), the
// settings view, and the queue figures read on the API's store thread at
// most every few seconds while a console is open.
//
// Every answer carries the console's safety headers (a CSP of 'self', no
// sniffing, no framing, no caching); every page, stream and action but the
// sign-in needs the session, and every action also its anti-forgery token.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "api/Tokens.h"
#include "console/Feed.h"
#include "console/Sessions.h"
#include "http/HttpServer.h"

namespace store {
class DbWorker;
}

namespace console {

class EventStreams;

struct ConsoleConfig {
    QString iniPath;
    QString programDir;
    qint64 fetchFlag = 1;
    bool tls = false;
    int queueMsecs = 3000; // the queue figures are read this often while a console is open
};

// What the console reaches beyond the HTTP thread; each is safe to call there.
struct ConsoleHooks {
    std::function<std::optional<api::ApiToken>(const QByteArray &token)> findToken;
    std::function<store::DbWorker *()> worker;   // null until the API has started
    std::function<void()> start;                 // queued to the event thread
    std::function<void()> shut;
    std::function<void(quint64 stream)> subscribe;
    std::function<void()> unsubscribe;
    std::function<qint64()> webhookPending;      // < 0: no webhooks set
};

class ConsoleService : public QObject {
    Q_OBJECT
public:
    static constexpr int MaxFailedSignIns = 10; // a minute, over all clients
    static constexpr const char CsrfHeader[] = "x-csrf-token";

    // Adds its routes to the server (before it listens) and lives on its
    // thread as its child.
    ConsoleService(http::Server &server, const ConsoleConfig &config, ConsoleHooks hooks,
                   std::shared_ptr<Feed> feed, std::function<qint64()> nowMs = {});
    ~ConsoleService() override;

    Sessions &sessions() { return m_sessions; }
    EventStreams &streams() { return *m_streams; }
    // The safety headers every console answer carries.
    static http::Headers safetyHeaders();

private:
    http::Response withHeaders(http::Response r) const;
    http::Response html(int status, const QByteArray &body) const;
    http::Response redirect(const QByteArray &location, const QByteArray &cookie = {}) const;
    http::Response refusal(int status, const QString &why) const;
    http::Response signInPage(int status, const QString &message) const;
    bool sameOrigin(const http::Request &r) const;
    std::optional<Session> session(const http::Request &r) { return m_sessions.find(r.header("cookie")); }
    // The session of an action, which must also carry the anti-forgery token;
    // *refused is the answer otherwise.
    std::optional<Session> actionSession(const http::Request &r, const QByteArray &presented,
                                         http::Response *refused);

    void routes(http::Server &server);
    http::Response signIn(const http::Request &r);
    http::Response signOut(const http::Request &r);
    http::Response index(const http::Request &r);
    http::Response asset(const http::Request &r);
    void testMessage(const http::Request &r, const http::Reply &reply);
    void pollQueue();

    http::Server &m_server;
    ConsoleConfig m_config;
    ConsoleHooks m_hooks;
    std::function<qint64()> m_now;
    Sessions m_sessions;
    EventStreams *m_streams;
    std::deque<qint64> m_failures; // times of failed sign-ins in the last minute
    QTimer *m_queueTimer;
    bool m_pollBusy = false;
    qint64 m_lastPollMs = 0;
    // The way back from the store thread while this object lives.
    struct Mailbox {
        std::mutex mutex;
        ConsoleService *service = nullptr;
    };
    std::shared_ptr<Mailbox> m_mailbox;
};

} // namespace console
