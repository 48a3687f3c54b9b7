// Parses a request's head (request line and headers, without the empty line
// that ends it) into a Request. Pure: bytes in, request or refusal out.
#pragma once

#include "http/HttpMessage.h"

namespace http {

struct HeadResult {
    int errorStatus = 0;     // 0: parsed; else 400, 501 or 505
    qint64 contentLength = 0;
    Request request;
};

HeadResult parseHead(const QByteArray &head);

// Where the head ends in buf: the index just past the empty line, or -1.
// A bare LF is taken as a line end, as most servers do.
qsizetype headEnd(const QByteArray &buf);

} // namespace http
