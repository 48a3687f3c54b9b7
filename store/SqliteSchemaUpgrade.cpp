// A SQLite store made by an earlier version of the program gets, when the
// program opens it, what the current procedures rely on: the column that
// counts refusals for flow control, the columns that say which instance sent
// a row, the columns of CMPP 3.0's terminal types and LinkID, and the two
// partial indexes through which
// the fetch reads queued and sent rows (the full index they replace cost a
// write on every row and let the fetch walk every finished row).
#include "store/ConnectionImpl.h"

namespace store {

using namespace detail;

namespace {

struct AddedColumn {
    const char *table;
    const char *column;
    const char *definition;
    bool finishesKnownRows; // adding it marks the rows of known fate finished, once
};

const AddedColumn kAddedColumns[] = {
    {"CMPP2_Submit", "MT_FlowRefusals", "INTEGER NOT NULL DEFAULT 0", true},
    {"CMPP2_SendQueue", "MT_InstanceID", "TEXT", false},
    {"CMPP2_Submit", "MT_InstanceID", "TEXT", false},
    {"CMPP2_Submit_Error", "MT_InstanceID", "TEXT", false},
    // What CMPP 3.0 adds; 2.0 leaves them at their defaults.
    {"CMPP2_SendQueue", "Fee_terminal_type", "INTEGER NOT NULL DEFAULT 0", false},
    {"CMPP2_SendQueue", "Dest_terminal_type", "INTEGER NOT NULL DEFAULT 0", false},
    {"CMPP2_SendQueue", "LinkID", "TEXT NOT NULL DEFAULT ''", false},
    {"CMPP2_Submit", "Fee_terminal_type", "INTEGER", false},
    {"CMPP2_Submit", "Dest_terminal_type", "INTEGER", false},
    {"CMPP2_Submit", "LinkID", "TEXT", false},
    {"CMPP2_Submit_Error", "Fee_terminal_type", "INTEGER", false},
    {"CMPP2_Submit_Error", "Dest_terminal_type", "INTEGER", false},
    {"CMPP2_Submit_Error", "LinkID", "TEXT", false},
    {"CMPP2_Deliver", "Src_terminal_type", "INTEGER", false},
    {"CMPP2_Deliver", "LinkID", "TEXT", false},
    {"CMPP2_Report", "Src_terminal_type", "INTEGER", false},
    {"CMPP2_Report", "LinkID", "TEXT", false},
};

// Idempotent, in this order.
const char *const kIndexStatements[] = {
    "CREATE INDEX IF NOT EXISTS CMPP2_SendQueue_Queued ON CMPP2_SendQueue (MT_BaseFetchFlag, ID) "
    "WHERE MT_Status = 0",
    "CREATE INDEX IF NOT EXISTS CMPP2_SendQueue_Sent ON CMPP2_SendQueue (MT_BaseFetchFlag, MT_Date) "
    "WHERE MT_Status = 1",
    "DROP INDEX IF EXISTS CMPP2_SendQueue_Fetch",
    // The slice and mark tables of CMPP2_PURGE (retention).
    "CREATE TABLE IF NOT EXISTS CMPP2_PurgeSlice (InstanceID TEXT NOT NULL DEFAULT '', "
    "TableName TEXT NOT NULL, KeyID INTEGER NOT NULL, Done INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY (InstanceID, TableName, KeyID))",
    "CREATE TABLE IF NOT EXISTS CMPP2_PurgeMark (InstanceID TEXT NOT NULL DEFAULT '', TableName TEXT NOT NULL, "
    "LastKey INTEGER, Done INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (InstanceID, TableName))",
    // The HTTP API's references and the webhooks' cursor and events.
    "CREATE TABLE IF NOT EXISTS CMPP2_Api_Request (Token_Name TEXT NOT NULL, Reference TEXT NOT NULL, "
    "Body_Hash TEXT NOT NULL, Ids TEXT NOT NULL, Created INTEGER NOT NULL, PRIMARY KEY (Token_Name, Reference))",
    "CREATE TABLE IF NOT EXISTS CMPP2_Webhook_Cursor (Name TEXT PRIMARY KEY, Last_Id INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS CMPP2_Webhook_Event (Event_Id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "Type TEXT NOT NULL, Source_Id INTEGER NOT NULL, Payload TEXT NOT NULL, State INTEGER NOT NULL DEFAULT 0, "
    "Tries INTEGER NOT NULL DEFAULT 0, Next_Try INTEGER NOT NULL, Created INTEGER NOT NULL, Last_Error TEXT, "
    "UNIQUE (Type, Source_Id))",
    "CREATE INDEX IF NOT EXISTS CMPP2_Webhook_Event_Due ON CMPP2_Webhook_Event (State, Type, Next_Try)",
};

} // namespace

bool Connection::Impl::upgradeSqliteTables(QString *error)
{
    QSqlQuery tables = newQuery();
    if (!tables.exec(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND "
                                    "name IN ('CMPP2_SendQueue', 'CMPP2_Submit')"))
        || !tables.next())
        return fail(error, sqlError(tables.lastError()));
    const bool ours = tables.value(0).toInt() == 2;
    tables.finish();
    if (!ours)
        return true; // not a message store of this program's making: left as it is

    bool finishKnown = false;
    for (const AddedColumn &added : kAddedColumns) {
        QSqlQuery info = newQuery();
        if (!info.exec(QStringLiteral("PRAGMA table_info(%1)").arg(QLatin1String(added.table))))
            return fail(error, sqlError(info.lastError()));
        bool present = false;
        while (info.next())
            present = present
                      || info.value(1).toString().compare(QLatin1String(added.column), Qt::CaseInsensitive) == 0;
        info.finish();
        if (present)
            continue;
        if (!exec(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3")
                      .arg(QLatin1String(added.table), QLatin1String(added.column), QLatin1String(added.definition)),
                  error))
            return false;
        finishKnown = finishKnown || added.finishesKnownRows;
    }
    // Earlier versions left every sent row in state 1 for ever. Those whose
    // fate is known become finished here, once, rather than one expiry call
    // at a time walking all of them.
    if (finishKnown
        && !exec(QStringLiteral("UPDATE CMPP2_SendQueue SET MT_Status = 2 WHERE MT_Status = 1 AND ID IN "
                                "(SELECT s.ID FROM CMPP2_Submit s WHERE s.Msg_Id IS NOT NULL OR EXISTS "
                                "(SELECT 1 FROM CMPP2_Submit_Error e WHERE e.MT_SequenceID = s.MT_SequenceID "
                                "AND e.MT_Date = s.MT_Date))"),
                 error))
        return false;
    for (const char *statement : kIndexStatements)
        if (!exec(QLatin1String(statement), error))
            return false;
    return true;
}

} // namespace store
