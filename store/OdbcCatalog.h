// The parameters a server procedure declares, from the ODBC catalog
// (SQLProcedureColumns on the connection's own handle): what ADO's
// "refresh the parameter list" does.
#pragma once

#include <QList>
#include <QString>

class QSqlDatabase;

namespace store {

struct OdbcParameter {
    QString name;        // as the server spells it ("@Msg_ID" on SQL Server, "msg_id" on PostgreSQL)
    short direction = 0; // SQL_PARAM_INPUT, SQL_PARAM_INPUT_OUTPUT or SQL_PARAM_OUTPUT
    short dataType = 0;  // SQL_BIGINT, SQL_WVARCHAR, ...
};

// The bindable parameters of `procedure` in call order; return values and
// result-set columns are left out. An unknown procedure gives an empty list.
// A ";1" group number is ignored; names are matched without regard to case.
bool odbcProcedureParameters(const QSqlDatabase &db, const QString &procedure,
                             QList<OdbcParameter> *params, QString *error);

// Whether the server has a procedure (or, on PostgreSQL, a function) of this
// name, from SQLProcedures. False, with *error, when the catalog cannot be read.
bool odbcProcedureExists(const QSqlDatabase &db, const QString &procedure, bool *exists, QString *error);

} // namespace store
