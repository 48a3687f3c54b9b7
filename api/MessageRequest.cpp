/*
 * Turns the JSON body of a send request into store::ApiMessage values, or into a Problem that
 * points at the first fault. parseBody() handles the outer shape, single or batch, and calls
 * parseMessage() for each message, which checks the fields and has textParts() choose the coding
 * and cut the text. Optional fields are driven by two tables that tie a JSON name to a queue
 * column and its limits. Throughout, an empty optional means success, and output is complete only
 * then.
 */
#include "api/MessageRequest.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSet>

#include "cmpp/Gbk.h"

namespace api {

namespace {

constexpr int GbSingleBytes = 140;   // one GB-coded message
constexpr int Ucs2SingleUnits = 70;  // one UCS-2 message
// 67 units of 2 bytes and the 6-byte header fill the same 140 bytes as an uncut message.
constexpr int SegmentUnits = 67;     // one segment beside its 6-byte header
// The header holds the number of segments in one byte.
constexpr int MaxSegments = 255;

// Only ASCII 0 to 9 count, not the digits of other scripts that QChar::isDigit() would accept. An
// empty string passes, so a caller that needs content checks the length too.
bool allDigits(const QString &s)
{
    for (const QChar c : s)
        if (c < u'0' || c > u'9')
            return false;
    return true;
}

// From space to tilde, which leaves out control characters, DEL and everything beyond ASCII.
bool printableAscii(const QString &s)
{
    for (const QChar c : s)
        if (c < u' ' || c > u'~')
            return false;
    return true;
}

// A text field: its rule, the queue column it fills and how wide that is.
struct TextField {
    const char *name;
    const char *column;
    int maxLength;
    enum Kind { Digits, Ascii } kind;
    int exactLength = 0; // 0: up to maxLength
};

// A row here is all a text field needs: parseMessage() accepts its name, checks it and fills its
// column from this table. Rows that leave out exactLength get 0, so only fee_type has a fixed
// length.
const TextField kTextFields[] = {
    {"from", "Src_Id", 21, TextField::Digits},
    {"service_id", "Service_Id", 10, TextField::Ascii},
    {"fee_type", "FeeType", 2, TextField::Digits, 2},
    {"fee_code", "FeeCode", 6, TextField::Digits},
    {"fee_terminal_id", "Fee_terminal_Id", 21, TextField::Digits},
    {"at_time", "At_Time", 17, TextField::Ascii},
    {"valid_time", "ValId_Time", 17, TextField::Ascii},
};

struct IntField {
    const char *name;
    const char *column;
    // Both ends are allowed values.
    int min, max;
};

const IntField kIntFields[] = {
    {"priority", "Msg_level", 0, 9},
    {"fee_user_type", "Fee_UserType", 0, 3},
    {"tp_pid", "TP_pId", 0, 255},
};

// For a single message the pointer is empty, giving "/to"; inside a batch it gives
// "/messages/3/to". The name may itself be a path, such as "to/2".
QString at(const QString &pointer, const QString &name)
{
    return pointer + u'/' + name;
}

} // namespace

// The plus sign counts towards the 21 characters but not towards the 3 digits: "+123" passes,
// "+12" does not, and after a plus at most 20 digits fit.
bool isHandsetNumber(const QString &number)
{
    const QString digits = number.startsWith(u'+') ? number.mid(1) : number;
    return digits.size() >= 3 && number.size() <= 21 && allDigits(digits);
}

// Returns the reason for a refusal, or nothing when parts is filled. The choice goes from cheapest
// to dearest: one GB message, one UCS-2 message, then UCS-2 segments. 141 ASCII letters are too
// long for either single form and become segments of 67, 67 and 7.
std::optional<QString> textParts(const QString &text, QList<store::ApiPart> *parts)
{
    parts->clear();
    if (text.isEmpty())
        return QStringLiteral("text is empty");
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            // Steps over the low half of a valid pair, so that the test below sees only surrogates
            // that stand alone.
            ++i;
            continue;
        }
        if (c.isSurrogate())
            return QStringLiteral("text holds a lone UTF-16 surrogate at %1, which no coding can carry").arg(i);
        if (c == QChar(0))
            return QStringLiteral("text holds a NUL character at %1").arg(i);
    }
    const QByteArray gb = gbk::fromUnicode(text);
    // Converting back must give the same text, otherwise a character that GB cannot carry would be
    // lost without notice. 140 bytes hold 140 ASCII letters or 70 two-byte characters.
    if (gb.size() <= GbSingleBytes && gbk::toUnicode(gb) == text) {
        parts->append(store::ApiPart{text, 15, 0, 1, 1});
        return std::nullopt;
    }
    // size() counts UTF-16 units, so a character outside the basic plane, such as an emoji, counts
    // as two of the 70.
    if (text.size() <= Ucs2SingleUnits) {
        parts->append(store::ApiPart{text, 8, 0, 1, 1});
        return std::nullopt;
    }
    QStringList pieces;
    for (qsizetype from = 0; from < text.size();) {
        qsizetype n = std::min<qsizetype>(SegmentUnits, text.size() - from);
        // A pair must not be split between segments. If the 67th unit is the first half of one,
        // the segment ends at 66 and the pair opens the next. Lone surrogates were refused above,
        // so the other half is there.
        if (from + n < text.size() && text.at(from + n - 1).isHighSurrogate())
            --n;
        pieces << text.mid(from, n);
        from += n;
    }
    // Tested after cutting, because segments shortened for a pair can push a text over the limit
    // before it reaches 255 * 67 = 17085 units. Nothing has been added to parts yet.
    if (pieces.size() > MaxSegments)
        return QStringLiteral("text needs %1 segments; at most %2 (%3 characters) go in one message")
            .arg(pieces.size())
            .arg(MaxSegments)
            .arg(MaxSegments * SegmentUnits);
    // Each part carries the total and its own number, counted from 1.
    for (int i = 0; i < pieces.size(); ++i)
        parts->append(store::ApiPart{pieces.at(i), 8, 1, int(pieces.size()), i + 1});
    return std::nullopt;
}

