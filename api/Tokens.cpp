/*
 * Loads the API's tokens from a private file and looks up the one a request presents. Only digests
 * are kept, so load hashes each token as it reads it and find hashes the presented one before
 * comparing. load must succeed before find can match anything, and each failure leaves the list
 * empty.
 */
#include "api/Tokens.h"

#include <QCryptographicHash>
#include <QFile>
#include <sys/stat.h>

namespace api {

namespace {

QByteArray digestOf(const QByteArray &token)
{
    return QCryptographicHash::hash(token, QCryptographicHash::Sha256);
}

// Equal digests, in a time that does not depend on where they differ.
bool sameDigest(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

} // namespace

bool Tokens::load(const QString &path, QString *error)
{
    m_tokens.clear();
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        *error = QStringLiteral("ApiTokenFile %1 cannot be read").arg(path);
        return false;
    }
    // One bit for group or others is enough to refuse: 0640 leaves 040 under this mask, 0600
    // leaves 0. The message prints the mode in octal, as "0640".
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        *error = QStringLiteral("ApiTokenFile %1 is open to group or others (mode %2): chmod 600 it")
                     .arg(path)
                     .arg(st.st_mode & 0777, 4, 8, QLatin1Char('0'));
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("ApiTokenFile %1 cannot be read: %2").arg(path, file.errorString());
        return false;
    }
    int lineNumber = 0;
    while (!file.atEnd()) {
        ++lineNumber;
        const QByteArray line = file.readLine().trimmed();
        if (line.isEmpty() || line.startsWith('#') || line.startsWith(';'))
            continue;
        // simplified() folds tabs and runs of blanks into one space, so columns may be aligned; a
        // name or token can't hold a blank.
        const QList<QByteArray> fields = line.simplified().split(' ');
        ApiToken token;
        bool ok = fields.size() == 2 || fields.size() == 3;
        // "rate=0" is refused, since 0 stands for no limit: leaving the field out is the way to
        // get that.
        if (ok && fields.size() == 3) {
            ok = fields[2].startsWith("rate=");
            token.rate = ok ? fields[2].mid(5).toInt(&ok) : 0;
            ok = ok && token.rate > 0;
        }
        // The length is counted in bytes, before hashing; after it each digest has the same size.
        if (!ok || fields[1].size() < 16) {
            *error = QStringLiteral("ApiTokenFile %1 line %2 is not \"name token [rate=N]\" with a token of "
                                    "16 characters or more")
                         .arg(path)
                         .arg(lineNumber);
            // One bad line drops the good ones before it too, so a faulty file never works in
            // part.
            m_tokens.clear();
            return false;
        }
        token.name = QString::fromUtf8(fields[0]);
        token.digest = digestOf(fields[1]);
        m_tokens.append(token);
    }
    if (m_tokens.isEmpty()) {
        *error = QStringLiteral("ApiTokenFile %1 holds no token").arg(path);
        return false;
    }
    return true;
}

std::optional<ApiToken> Tokens::find(const QByteArray &presented) const
{
    // Every entry is compared, whatever matched: the time is the same for a
    // right token, a wrong one and none.
    const QByteArray digest = digestOf(presented);
    // sameDigest stands left of && so that it still runs once a match is found. If a token is
    // listed twice, its first line gives the name and rate.
    std::optional<ApiToken> found;
    for (const ApiToken &t : m_tokens)
        if (sameDigest(t.digest, digest) && !found)
            found = t;
    return found;
}

} // namespace api
