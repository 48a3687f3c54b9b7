/*
 * Keeps the console's sessions in memory, in a map keyed by the SHA-256 of the session id.
 * create() makes the session, setCookie() puts its id in the browser's cookie, and find() hashes
 * the id from the returned cookie to look the session up. Expired entries go when a new session is
 * created or when they are looked up.
 */
#include "console/Sessions.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

namespace console {

Sessions::Sessions(std::function<qint64()> nowMs, qint64 lifetimeMs)
    : m_now(std::move(nowMs)), m_lifetimeMs(lifetimeMs)
{
}

QByteArray Sessions::randomToken()
{
    // 256 bits from the system's generator (getrandom): not to be guessed.
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32 *>(bytes.data()),
                                         reinterpret_cast<quint32 *>(bytes.data() + bytes.size()));
    // The 32 bytes become 43 characters with no '=' or ';', so the token fits in a cookie as it
    // is.
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray Sessions::keyOf(const QByteArray &id)
{
    return QCryptographicHash::hash(id, QCryptographicHash::Sha256);
}

void Sessions::dropExpired(qint64 now)
{
    for (auto it = m_sessions.begin(); it != m_sessions.end();)
        it = it->expiresMs <= now ? m_sessions.erase(it) : std::next(it);
}

Session Sessions::create(const QString &tokenName, const QByteArray &token)
{
    const qint64 now = m_now();
    dropExpired(now);
    // Makes room for the new entry. All sessions get the same lifetime, so the earliest expiry
    // marks the oldest sign-in.
    while (m_sessions.size() >= MaxSessions) {
        auto oldest = m_sessions.begin();
        for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it)
            if (it->expiresMs < oldest->expiresMs)
                oldest = it;
        m_sessions.erase(oldest);
    }
    Session s{randomToken(), randomToken(), tokenName, token, now + m_lifetimeMs};
    m_sessions.insert(keyOf(s.id), s);
    return s;
}

std::optional<Session> Sessions::find(const QByteArray &cookieHeader)
{
    const QByteArray id = cookieValue(cookieHeader, CookieName);
    if (id.isEmpty())
        return std::nullopt;
    const auto it = m_sessions.find(keyOf(id));
    if (it == m_sessions.end())
        return std::nullopt;
    // A session ends at the very millisecond of expiresMs, as in dropExpired(), and being found
    // does not extend it.
    if (it->expiresMs <= m_now()) {
        m_sessions.erase(it);
        return std::nullopt;
    }
    return *it;
}

void Sessions::remove(const QByteArray &id)
{
    m_sessions.remove(keyOf(id));
}

bool Sessions::sameBytes(const QByteArray &a, const QByteArray &b)
{
    // Compared as digests: equal lengths, and every byte looked at whatever differs.
    const QByteArray x = QCryptographicHash::hash(a, QCryptographicHash::Sha256);
    const QByteArray y = QCryptographicHash::hash(b, QCryptographicHash::Sha256);
    unsigned char diff = 0;
    for (qsizetype i = 0; i < x.size(); ++i)
        diff |= static_cast<unsigned char>(x[i] ^ y[i]);
    return diff == 0;
}

bool Sessions::csrfMatches(const Session &session, const QByteArray &presented)
{
    return !presented.isEmpty() && sameBytes(session.csrf, presented);
}

QByteArray Sessions::setCookie(const Session &session, bool secure) const
{
    // Max-Age is in seconds, so the lifetime is divided by 1000. HttpOnly keeps the id from page
    // scripts.
    return QByteArray(CookieName) + '=' + session.id + "; Path=/; Max-Age=" + QByteArray::number(m_lifetimeMs / 1000)
           + "; HttpOnly; SameSite=Strict" + (secure ? "; Secure" : "");
}

QByteArray Sessions::clearCookie(bool secure)
{
    // Name and path must match those in setCookie(), or the browser would keep the old cookie.
    return QByteArray(CookieName) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict" + (secure ? "; Secure" : "");
}

QByteArray Sessions::cookieValue(const QByteArray &cookieHeader, const QByteArray &name)
{
    // The first pair with the name wins. Only its first '=' separates, so "a=b=c" gives "b=c" for
    // a.
    for (const QByteArray &pair : cookieHeader.split(';')) {
        const qsizetype eq = pair.indexOf('=');
        if (eq > 0 && pair.left(eq).trimmed() == name)
            return pair.mid(eq + 1).trimmed();
    }
    return {};
}

} // namespace console