// pointer is the place of this object in the body and opens the path in each problem. On failure
// out may be partly filled and must not be used. An optional field that is absent adds no column,
// which is not the same as sending a zero or an empty value.
std::optional<Problem> parseMessage(const QJsonObject &object, const QString &pointer, store::ApiMessage *out)
{
    *out = store::ApiMessage();
    // Built once from the tables, so a field added there is accepted here and listed in the error
    // text without further change.
    static const QStringList known = [] {
        QStringList k = {QStringLiteral("to"), QStringLiteral("text"), QStringLiteral("report"),
                         QStringLiteral("reference")};
        for (const TextField &f : kTextFields)
            k << QLatin1String(f.name);
        for (const IntField &f : kIntFields)
            k << QLatin1String(f.name);
        return k;
    }();
    // A misspelt optional field is refused instead of being dropped while the message goes out
    // without it.
    for (auto it = object.begin(); it != object.end(); ++it)
        if (!known.contains(it.key()))
            return fieldProblem(at(pointer, it.key()),
                                QStringLiteral("unknown field \"%1\"; the fields are: %2")
                                    .arg(it.key(), known.join(QStringLiteral(", "))));

    // to: one number, or a list of 1 to 100.
    const QJsonValue to = object.value(QStringLiteral("to"));
    if (to.isString()) {
        out->to << to.toString();
    } else if (to.isArray()) {
        const QJsonArray list = to.toArray();
        if (list.isEmpty())
            return fieldProblem(at(pointer, QStringLiteral("to")), QStringLiteral("to lists no recipient"));
        if (list.size() > MaxRecipients)
            return fieldProblem(at(pointer, QStringLiteral("to")),
                                QStringLiteral("to lists %1 recipients; at most %2 per message: split the list or "
                                               "use /v1/messages/batch")
                                    .arg(list.size())
                                    .arg(MaxRecipients));
        for (int i = 0; i < list.size(); ++i) {
            if (!list.at(i).isString())
                return fieldProblem(at(pointer, QStringLiteral("to/%1").arg(i)),
                                    QStringLiteral("a recipient is a string of digits, e.g. \"13800138000\""));
            out->to << list.at(i).toString();
        }
    } else if (to.isUndefined()) {
        return fieldProblem(at(pointer, QStringLiteral("to")), QStringLiteral("to is required"));
    } else {
        return fieldProblem(at(pointer, QStringLiteral("to")),
                            QStringLiteral("to is a string or an array of strings"));
    }
    // Both forms of to are checked here. The pointer names the entry for a list ("/to/2") and the
    // field itself for a string, and the quoted number is cut to 40 characters to keep the answer
    // short.
    for (int i = 0; i < out->to.size(); ++i)
        if (!isHandsetNumber(out->to.at(i)))
            return fieldProblem(to.isArray() ? at(pointer, QStringLiteral("to/%1").arg(i)) : at(pointer, QStringLiteral("to")),
                                QStringLiteral("\"%1\" is not a handset number (digits, an optional leading +, "
                                               "3 to 21 characters)")
                                    .arg(out->to.at(i).left(40)));

    const QJsonValue text = object.value(QStringLiteral("text"));
    if (text.isUndefined())
        return fieldProblem(at(pointer, QStringLiteral("text")), QStringLiteral("text is required"));
    if (!text.isString())
        return fieldProblem(at(pointer, QStringLiteral("text")), QStringLiteral("text is a string"));
    if (const auto why = textParts(text.toString(), &out->parts))
        return fieldProblem(at(pointer, QStringLiteral("text")), *why);

    const QJsonValue report = object.value(QStringLiteral("report"));
    // Sending false writes 0, while leaving report out writes nothing to the column.
    if (!report.isUndefined()) {
        if (!report.isBool())
            return fieldProblem(at(pointer, QStringLiteral("report")), QStringLiteral("report is true or false"));
        out->columns.append({QStringLiteral("Registered_Delivery"), report.toBool() ? 1 : 0});
    }

    for (const TextField &f : kTextFields) {
        const QString name = QLatin1String(f.name);
        const QJsonValue v = object.value(name);
        if (v.isUndefined())
            continue;
        if (!v.isString())
            return fieldProblem(at(pointer, name), QStringLiteral("%1 is a string").arg(name));
        const QString s = v.toString();
        const bool ok = f.kind == TextField::Digits ? allDigits(s) : printableAscii(s);
        // With an exact length of 2, the fee_type "05" passes and "5" does not; the other fields
        // may be shorter than their limit.
        if (!ok || s.size() > f.maxLength || (f.exactLength && s.size() != f.exactLength))
            return fieldProblem(
                at(pointer, name),
                QStringLiteral("%1 is %2 of %3 %4 characters")
                    .arg(name,
                         f.kind == TextField::Digits ? QStringLiteral("digits") : QStringLiteral("printable ASCII"),
                         f.exactLength ? QStringLiteral("exactly") : QStringLiteral("at most"))
                    .arg(f.exactLength ? f.exactLength : f.maxLength));
        out->columns.append({QLatin1String(f.column), s});
    }
    for (const IntField &f : kIntFields) {
        const QString name = QLatin1String(f.name);
        const QJsonValue v = object.value(name);
        if (v.isUndefined())
            continue;
        const double d = v.toDouble(-1);
        // JSON numbers arrive as doubles, so a whole number is one that survives the trip through
        // an integer: 3.0 passes, 3.5 becomes 3 and is refused.
        if (!v.isDouble() || d != double(qint64(d)) || d < f.min || d > f.max)
            return fieldProblem(at(pointer, name),
                                QStringLiteral("%1 is a whole number from %2 to %3").arg(name).arg(f.min).arg(f.max));
        out->columns.append({QLatin1String(f.column), qint64(d)});
    }

    const QJsonValue reference = object.value(QStringLiteral("reference"));
    // The hash is made only for a message with a reference, and covers this message's object, not
    // the whole batch. It is what lets a repeat of the same message be told from a reference
    // reused with other content.
    if (!reference.isUndefined()) {
        if (!reference.isString() || reference.toString().isEmpty() || reference.toString().size() > 128)
            return fieldProblem(at(pointer, QStringLiteral("reference")),
                                QStringLiteral("reference is a string of 1 to 128 characters"));
        out->reference = reference.toString();
        // The same body again: keys sorted, blanks dropped.
        out->bodyHash = QCryptographicHash::hash(QJsonDocument(object).toJson(QJsonDocument::Compact),
                                                 QCryptographicHash::Sha256)
                            .toHex();
    }
    return std::nullopt;
}

