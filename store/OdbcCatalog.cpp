/*
 * Asks the ODBC catalog whether a procedure exists and which parameters it takes, using the raw
 * connection handle that the Qt driver holds. Both public functions strip the group number from
 * the name, then search with the name as given, in lower case and in upper case, stopping at the
 * first spelling that matches. Each search has a statement handle of its own, freed before the
 * search returns. A false return means the catalog call failed; a procedure that is not found is a
 * normal result with true.
 */
#include "store/OdbcCatalog.h"

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QVariant>
#include <algorithm>

#include <sql.h>
#include <sqlext.h>

namespace store {
namespace {

// The length is in bytes, as ODBC reports it, so 10 bytes make 5 UTF-16 units. NULL, empty and
// other negative lengths all give a null string.
QString fromSqlWChar(const SQLWCHAR *s, SQLLEN bytes)
{
    static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "unixODBC's SQLWCHAR is UTF-16");
    if (bytes == SQL_NULL_DATA || bytes <= 0)
        return QString();
    return QString::fromUtf16(reinterpret_cast<const char16_t *>(s), bytes / qsizetype(sizeof(SQLWCHAR)));
}

QString columnText(SQLHSTMT st, SQLUSMALLINT col)
{
    SQLWCHAR buf[256];
    SQLLEN len = 0;
    if (!SQL_SUCCEEDED(SQLGetData(st, col, SQL_C_WCHAR, buf, sizeof buf, &len)))
        return QString();
    // For a value too long for the buffer, ODBC reports the full length, not what it stored. The
    // length is cut to the 255 units that fit before the terminator, so nothing is read past buf.
    if (len > SQLLEN(sizeof buf - sizeof(SQLWCHAR)))
        len = sizeof buf - sizeof(SQLWCHAR);
    return fromSqlWChar(buf, len);
}

// A small integer column; NULL or a failed read gives 0.
template <typename T, SQLSMALLINT CType>
T columnNumber(SQLHSTMT st, SQLUSMALLINT col)
{
    T v = 0;
    SQLLEN ind = 0;
    if (!SQL_SUCCEEDED(SQLGetData(st, col, CType, &v, 0, &ind)) || ind == SQL_NULL_DATA)
        return 0;
    return v;
}

short columnShort(SQLHSTMT st, SQLUSMALLINT col) { return columnNumber<SQLSMALLINT, SQL_C_SSHORT>(st, col); }

int columnInt(SQLHSTMT st, SQLUSMALLINT col) { return columnNumber<SQLINTEGER, SQL_C_SLONG>(st, col); }

// Reads only the first diagnostic record of the handle. Call it before the handle is freed, as the
// record goes with it.
QString diagnostics(SQLSMALLINT type, SQLHANDLE h)
{
    SQLWCHAR state[6];
    SQLWCHAR text[1024];
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    if (SQL_SUCCEEDED(SQLGetDiagRecW(type, h, 1, state, &native, text, 1024, &len)))
        return QString::fromUtf16(reinterpret_cast<const char16_t *>(text), len);
    return QStringLiteral("unknown ODBC error");
}

// Drops a group number, so "Send;1" becomes "Send". It is applied to the wanted name and to the
// names the server returns, so that the two compare equal either way.
QString baseName(const QString &procedure)
{
    const qsizetype semi = procedure.indexOf(QLatin1Char(';'));
    return (semi < 0 ? procedure : procedure.left(semi)).trimmed();
}

struct Row {
    QString catalog, schema;
    OdbcParameter param;
    int ordinal = 0;
};

// Runs one catalog search and appends the rows whose procedure name equals `wanted`. `pattern` is
// only the spelling sent to the server. Finding nothing still returns true and leaves `rows` as it
// was.
bool fetchColumns(SQLHDBC dbc, const QString &pattern, const QString &wanted, QList<Row> *rows,
                  QString *error)
{
    SQLHSTMT st = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st))) {
        *error = diagnostics(SQL_HANDLE_DBC, dbc);
        return false;
    }
    // A copy that can be written to, because the ODBC call takes a non-const pointer. The null
    // catalog, schema and column arguments leave the search unrestricted in those.
    std::u16string name = pattern.toStdU16String();
    const SQLRETURN r = SQLProcedureColumnsW(st, nullptr, 0, nullptr, 0,
                                             reinterpret_cast<SQLWCHAR *>(name.data()), SQL_NTS,
                                             nullptr, 0);
    if (!SQL_SUCCEEDED(r)) {
        *error = diagnostics(SQL_HANDLE_STMT, st);
        // Freed only after its diagnostics have been read.
        SQLFreeHandle(SQL_HANDLE_STMT, st);
        return false;
    }
    while (SQL_SUCCEEDED(SQLFetch(st))) {
        Row row;
        // Columns are read in ascending order, since some drivers do not let SQLGetData go back to
        // an earlier one. The numbers are those of the SQLProcedureColumns result set, where 5 is
        // the column type and 18 the ordinal position.
        row.catalog = columnText(st, 1);
        row.schema = columnText(st, 2);
        const QString proc = baseName(columnText(st, 3));
        row.param.name = columnText(st, 4);
        row.param.direction = columnShort(st, 5);
        row.param.dataType = columnShort(st, 6);
        row.ordinal = columnInt(st, 18);
        // The name is a search pattern ('_' matches any character): keep exact matches.
        if (proc.compare(wanted, Qt::CaseInsensitive) == 0)
            rows->append(row);
    }
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    return true;
}

