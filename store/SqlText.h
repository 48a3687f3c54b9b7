// SQL text as the store keeps it: scripts of several statements, and SQLite
// procedure bodies whose parameters are written :name.
#pragma once

#include <QString>
#include <QStringList>

namespace store {

// Statements of a script, split at ';' outside quotes ('', "", [], ``),
// PostgreSQL dollar quotes ($$...$$, $tag$...$tag$) and comments. Blank
// statements and ones of comments only are dropped; no ';' is kept.
QStringList splitSqlStatements(const QString &script);

// One statement with each :name outside quotes and comments replaced by '?'.
// `params` holds the names, lower-cased, once per '?' in order.
struct PositionalStatement {
    QString sql;
    QStringList params;
};
PositionalStatement toPositional(const QString &statement);

// True when the statement, past leading blanks and comments, is a SELECT.
bool isSelectStatement(const QString &statement);

// A parameter name as callers and catalogs spell it, for comparison:
// lower case, without a leading '@' or ':'.
QString normalizeParameterName(const QString &name);

} // namespace store
