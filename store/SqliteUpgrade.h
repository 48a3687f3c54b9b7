// Bringing the procedure bodies of an existing SQLite store up to date.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace store {

// The procedures every SQLite store carries, in the order they are created.
const QStringList &sqliteProcedureNames();

// True when `body` is, byte for byte, a body of `name` that an earlier
// version of the program stored (and so one no operator has edited).
bool isShippedSqliteBody(const QString &name, const QString &body);

// The activity-log line for a procedure whose body the operator edited and
// the upgrade therefore left alone.
QString keptProcedureNotice(const QString &name);

} // namespace store