// Text that is not JSON is a 400 with the byte offset; faults of shape or content go through
// fieldProblem(). A batch is taken whole or not at all: the first bad message ends the parse, and
// whatever out holds by then must be ignored.
std::optional<Problem> parseBody(const QByteArray &body, bool batch, QList<store::ApiMessage> *out)
{
    out->clear();
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        return Problem{400, QStringLiteral("malformed-json"),
                       QStringLiteral("the body is not JSON: %1 at byte %2").arg(error.errorString()).arg(error.offset),
                       QString(), {}};
    if (!doc.isObject())
        return fieldProblem(QStringLiteral(""), QStringLiteral("the body is a JSON object"));
    const QJsonObject root = doc.object();
    if (!batch) {
        store::ApiMessage m;
        if (auto p = parseMessage(root, QString(), &m))
            return p;
        out->append(m);
        return std::nullopt;
    }
    // A single message sent to the batch route stops here, with an error that shows the expected
    // shape.
    for (auto it = root.begin(); it != root.end(); ++it)
        if (it.key() != QLatin1String("messages"))
            return fieldProblem(u'/' + it.key(), QStringLiteral("unknown field \"%1\"; a batch is {\"messages\": [...]}")
                                                     .arg(it.key()));
    const QJsonValue messages = root.value(QStringLiteral("messages"));
    if (!messages.isArray())
        return fieldProblem(QStringLiteral("/messages"), QStringLiteral("messages is an array of messages"));
    const QJsonArray list = messages.toArray();
    if (list.isEmpty() || list.size() > MaxBatchMessages)
        return fieldProblem(QStringLiteral("/messages"),
                            QStringLiteral("a batch holds 1 to %1 messages, not %2").arg(MaxBatchMessages).arg(list.size()));
    // Catches a reference repeated within this body; one used by an earlier request can only be
    // found by the store. Messages without a reference are left out, so many of them may stand in
    // one batch.
    QSet<QString> references;
    for (int i = 0; i < list.size(); ++i) {
        const QString pointer = QStringLiteral("/messages/%1").arg(i);
        if (!list.at(i).isObject())
            return fieldProblem(pointer, QStringLiteral("a message is a JSON object"));
        store::ApiMessage m;
        if (auto p = parseMessage(list.at(i).toObject(), pointer, &m))
            return p;
        if (!m.reference.isEmpty()) {
            if (references.contains(m.reference))
                return fieldProblem(pointer + QStringLiteral("/reference"),
                                    QStringLiteral("reference \"%1\" appears twice in the batch").arg(m.reference));
            references.insert(m.reference);
        }
        out->append(m);
    }
    return std::nullopt;
}

} // namespace api
