/*
 * Turns an error into an HTTP answer with a JSON body. A refused field starts in fieldProblem and
 * is rendered by problemResponse; fillServerProblem picks the words for an answer that has only a
 * status, then goes through the same rendering, so both kinds of error have one shape.
 */
#include "api/Problem.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace api {

Problem fieldProblem(const QString &pointer, const QString &detail, int status)
{
    return Problem{status, QStringLiteral("invalid-field"), detail, pointer, {}};
}

http::Response problemResponse(const Problem &problem)
{
    QJsonObject body{{QStringLiteral("type"), QStringLiteral("urn:cmpp2sp:problem:") + problem.type},
                     {QStringLiteral("title"), QString::fromLatin1(http::reasonPhrase(problem.status))},
                     {QStringLiteral("status"), problem.status},
                     {QStringLiteral("detail"), problem.detail}};
    // Tests null, not empty: a pointer of "" names the whole body in JSON Pointer and is still
    // written, while a default QString leaves the member out.
    if (!problem.pointer.isNull())
        body.insert(QStringLiteral("pointer"), problem.pointer);
    return http::Response{problem.status, "application/problem+json",
                          QJsonDocument(body).toJson(QJsonDocument::Compact), problem.headers};
}

// Replaces only the content type and the body; the status and the headers already on the response
// stay as they were.
void fillServerProblem(http::Response &response)
{
    QString type, detail;
    switch (response.status) {
    case 404: type = QStringLiteral("not-found"); detail = QStringLiteral("no such path"); break;
    case 405: type = QStringLiteral("method-not-allowed"); detail = QStringLiteral("this path takes another method"); break;
    case 408: type = QStringLiteral("request-timeout"); detail = QStringLiteral("the request did not arrive in time"); break;
    case 413: type = QStringLiteral("body-too-large"); detail = QStringLiteral("the body is larger than 1 MB"); break;
    case 414: type = QStringLiteral("uri-too-long"); detail = QStringLiteral("the request line is too long"); break;
    case 431: type = QStringLiteral("headers-too-large"); detail = QStringLiteral("the headers are too large"); break;
    case 501: type = QStringLiteral("not-implemented"); detail = QStringLiteral("chunked bodies are not taken: send Content-Length"); break;
    case 503: type = QStringLiteral("unavailable"); detail = QStringLiteral("the service cannot answer now; try again"); break;
    case 505: type = QStringLiteral("http-version"); detail = QStringLiteral("HTTP/1.0 or HTTP/1.1 only"); break;
    // Any status not listed gets this type and detail but is still sent with its own number.
    default: type = QStringLiteral("bad-request"); detail = QStringLiteral("the request cannot be parsed"); break;
    }
    // The null pointer keeps "pointer" out of the body, as no field is at fault here.
    const http::Response filled = problemResponse(Problem{response.status, type, detail, QString(), {}});
    response.contentType = filled.contentType;
    response.body = filled.body;
}

} // namespace api