// The QVariant holds the handle itself, so its data pointer is read as a pointer to an SQLHDBC.
// The connection stays the driver's: callers allocate statements on it but must not free it. Each
// null return comes with *error set.
SQLHDBC connectionHandle(const QSqlDatabase &db, QString *error)
{
    const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
    if (!handle.isValid() || !handle.data()) {
        *error = QStringLiteral("no ODBC handle");
        return nullptr;
    }
    SQLHDBC dbc = *static_cast<SQLHDBC const *>(handle.constData());
    if (!dbc)
        *error = QStringLiteral("the ODBC connection is not open");
    return dbc;
}

} // namespace

bool odbcProcedureExists(const QSqlDatabase &db, const QString &procedure, bool *exists, QString *error)
{
    *exists = false;
    SQLHDBC dbc = connectionHandle(db, error);
    if (!dbc)
        return false;
    const QString wanted = baseName(procedure);
    // A server that stores names folded may miss the caller's spelling: "Send_Msg" is tried as
    // written, then as "send_msg", then as "SEND_MSG".
    for (const QString &pattern : {wanted, wanted.toLower(), wanted.toUpper()}) {
        SQLHSTMT st = SQL_NULL_HSTMT;
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st))) {
            *error = diagnostics(SQL_HANDLE_DBC, dbc);
            return false;
        }
        std::u16string name = pattern.toStdU16String();
        if (!SQL_SUCCEEDED(SQLProceduresW(st, nullptr, 0, nullptr, 0, reinterpret_cast<SQLWCHAR *>(name.data()),
                                          SQL_NTS))) {
            *error = diagnostics(SQL_HANDLE_STMT, st);
            SQLFreeHandle(SQL_HANDLE_STMT, st);
            return false;
        }
        // The name is a search pattern ('_' matches any character): keep exact matches.
        while (!*exists && SQL_SUCCEEDED(SQLFetch(st)))
            *exists = baseName(columnText(st, 3)).compare(wanted, Qt::CaseInsensitive) == 0;
        SQLFreeHandle(SQL_HANDLE_STMT, st);
        if (*exists)
            break;
    }
    return true;
}

// Clears `params` first, so a failed call leaves the list empty, just as an unknown procedure
// does; only the return value tells them apart.
bool odbcProcedureParameters(const QSqlDatabase &db, const QString &procedure,
                             QList<OdbcParameter> *params, QString *error)
{
    params->clear();
    SQLHDBC dbc = connectionHandle(db, error);
    if (!dbc)
        return false;

    const QString wanted = baseName(procedure);
    QList<Row> rows;
    // Catalog searches are case-sensitive on some servers; PostgreSQL folds
    // unquoted names to lower case, others keep them as created.
    for (const QString &pattern : {wanted, wanted.toLower(), wanted.toUpper()}) {
        if (!fetchColumns(dbc, pattern, wanted, &rows, error))
            return false;
        if (!rows.isEmpty())
            break;
    }
    if (rows.isEmpty())
        return true;

    // One procedure: the rows of the first catalog and schema seen.
    const QString catalog = rows.first().catalog, schema = rows.first().schema;
    // Procedures of the same name in another schema also match the search; without this filter
    // their parameters would be mixed into one list.
    QList<Row> mine;
    for (const Row &row : rows)
        if (row.catalog == catalog && row.schema == schema)
            mine.append(row);
    // Sorted by position, as callers rely on call order. The sort is stable, so rows with equal
    // ordinals, such as 0 where the column could not be read, keep the order the server sent.
    std::stable_sort(mine.begin(), mine.end(),
                     [](const Row &a, const Row &b) { return a.ordinal < b.ordinal; });
    for (const Row &row : mine) {
        const short dir = row.param.direction;
        if (dir == SQL_PARAM_INPUT || dir == SQL_PARAM_INPUT_OUTPUT || dir == SQL_PARAM_OUTPUT)
            params->append(row.param);
    }
    return true;
}

} // namespace store
