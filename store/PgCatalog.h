// The parameters of a PostgreSQL function (or procedure), read from
// pg_proc over a libpq connection: what the ODBC catalog tells the ODBC
// path, plus the statement that calls it.
#pragma once

#include <QList>
#include <QString>

#include "store/OdbcCatalog.h"

class QSqlDatabase;

namespace store {

struct PgRoutine {
    QList<OdbcParameter> params; // the inputs in call order, typed as ODBC would report them
    QString callSql;             // "SELECT * FROM schema.name(?::bigint, ...)" or a CALL
    bool returnsRows = false;    // false: a function returning void, its one row is not a result
};

// The routine `procedure` names in the connection's search path (a ";1"
// group number ignored, the name matched without regard to case). *found is
// false when there is none; false with *error when the catalog cannot be read.
bool pgRoutine(const QSqlDatabase &db, const QString &procedure, PgRoutine *routine, bool *found,
               QString *error);

} // namespace store
