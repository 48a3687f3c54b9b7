/*
 * Turns connection strings into key/value lists and back, in two syntaxes: semicolon-separated
 * pairs with braces or quotes, and libpq's blank-separated keywords with backslash escapes. Each
 * parser moves one index through the text and appends pairs in the order found, keeping duplicate
 * keys. Neither clears the list first, and after a false return the pairs read before the bad spot
 * are still in it. The append functions add one pair to a growing string and decide for themselves
 * whether the value needs enclosing.
 */
#include "store/KeyValueString.h"

namespace store {
namespace {

// Reads a braced or quoted value from *i (just behind the opening character)
// up to `close`; a doubled `close` stands for itself. False when unclosed.
bool readEnclosed(const QString &text, QChar close, qsizetype *i, QString *value)
{
    const qsizetype n = text.size();
    while (*i < n) {
        const QChar c = text.at(*i);
        if (c == close) {
            // Looks one character ahead to tell a doubled closer from the end: with '}' as closer,
            // "a}}b}" yields "a}b" and stops behind the last brace.
            if (*i + 1 < n && text.at(*i + 1) == close) {
                *value += c;
                *i += 2;
                continue;
            }
            ++*i;
            return true;
        }
        *value += c;
        ++*i;
    }
    return false;
}

} // namespace

bool parseKeyValueString(const QString &text, QList<KeyValue> *pairs)
{
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n) {
        const qsizetype eq = text.indexOf(QLatin1Char('='), i);
        const qsizetype semi = text.indexOf(QLatin1Char(';'), i);
        // The next ';' comes before the next '=', as in " ;a=1", or no '=' is left at all.
        if (eq < 0 || (semi >= 0 && semi < eq)) {
            // A segment without '=': only blanks are allowed there.
            const qsizetype end = semi < 0 ? n : semi;
            if (!text.mid(i, end - i).trimmed().isEmpty())
                return false;
            i = end + 1;
            continue;
        }
        KeyValue kv;
        kv.key = text.mid(i, eq - i).trimmed();
        i = eq + 1;
        while (i < n && text.at(i).isSpace())
            ++i;
        if (i < n && (text.at(i) == QLatin1Char('{') || text.at(i) == QLatin1Char('"')
                      || text.at(i) == QLatin1Char('\''))) {
            const QChar open = text.at(i++);
            if (!readEnclosed(text, open == QLatin1Char('{') ? QLatin1Char('}') : open, &i, &kv.value))
                return false;
        } else {
            const qsizetype end = semi < 0 ? n : semi;
            kv.value = text.mid(i, end - i).trimmed();
            i = end;
        }
        // Whatever follows a closing brace or quote up to ';' is ignored.
        const qsizetype next = text.indexOf(QLatin1Char(';'), i);
        // The ';' is searched again from i because the one found earlier may lie inside the
        // enclosed value: in "a={x;y};b=1" it is the one between x and y.
        i = next < 0 ? n : next + 1;
        // A pair without a key, such as "=x;", is dropped without failing the parse.
        if (!kv.key.isEmpty())
            pairs->append(kv);
    }
    return true;
}

void appendOdbcPair(QString &out, const QString &key, const QString &value)
{
    // Outer blanks also call for braces, since parseKeyValueString trims a bare value but keeps an
    // enclosed one as it is.
    const bool brace = key.compare(QLatin1String("Driver"), Qt::CaseInsensitive) == 0
                       || value.contains(QLatin1Char(';')) || value.contains(QLatin1Char('{'))
                       || value.contains(QLatin1Char('}')) || value != value.trimmed();
    out += key;
    out += QLatin1Char('=');
    if (brace) {
        QString v = value;
        // Only the closing brace is doubled: "a}b;c" is written as "{a}}b;c}".
        v.replace(QLatin1String("}"), QLatin1String("}}"));
        out += QLatin1Char('{') + v + QLatin1Char('}');
    } else {
        out += value;
    }
    out += QLatin1Char(';');
}

} // namespace store

namespace store {

bool parseLibpqKeywords(const QString &text, QList<KeyValue> *pairs)
{
    const qsizetype n = text.size();
    qsizetype i = 0;
    auto skipBlanks = [&] {
        while (i < n && text.at(i).isSpace())
            ++i;
    };
    for (;;) {
        skipBlanks();
        if (i >= n)
            return true;
        KeyValue kv;
        while (i < n && text.at(i) != QLatin1Char('=') && !text.at(i).isSpace())
            kv.key += text.at(i++);
        skipBlanks();
        // Reached with a word but no '=' behind it ("host db"), or with '=' where a key should
        // start.
        if (i >= n || text.at(i) != QLatin1Char('=') || kv.key.isEmpty())
            return false;
        ++i;
        skipBlanks();
        if (i < n && text.at(i) == QLatin1Char('\'')) {
            ++i;
            bool closed = false;
            while (i < n) {
                const QChar c = text.at(i++);
                // The escaped character is taken unseen, so \' does not end the value. A backslash
                // at the very end of the text is kept, but the quote is then unclosed and the
                // parse fails.
                if (c == QLatin1Char('\\') && i < n) {
                    kv.value += text.at(i++);
                } else if (c == QLatin1Char('\'')) {
                    closed = true;
                    break;
                } else {
                    kv.value += c;
                }
            }
            if (!closed)
                return false;
        } else {
            while (i < n && !text.at(i).isSpace()) {
                const QChar c = text.at(i++);
                if (c == QLatin1Char('\\') && i < n)
                    kv.value += text.at(i++);
                else
                    kv.value += c;
            }
        }
        pairs->append(kv);
    }
}

void appendLibpqPair(QString &out, const QString &key, const QString &value)
{
    // An empty value must be written as '': in "password= host=db" the parser skips the blank
    // after '=' and would read "host=db" as the password.
    bool quote = value.isEmpty();
    for (const QChar c : value)
        if (c.isSpace() || c == QLatin1Char('\'') || c == QLatin1Char('\\'))
            quote = true;
    if (!out.isEmpty())
        out += QLatin1Char(' ');
    out += key;
    out += QLatin1Char('=');
    if (!quote) {
        out += value;
        return;
    }
    QString v = value;
    // Backslashes are doubled before quotes are escaped; the other way round, the backslashes
    // added for the quotes would be doubled too.
    v.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    v.replace(QLatin1String("'"), QLatin1String("\\'"));
    out += QLatin1Char('\'') + v + QLatin1Char('\'');
}

} // namespace store
