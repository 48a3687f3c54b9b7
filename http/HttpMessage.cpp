/*
 * Holds the byte-level side of HTTP messages: lookups in a parsed request and the text of an
 * answer. Header names are compared as they stand, so the lookups count on the parser having
 * lower-cased them. An ordinary answer goes through serialize, which states its length; a streamed
 * one goes through serializeStreamHead, which states none, so the end of the connection marks the
 * end of the answer.
 */
#include "http/HttpMessage.h"

namespace http {

QByteArray Request::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers)
        if (key == name)
            return value;
    return {};
}

namespace {

// The token must come in lower case, since only the list's items are lowered: "Keep-Alive,
// Upgrade" is cut at the comma and trimmed, so "keep-alive" is found.
bool hasToken(const QByteArray &list, const QByteArray &token)
{
    for (const QByteArray &item : list.split(','))
        if (item.trimmed().toLower() == token)
            return true;
    return false;
}

} // namespace

bool Request::keepAlive() const
{
    QByteArray connection;
    // Connection may come on several lines, and header() would return just the first, so the
    // values are joined; the added comma keeps the last token of one from running into the next.
    for (const auto &[key, value] : headers)
        if (key == "connection")
            connection += value + ',';
    // Close wins even when keep-alive is named too.
    if (hasToken(connection, "close"))
        return false;
    // HTTP/1.0 closes unless the client asks otherwise.
    return minorVersion >= 1 || hasToken(connection, "keep-alive");
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 303: return "See Other";
    case 403: return "Forbidden";
    case 401: return "Unauthorized";
    case 409: return "Conflict";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
    }
}

QByteArray serialize(const Response &response, bool headRequest, bool closing, bool keepAlive10)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status)
                     + "\r\n";
    if (!response.contentType.isEmpty())
        out += "Content-Type: " + response.contentType + "\r\n";
    for (const auto &[name, value] : response.headers)
        out += name + ": " + value + "\r\n";
    // A HEAD answer states the length its body would have, though the body is left out below.
    out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    if (closing)
        out += "Connection: close\r\n";
    else if (keepAlive10)
        out += "Connection: keep-alive\r\n";
    out += "\r\n";
    if (!headRequest)
        out += response.body;
    return out;
}

QByteArray serializeStreamHead(const Response &response)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status)
                     + "\r\n";
    if (!response.contentType.isEmpty())
        out += "Content-Type: " + response.contentType + "\r\n";
    for (const auto &[name, value] : response.headers)
        out += name + ": " + value + "\r\n";
    out += "Connection: close\r\n\r\n";
    return out + response.body;
}

} // namespace http
