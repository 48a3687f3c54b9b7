/*
 * Cuts SQL text into statements and rewrites named parameters as '?' by walking it one character
 * at a time, without parsing it. Splitting and rewriting share one skipper that jumps over quoted
 * text and comments, so a ';' or ':name' inside them is left alone. For a stored SQLite procedure
 * the body is split first, then each statement is rewritten, and the SELECT test on the results
 * decides which kind of transaction the call opens. No state is kept between calls.
 */
#include "store/SqlText.h"

namespace store {
namespace {

// A digit cannot start a name, which keeps $1 from opening a dollar quote and the ':30' in 12:30
// from becoming a parameter.
bool isIdentStart(QChar c) { return c.isLetter() || c == QLatin1Char('_'); }
bool isIdentChar(QChar c) { return c.isLetterOrNumber() || c == QLatin1Char('_'); }

// If a quoted text or a comment starts at i, the index just past its end
// (or the end of the text when it is never closed); otherwise i.
qsizetype skipQuotedOrComment(const QString &s, qsizetype i)
{
    const qsizetype n = s.size();
    const QChar c = s.at(i);
    const QChar next = i + 1 < n ? s.at(i + 1) : QChar();
    if (c == QLatin1Char('-') && next == QLatin1Char('-')) {
        const qsizetype eol = s.indexOf(QLatin1Char('\n'), i);
        return eol < 0 ? n : eol + 1;
    }
    if (c == QLatin1Char('/') && next == QLatin1Char('*')) {
        const qsizetype end = s.indexOf(QLatin1String("*/"), i + 2);
        return end < 0 ? n : end + 2;
    }
    if (c == QLatin1Char('\'') || c == QLatin1Char('"') || c == QLatin1Char('`')) {
        // A doubled quote inside stands for the quote itself: scanning on from
        // the second one reopens the text, which gives the same end.
        const qsizetype end = s.indexOf(c, i + 1);
        return end < 0 ? n : end + 1;
    }
    if (c == QLatin1Char('[')) {
        const qsizetype end = s.indexOf(QLatin1Char(']'), i + 1);
        return end < 0 ? n : end + 1;
    }
    if (c == QLatin1Char('$')) {
        // $tag$ ... $tag$ with an empty or identifier tag; $1 is a parameter.
        qsizetype j = i + 1;
        if (j < n && isIdentStart(s.at(j)))
            while (j < n && isIdentChar(s.at(j)))
                ++j;
        if (j < n && s.at(j) == QLatin1Char('$')) {
            // The tag includes both dollar signs: for $fn$ at index 0, j stops at 3 and the tag is
            // the four characters "$fn$", searched for from index 4.
            const QString tag = s.mid(i, j - i + 1);
            const qsizetype end = s.indexOf(tag, j + 1);
            return end < 0 ? n : end + tag.size();
        }
    }
    return i;
}

bool onlyCommentsOrBlanks(const QString &s)
{
    qsizetype i = 0;
    while (i < s.size()) {
        if (s.at(i).isSpace()) {
            ++i;
            continue;
        }
        const QChar c = s.at(i);
        const QChar next = i + 1 < s.size() ? s.at(i + 1) : QChar();
        const bool comment = (c == QLatin1Char('-') && next == QLatin1Char('-'))
                             || (c == QLatin1Char('/') && next == QLatin1Char('*'));
        if (!comment)
            return false;
        // Always moves forward here, because a comment start was just seen. Quoted text counts as
        // content and has already returned false.
        i = skipQuotedOrComment(s, i);
    }
    return true;
}

} // namespace

QStringList splitSqlStatements(const QString &script)
{
    QStringList out;
    qsizetype start = 0;
    qsizetype i = 0;
    const qsizetype n = script.size();
    auto flush = [&](qsizetype end) {
        const QString stmt = script.mid(start, end - start);
        if (!onlyCommentsOrBlanks(stmt))
            out.append(stmt.trimmed());
    };
    while (i < n) {
        const qsizetype skipped = skipQuotedOrComment(script, i);
        if (skipped != i) {
            i = skipped;
            continue;
        }
        if (script.at(i) == QLatin1Char(';')) {
            flush(i);
            start = i + 1;
        }
        ++i;
    }
    // The last statement may lack a ';'. After a closing ';' this piece is empty or blank and
    // flush drops it.
    flush(n);
    return out;
}

PositionalStatement toPositional(const QString &statement)
{
    PositionalStatement out;
    const qsizetype n = statement.size();
    qsizetype i = 0;
    while (i < n) {
        const qsizetype skipped = skipQuotedOrComment(statement, i);
        if (skipped != i) {
            out.sql += QStringView(statement).mid(i, skipped - i);
            i = skipped;
            continue;
        }
        const QChar c = statement.at(i);
        // Keeps a cast such as x::text intact: the first colon is not followed by a letter, and
        // the second has a colon before it.
        const bool prevColon = i > 0 && statement.at(i - 1) == QLatin1Char(':');
        if (c == QLatin1Char(':') && !prevColon && i + 1 < n && isIdentStart(statement.at(i + 1))) {
            qsizetype j = i + 1;
            while (j < n && isIdentChar(statement.at(j)))
                ++j;
            // Repeated names are kept, since values are bound by position: "a = :Id OR b = :id"
            // gives two '?' and the list id, id.
            out.params.append(statement.mid(i + 1, j - i - 1).toLower());
            out.sql += QLatin1Char('?');
            i = j;
            continue;
        }
        out.sql += c;
        ++i;
    }
    return out;
}

QString normalizeParameterName(const QString &name)
{
    // Trimming comes first so that the marker is at the front; " @Foo" becomes "foo", the spelling
    // toPositional stores.
    QString s = name.trimmed();
    if (s.startsWith(QLatin1Char('@')) || s.startsWith(QLatin1Char(':')))
        s.remove(0, 1);
    return s.toLower();
}

bool isSelectStatement(const QString &statement)
{
    qsizetype i = 0;
    const qsizetype n = statement.size();
    while (i < n) {
        if (statement.at(i).isSpace()) {
            ++i;
        } else if (statement.mid(i, 2) == QLatin1String("--")) {
            const qsizetype eol = statement.indexOf(QLatin1Char('\n'), i);
            i = eol < 0 ? n : eol + 1;
        } else if (statement.mid(i, 2) == QLatin1String("/*")) {
            const qsizetype end = statement.indexOf(QLatin1String("*/"), i + 2);
            i = end < 0 ? n : end + 2;
        } else {
            break;
        }
    }
    // The next character must not extend the word: "SELECT*" passes, "SELECTED" does not. A query
    // opening with WITH gives false, so its procedure runs under BEGIN IMMEDIATE.
    return statement.mid(i, 6).compare(QLatin1String("SELECT"), Qt::CaseInsensitive) == 0
           && (i + 6 >= n || !statement.at(i + 6).isLetterOrNumber());
}

} // namespace store
