// A send request's JSON, checked field by field into the queue rows it
// becomes: recipients (a handset number each, at most 100 per message), the
// text as one row or as the segments of a long message, and the SUBMIT
// fields a queue row has. The first fault is reported with its field.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <optional>

#include "api/Problem.h"
#include "store/ApiStore.h"

namespace api {

constexpr int MaxRecipients = 100;
constexpr int MaxBatchMessages = 10000;

// One message object; pointer is where it sits in the body ("" or "/messages/3").
std::optional<Problem> parseMessage(const QJsonObject &object, const QString &pointer, store::ApiMessage *out);

// The whole body of POST /v1/messages (batch false) or /v1/messages/batch.
std::optional<Problem> parseBody(const QByteArray &body, bool batch, QList<store::ApiMessage> *out);

// The text as queue rows: GB text when it fits one message, else UCS-2, else
// segments of 67 UTF-16 units (a pair never split). A problem when the text
// is empty, holds a lone surrogate or needs more than 255 segments.
std::optional<QString> textParts(const QString &text, QList<store::ApiPart> *parts);

// A handset number: digits, an optional leading '+', 3 to 21 characters.
bool isHandsetNumber(const QString &number);

} // namespace api
