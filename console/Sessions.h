// The console's sign-in sessions: a random id in a cookie (HttpOnly,
// SameSite=Strict, Secure under HTTPS) that ends after a fixed lifetime or at
// sign-out, and per session an anti-forgery token that every action must
// present. Used on the HTTP thread only; the clock is injected for tests.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <functional>
#include <optional>

namespace console {

struct Session {
    QByteArray id;        // the cookie's value
    QByteArray csrf;      // the anti-forgery token of this session
    QString tokenName;    // the ApiTokens entry it signed in with
    QByteArray token;     // kept in memory only, for the test message's API call
    qint64 expiresMs = 0;
};

class Sessions {
public:
    static constexpr qint64 LifetimeMs = 12LL * 3600 * 1000;
    static constexpr int MaxSessions = 64; // more: the oldest goes
    static constexpr const char CookieName[] = "cmpp2sp_console";

    explicit Sessions(std::function<qint64()> nowMs, qint64 lifetimeMs = LifetimeMs);

    Session create(const QString &tokenName, const QByteArray &token);
    // The live session the request's Cookie header names, or none (an
    // expired one is forgotten on the way).
    std::optional<Session> find(const QByteArray &cookieHeader);
    void remove(const QByteArray &id);
    // Whether presented is the session's anti-forgery token, in a time that
    // does not depend on how much of it is right.
    static bool csrfMatches(const Session &session, const QByteArray &presented);
    int size() const { return int(m_sessions.size()); }

    QByteArray setCookie(const Session &session, bool secure) const;
    static QByteArray clearCookie(bool secure);
    // The value of one cookie in a Cookie header; empty when absent.
    static QByteArray cookieValue(const QByteArray &cookieHeader, const QByteArray &name);
    static bool sameBytes(const QByteArray &a, const QByteArray &b);

private:
    static QByteArray randomToken();
    static QByteArray keyOf(const QByteArray &id);
    void dropExpired(qint64 now);

    std::function<qint64()> m_now;
    qint64 m_lifetimeMs;
    // Keyed by a digest of the id, so that looking a guess up takes no time
    // that depends on how close it came to a real id.
    QHash<QByteArray, Session> m_sessions;
};

} // namespace console
