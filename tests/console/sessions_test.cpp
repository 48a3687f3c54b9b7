// Sign-in sessions: the cookie's exact attributes, the lifetime, sign-out,
// and the anti-forgery token, which only the session's own exact value passes.
#include <gtest/gtest.h>

#include "console/Sessions.h"

using console::Session;
using console::Sessions;

namespace {

// Exercises the session store through its public calls, with time held by the test. create hands
// back a Session, cookieFor turns its id into the header a browser would send, and find gives the
// session back or nothing. The store asks FakeClock's function for the time, so raising now ages
// sessions without any waiting. The function points back at the clock, so the clock is declared
// before its store and outlives it.
struct FakeClock {
    qint64 now = 1'700'000'000'000;
    std::function<qint64()> fn() { return [this] { return now; }; }
};

QByteArray cookieFor(const Session &s) { return "cmpp2sp_console=" + s.id; }

} // namespace

TEST(ConsoleSessions, CookieCarriesHttpOnlySameSiteStrictAndSecureOnlyUnderTls)
{
    FakeClock clock;
    Sessions sessions(clock.fn());
    const Session s = sessions.create(QStringLiteral("ops"), "tok");
    // 43200 seconds is 12 * 3600, the same lifetime the expiry test below steps through in
    // milliseconds. The whole string is compared, so the order of the attributes counts too.
    EXPECT_EQ(sessions.setCookie(s, false),
              "cmpp2sp_console=" + s.id + "; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict");
    EXPECT_EQ(sessions.setCookie(s, true),
              "cmpp2sp_console=" + s.id + "; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict; Secure");
    // Max-Age=0 makes a browser drop the cookie at once, and Path has to match the one it was set
    // with.
    EXPECT_EQ(Sessions::clearCookie(false), "cmpp2sp_console=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
}

TEST(ConsoleSessions, IdsAndTokensAreLongRandomAndDistinct)
{
    FakeClock clock;
    Sessions sessions(clock.fn());
    const Session a = sessions.create(QStringLiteral("ops"), "tok");
    const Session b = sessions.create(QStringLiteral("ops"), "tok");
    // 256 bits in base64url: 43 characters, none that a cookie cannot carry.
    EXPECT_EQ(a.id.size(), 43);
    EXPECT_EQ(a.csrf.size(), 43);
    // Both sessions have the same name, token and creation time, so the difference can come from
    // none of these.
    EXPECT_NE(a.id, b.id);
    EXPECT_NE(a.csrf, b.csrf);
    EXPECT_NE(a.id, a.csrf);
    for (char c : a.id + a.csrf)
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
}

TEST(ConsoleSessions, FoundOnlyByItsExactCookie)
{
    FakeClock clock;
    Sessions sessions(clock.fn());
    const Session s = sessions.create(QStringLiteral("ops"), "tok");
    QByteArray altered = s.id;
    // Picks a character that surely differs, yet keeps the length and the alphabet, so only the
    // value can give it away.
    altered[5] = altered[5] == 'A' ? 'B' : 'A';
    // The cut and lengthened ids would pass a prefix comparison, and the x before the name would
    // pass a plain search for the cookie's name.
    struct Case {
        const char *what;
        QByteArray header;
        bool found;
    } const cases[] = {
        {"alone", cookieFor(s), true},
        {"among others", "theme=dark; " + cookieFor(s) + "; lang=zh", true},
        {"blanks around", "  " + cookieFor(s) + "  ", true},
        {"no cookie", "", false},
        {"empty value", "cmpp2sp_console=", false},
        {"one character changed", "cmpp2sp_console=" + altered, false},
        {"cut short", "cmpp2sp_console=" + s.id.left(42), false},
        {"longer", "cmpp2sp_console=" + s.id + "x", false},
        {"another cookie's name", "xcmpp2sp_console=" + s.id, false},
        {"the anti-forgery token", "cmpp2sp_console=" + s.csrf, false},
    };
    for (const Case &c : cases) {
        const std::optional<Session> found = sessions.find(c.header);
        EXPECT_EQ(found.has_value(), c.found) << c.what;
        if (found) {
            EXPECT_EQ(found->tokenName, QStringLiteral("ops")) << c.what;
        }
    }
}

TEST(ConsoleSessions, EndsAfterTwelveHoursAndAtSignOut)
{
    FakeClock clock;
    Sessions sessions(clock.fn());
    const Session s = sessions.create(QStringLiteral("ops"), "tok");
    clock.now += 12LL * 3600 * 1000 - 1;
    EXPECT_TRUE(sessions.find(cookieFor(s)));
    // The successful find one millisecond earlier did not extend the life: it counts from creation
    // and is over at exactly 43,200,000 ms.
    clock.now += 1;
    EXPECT_FALSE(sessions.find(cookieFor(s)));
    clock.now -= 1; // an expired session is forgotten, not merely hidden
    EXPECT_FALSE(sessions.find(cookieFor(s)));

    FakeClock fresh;
    Sessions again(fresh.fn());
    const Session a = again.create(QStringLiteral("ops"), "tok");
    const Session b = again.create(QStringLiteral("ops"), "tok");
    again.remove(a.id);
    EXPECT_FALSE(again.find(cookieFor(a)));
    EXPECT_TRUE(again.find(cookieFor(b))); // signing out ends that session only
}

TEST(ConsoleSessions, AntiForgeryTokenMustBeTheSessionsOwnExactly)
{
    FakeClock clock;
    Sessions sessions(clock.fn());
    const Session s = sessions.create(QStringLiteral("ops"), "tok");
    const Session other = sessions.create(QStringLiteral("ops"), "tok");
    EXPECT_TRUE(Sessions::csrfMatches(s, s.csrf));
    // Includes the valid token of another live session under the same name, and this session's own
    // id, which is no substitute for its token.
    const QByteArray wrong[] = {"", s.csrf.left(42), s.csrf + "A", other.csrf, s.id, s.csrf.toUpper(), " " + s.csrf};
    for (const QByteArray &w : wrong)
        EXPECT_FALSE(Sessions::csrfMatches(s, w)) << w.toStdString();
}

TEST(ConsoleSessions, TheOldestGoesBeyondTheCap)
{
    FakeClock clock;
    Sessions sessions(clock.fn());
    const Session first = sessions.create(QStringLiteral("ops"), "tok");
    // Starts at 1 because first already fills one place. The clock moves each time so that first
    // is clearly the oldest.
    for (int i = 1; i < Sessions::MaxSessions; ++i) {
        clock.now += 1;
        sessions.create(QStringLiteral("ops"), "tok");
    }
    // A full store has dropped nothing yet. Being looked up here does not save first from the next
    // create: age counts, not last use.
    EXPECT_TRUE(sessions.find(cookieFor(first)));
    clock.now += 1;
    const Session last = sessions.create(QStringLiteral("ops"), "tok");
    EXPECT_EQ(sessions.size(), Sessions::MaxSessions);
    EXPECT_FALSE(sessions.find(cookieFor(first)));
    EXPECT_TRUE(sessions.find(cookieFor(last)));
}
