/*
 * Finds where a request's head ends and turns its bytes into a Request, or into a status that
 * refuses it. parseHead reads the request line first, then the headers, and stops at the first
 * fault. Header names are stored in lower case, which the lookups in Request rely on.
 */
#include "http/RequestHead.h"

namespace http {

namespace {

// RFC 9110 token characters, for the method and header names.
bool isToken(const QByteArray &s)
{
    if (s.isEmpty())
        return false;
    for (const char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                        || QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
        if (!ok)
            return false;
    }
    return true;
}

bool isDigits(const QByteArray &s)
{
    // Fifteen digits fit a qint64 with room to spare, so toLongLong cannot overflow; an empty
    // value or one with a sign fails too.
    if (s.isEmpty() || s.size() > 15) // beyond any limit we would take
        return false;
    for (const char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

HeadResult refused(int status)
{
    HeadResult r;
    r.errorStatus = status;
    return r;
}

} // namespace

qsizetype headEnd(const QByteArray &buf)
{
    const qsizetype lf = buf.indexOf("\n\n");
    const qsizetype crlf = buf.indexOf("\n\r\n");
    if (lf < 0 && crlf < 0)
        return -1;
    // Whichever empty line comes first ends the head. For "GET / HTTP/1.1\r\nHost: a\r\n\r\n" the
    // match is at 24, so 27 is returned, the size of the whole text.
    if (crlf >= 0 && (lf < 0 || crlf < lf))
        return crlf + 3;
    return lf + 2;
}

HeadResult parseHead(const QByteArray &head)
{
    QList<QByteArray> lines = head.split('\n');
    for (QByteArray &l : lines)
        if (l.endsWith('\r'))
            l.chop(1);
    // Trailing empty lines are dropped, so a head passed with its closing empty line parses the
    // same; one in the middle has no colon and gives 400.
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    if (lines.isEmpty())
        return refused(400);

    HeadResult r;
    const QList<QByteArray> parts = lines.first().split(' ');
    if (parts.size() != 3 || !isToken(parts[0]) || !parts[1].startsWith('/'))
        return refused(400);
    const QByteArray &version = parts[2];
    // "HTTP/2.0" has the right shape and gets 505; "HTTP/2" has not and gets 400.
    if (version == "HTTP/1.1")
        r.request.minorVersion = 1;
    else if (version == "HTTP/1.0")
        r.request.minorVersion = 0;
    else if (version.startsWith("HTTP/") && version.size() == 8 && version[6] == '.')
        return refused(505);
    else
        return refused(400);
    r.request.method = parts[0];
    const qsizetype q = parts[1].indexOf('?');
    r.request.path = q < 0 ? parts[1] : parts[1].left(q);
    r.request.query = q < 0 ? QByteArray() : parts[1].mid(q + 1);

    bool haveLength = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        const qsizetype colon = line.indexOf(':');
        // No folded lines (obsolete) and no space before the colon (RFC 9112).
        if (colon <= 0 || !isToken(line.left(colon)))
            return refused(400);
        const QByteArray name = line.left(colon).toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length") {
            if (!isDigits(value))
                return refused(400);
            const qint64 length = value.toLongLong();
            // Repeated lengths must agree as numbers, or it would be unclear where the body ends:
            // 5 and 05 pass, 5 and 6 give 400.
            if (haveLength && length != r.contentLength)
                return refused(400);
            haveLength = true;
            r.contentLength = length;
        } else if (name == "transfer-encoding") {
            // Chunked bodies are not taken: a client must say how long its body is.
            return refused(501);
        }
        r.request.headers.append({name, value});
    }
    return r;
}

} // namespace http
