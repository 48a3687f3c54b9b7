// Errors a developer can act on: application/problem+json (RFC 9457) with a
// type, the HTTP status, a detail in plain words and, when one field is at
// fault, its JSON pointer in the request body ("/to/3", "/messages/0/text").
#pragma once

#include <QString>

#include "http/HttpMessage.h"

namespace api {

struct Problem {
    int status = 400;
    QString type;    // short name, e.g. "invalid-field"; becomes a URN
    QString detail;
    QString pointer; // empty when no single field is at fault
    http::Headers headers;
};

Problem fieldProblem(const QString &pointer, const QString &detail, int status = 422);
http::Response problemResponse(const Problem &problem);
// The body of an answer the HTTP server makes itself (404, 405, 413, 503...).
void fillServerProblem(http::Response &response);

} // namespace api
