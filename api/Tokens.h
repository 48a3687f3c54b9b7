// The API's tokens: a file of `name token [rate=N]` lines, private to the
// program's user. A presented token is compared with every known one in the
// same time, whichever matches or none, so that the answer's time tells an
// attacker nothing about how much of a guess was right.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

namespace api {

struct ApiToken {
    QString name;
    QByteArray digest; // SHA-256 of the token; the token itself is not kept
    int rate = 0;      // requests' messages per second; 0: no limit
};

class Tokens {
public:
    // Reads the file. False with *error (one line, never a token) when it is
    // missing, readable by group or others, empty or malformed.
    bool load(const QString &path, QString *error);
    // The token's entry, or none.
    std::optional<ApiToken> find(const QByteArray &presented) const;
    int size() const { return int(m_tokens.size()); }

private:
    QList<ApiToken> m_tokens;
};

} // namespace api
