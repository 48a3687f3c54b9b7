#include "store/PgCatalog.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

#include <sql.h>
#include <sqlext.h>

namespace store {
namespace {

// The type a bound value is converted to, as ODBC names PostgreSQL's types.
short odbcTypeOf(quint32 typeOid)
{
    switch (typeOid) {
    case 20: return SQL_BIGINT;   // int8
    case 23: return SQL_INTEGER;  // int4
    case 21: return SQL_SMALLINT; // int2
    case 25: case 1042: case 1043: return SQL_WVARCHAR; // text, char(n), varchar(n)
    default: return 0;            // bound as it comes
    }
}

} // namespace

bool pgRoutine(const QSqlDatabase &db, const QString &procedure, PgRoutine *routine, bool *found,
               QString *error)
{
    *routine = PgRoutine();
    *found = false;
    const qsizetype semi = procedure.indexOf(QLatin1Char(';'));
    const QString name = (semi < 0 ? procedure : procedure.left(semi)).trimmed();

    // One row per argument (one row with a NULL argument for none), of every
    // routine of that name in the search path: the first schema in the path
    // wins, and of overloads there the one with the most arguments.
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!q.prepare(QStringLiteral(
            "SELECT p.oid, quote_ident(n.nspname) || '.' || quote_ident(p.proname), p.prokind, "
            "       p.prorettype = 'void'::regtype, a.ord, coalesce(p.proargnames[a.ord], ''), "
            "       coalesce(p.proargmodes[a.ord]::text, 'i'), a.typ, format_type(a.typ, NULL) "
            "FROM pg_catalog.pg_proc p "
            "JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace "
            "LEFT JOIN LATERAL unnest(coalesce(p.proallargtypes, p.proargtypes::oid[])) "
            "     WITH ORDINALITY AS a(typ, ord) ON true "
            "WHERE lower(p.proname) = lower(?) AND p.prokind IN ('f', 'p') "
            "  AND n.nspname = ANY (current_schemas(false)) "
            "ORDER BY array_position(current_schemas(false), n.nspname), p.pronargs DESC, p.oid, a.ord"))) {
        *error = q.lastError().text();
        return false;
    }
    q.bindValue(0, name);
    if (!q.exec()) {
        *error = q.lastError().text();
        return false;
    }
    qint64 chosen = -1;
    QString qualified;
    bool isProcedure = false, returnsVoid = false;
    QStringList args;
    while (q.next()) {
        const qint64 oid = q.value(0).toLongLong();
        if (chosen < 0) {
            chosen = oid;
            qualified = q.value(1).toString();
            isProcedure = q.value(2).toString() == QLatin1String("p");
            returnsVoid = q.value(3).toBool();
        } else if (oid != chosen) {
            continue;
        }
        if (q.value(4).isNull())
            continue; // no arguments
        const QString mode = q.value(6).toString();
        if (mode == QLatin1String("o") || mode == QLatin1String("t"))
            continue; // a result column, not a parameter
        OdbcParameter p;
        p.name = q.value(5).toString();
        p.direction = mode == QLatin1String("b") ? SQL_PARAM_INPUT_OUTPUT : SQL_PARAM_INPUT;
        p.dataType = odbcTypeOf(q.value(7).toUInt());
        routine->params.append(p);
        // The declared type spelt out: an overload can never be picked by mistake.
        args.append(QStringLiteral("?::") + q.value(8).toString());
    }
    if (chosen < 0)
        return true;
    *found = true;
    const QString call = QStringLiteral("%1(%2)").arg(qualified, args.join(QStringLiteral(", ")));
    if (isProcedure) {
        routine->callSql = QStringLiteral("CALL ") + call;
        routine->returnsRows = true; // its INOUT values come back as one row
    } else if (returnsVoid) {
        routine->callSql = QStringLiteral("SELECT ") + call;
    } else {
        routine->callSql = QStringLiteral("SELECT * FROM ") + call;
        routine->returnsRows = true;
    }
    return true;
}

} // namespace store
