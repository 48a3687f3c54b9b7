// "key=value;key=value" strings as ODBC and ADO write them: ODBC braces a
// value that holds ';' ({...}, "}}" for a '}'), ADO quotes it ("..." or '...',
// the quote doubled inside). Keys keep their spelling; compare them without case.
#pragma once

#include <QList>
#include <QString>

namespace store {

struct KeyValue {
    QString key;
    QString value; // braces or quotes removed
};

// False when a non-blank segment has no '=' or a brace/quote is never closed.
bool parseKeyValueString(const QString &text, QList<KeyValue> *pairs);

// Appends "key=value;" in ODBC syntax, bracing the value when it needs it
// (the driver name is always braced, as ODBC strings usually write it).
void appendOdbcPair(QString &out, const QString &key, const QString &value);

} // namespace store

namespace store {

// libpq's keyword form "host=db dbname='my db'": blanks separate the pairs
// and may surround '='; a value is single-quoted when it holds blanks, and a
// backslash takes the next character as it is. False when a pair has no '='
// or a quote is never closed.
bool parseLibpqKeywords(const QString &text, QList<KeyValue> *pairs);

// Appends "key=value" in libpq's keyword form (blank-separated), quoting the
// value when it needs it.
void appendLibpqPair(QString &out, const QString &key, const QString &value);

} // namespace store
