/*
 * Writes send requests into the queue tables as rows, reads back how far a message has got, and
 * pages through received messages, on SQLite, PostgreSQL or SQL Server. queueRequests opens one
 * transaction, passes each request to a QueueWriter and commits, so the rows and the references
 * that recognise a repeated request stand or fall together. SQL runs through Statement, directly
 * or by way of runSql, and dialectOf picks the wording where the databases differ. Failures come
 * back as false plus a text in *error, or as Failed outcomes from queueRequests. Where the tables
 * of kApiTables may be absent, ensureApiTables has to run before a request with references is
 * queued.
 */
#include "store/ApiStore.h"

#include <algorithm>

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlDriver>
#include <QSqlRecord>
#include <sql.h>
#include <sqlext.h>

namespace store {

namespace {

// Looks the Qt connection up by name. The false keeps the lookup from opening a closed connection,
// so a statement on one fails with an error instead of reconnecting unnoticed.
QSqlDatabase sqlOf(Connection &db)
{
    return QSqlDatabase::database(db.name(), false);
}

// Falls back to a fixed text, so a failure never reaches the caller with an empty message.
QString errorText(const QSqlError &e)
{
    QString text = e.text().trimmed();
    return text.isEmpty() ? QStringLiteral("database error") : text;
}

// A statement prepared once per use of a function, bound in order.
class Statement {
public:
    // Nothing is prepared here, so a mistake in the SQL shows up at the first run() and not at
    // construction.
    Statement(Connection &db, const QString &sql) : m_query(sqlOf(db)), m_sql(sql)
    {
        // Has to be set before the statement runs. Rows can then be read once, front to back with
        // next(), and the driver need not keep them.
        m_query.setForwardOnly(true);
    }
    // Binds by position: values must follow the order of the question marks. After a success the
    // result stays open, and the caller reads it through query() and calls finish() before running
    // the statement again.
    bool run(const QVariantList &values, QString *error)
    {
        if (!m_prepared) {
            if (!m_query.prepare(m_sql)) {
                *error = errorText(m_query.lastError());
                return false;
            }
            // Set only after a successful prepare, so a run() after a failed one tries to prepare
            // again.
            m_prepared = true;
        }
        for (int i = 0; i < values.size(); ++i)
            m_query.bindValue(i, values.at(i));
        if (!m_query.exec()) {
            *error = errorText(m_query.lastError());
            // Resets the statement after a failed execution, so that it holds no half-open result.
            m_query.finish();
            return false;
        }
        return true;
    }
    QSqlQuery &query() { return m_query; }

private:
    QSqlQuery m_query;
    QString m_sql;
    bool m_prepared = false;
};

// Ignores case because PostgreSQL folds unquoted names to lower case: CMPP2_Api_Request is listed
// there as cmpp2_api_request and would otherwise look absent.
bool tableExists(Connection &db, const QString &table)
{
    for (const QString &name : sqlOf(db).tables(QSql::Tables))
        if (name.compare(table, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// One table's CREATE statement in each dialect. Each is worded to do nothing if the table exists,
// and a column changed in one has to be changed in the other two.
struct TableDdl {
    const char *table;
    const char *sqlite;
    const char *server;    // PostgreSQL
    const char *sqlServer; // as sql/mssql/schema.sql
};

// The same tables sql/*/schema.sql declare, for a store made before them.
const TableDdl kApiTables[] = {
    {"CMPP2_Api_Request",
     "CREATE TABLE IF NOT EXISTS CMPP2_Api_Request (Token_Name TEXT NOT NULL, Reference TEXT NOT NULL, "
     "Body_Hash TEXT NOT NULL, Ids TEXT NOT NULL, Created INTEGER NOT NULL, PRIMARY KEY (Token_Name, Reference))",
     "CREATE TABLE IF NOT EXISTS CMPP2_Api_Request (Token_Name text NOT NULL, Reference text NOT NULL, "
     "Body_Hash text NOT NULL, Ids text NOT NULL, Created bigint NOT NULL, PRIMARY KEY (Token_Name, Reference))",
     "IF OBJECT_ID(N'dbo.CMPP2_Api_Request', N'U') IS NULL "
     "CREATE TABLE dbo.CMPP2_Api_Request (Token_Name nvarchar(200) NOT NULL, Reference nvarchar(128) NOT NULL, "
     "Body_Hash varchar(64) NOT NULL, Ids nvarchar(max) NOT NULL, Created bigint NOT NULL, "
     "PRIMARY KEY (Token_Name, Reference))"},
    {"CMPP2_Webhook_Cursor",
     "CREATE TABLE IF NOT EXISTS CMPP2_Webhook_Cursor (Name TEXT PRIMARY KEY, Last_Id INTEGER NOT NULL)",
     "CREATE TABLE IF NOT EXISTS CMPP2_Webhook_Cursor (Name text PRIMARY KEY, Last_Id bigint NOT NULL)",
     "IF OBJECT_ID(N'dbo.CMPP2_Webhook_Cursor', N'U') IS NULL "
     "CREATE TABLE dbo.CMPP2_Webhook_Cursor (Name varchar(20) PRIMARY KEY, Last_Id bigint NOT NULL)"},
    {"CMPP2_Webhook_Event",
     "CREATE TABLE IF NOT EXISTS CMPP2_Webhook_Event (Event_Id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "Type TEXT NOT NULL, Source_Id INTEGER NOT NULL, Payload TEXT NOT NULL, State INTEGER NOT NULL DEFAULT 0, "
     "Tries INTEGER NOT NULL DEFAULT 0, Next_Try INTEGER NOT NULL, Created INTEGER NOT NULL, Last_Error TEXT, "
     "UNIQUE (Type, Source_Id))",
     "CREATE TABLE IF NOT EXISTS CMPP2_Webhook_Event (Event_Id bigserial PRIMARY KEY, "
     "Type text NOT NULL, Source_Id bigint NOT NULL, Payload text NOT NULL, State bigint NOT NULL DEFAULT 0, "
     "Tries bigint NOT NULL DEFAULT 0, Next_Try bigint NOT NULL, Created bigint NOT NULL, Last_Error text, "
     "UNIQUE (Type, Source_Id))",
     "IF OBJECT_ID(N'dbo.CMPP2_Webhook_Event', N'U') IS NULL "
     "CREATE TABLE dbo.CMPP2_Webhook_Event (Event_Id bigint IDENTITY(1,1) PRIMARY KEY, "
     "Type varchar(10) NOT NULL, Source_Id bigint NOT NULL, Payload nvarchar(max) NOT NULL, "
     "State int NOT NULL DEFAULT 0, Tries int NOT NULL DEFAULT 0, Next_Try bigint NOT NULL, "
     "Created bigint NOT NULL, Last_Error nvarchar(500), "
     "CONSTRAINT CMPP2_Webhook_Event_Source UNIQUE (Type, Source_Id))"},
};

const char kEventIndex[] =
    "CREATE INDEX IF NOT EXISTS CMPP2_Webhook_Event_Due ON CMPP2_Webhook_Event (State, Type, Next_Try)";
// SQL Server has no IF NOT EXISTS for CREATE INDEX, so the catalogue is asked first.
const char kEventIndexSqlServer[] =
    "IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'CMPP2_Webhook_Event_Due' "
    "AND object_id = OBJECT_ID(N'dbo.CMPP2_Webhook_Event')) "
    "CREATE INDEX CMPP2_Webhook_Event_Due ON dbo.CMPP2_Webhook_Event (State, Type, Next_Try)";

// The form in which CMPP2_Api_Request.Ids keeps a message's IDs: 12 and 13 become "12,13", and an
// empty list becomes an empty text.
QString idsText(const QList<qint64> &ids)
{
    QStringList parts;
    for (qint64 id : ids)
        parts << QString::number(id);
    return parts.join(u',');
}

// Reverses idsText. Skipping empty parts makes an empty text an empty list again and not a list
// holding one 0.
QList<qint64> idsFromText(const QString &text)
{
    QList<qint64> ids;
    for (const QString &part : text.split(u',', Qt::SkipEmptyParts))
        ids << part.toLongLong();
    return ids;
}

} // namespace

namespace detail {

// SQLite and the backends other than ODBC are known from the connection itself. Behind ODBC either
// server may answer, so the driver is asked for the product name, and whatever does not name SQL
// Server counts as PostgreSQL.
Dialect dialectOf(Connection &db)
{
    if (db.backend() == Backend::Sqlite)
        return Dialect::Sqlite;
    if (db.backend() != Backend::Odbc)
        return Dialect::Postgres;
    // Asked once per connection (each store thread has its own).
    thread_local QHash<QString, Dialect> known;
    // The cache is keyed by connection name and belongs to the thread, so it needs no lock.
    const auto found = known.constFind(db.name());
    if (found != known.constEnd())
        return *found;
    Dialect dialect = Dialect::Postgres;
    const QSqlDatabase sql = sqlOf(db);
    const QVariant handle = sql.driver() ? sql.driver()->handle() : QVariant();
    if (handle.isValid() && handle.data()) {
        // The variant holds the ODBC connection handle itself, so constData() is the address of
        // that handle and is dereferenced once.
        SQLHDBC dbc = *static_cast<SQLHDBC const *>(handle.constData());
        // Zeroed so that the name ends in a null byte, which the QByteArray made from it below
        // relies on.
        SQLCHAR name[256] = {};
        SQLSMALLINT size = 0;
        if (SQL_SUCCEEDED(SQLGetInfo(dbc, SQL_DBMS_NAME, name, SQLSMALLINT(sizeof name), &size))
            && QByteArray(reinterpret_cast<const char *>(name)).contains("SQL Server"))
            dialect = Dialect::SqlServer;
    }
    // The PostgreSQL fallback is remembered as well, so a driver that gave no name is not asked
    // again on this thread.
    known.insert(db.name(), dialect);
    return dialect;
}

// Runs one statement start to finish. Pass null for rows when no result is wanted; otherwise rows
// are appended, and a list that already has entries keeps them.
bool runSql(Connection &db, const QString &sql, const QVariantList &values, QList<QVariantList> *rows,
            QString *error)
{
    Statement s(db, sql);
    if (!s.run(values, error))
        return false;
    if (rows) {
        // record() builds every field anew: asked once, not per value.
        const int columns = s.query().record().count();
        while (s.query().next()) {
            QVariantList row;
            row.reserve(columns);
            for (int i = 0; i < columns; ++i)
                row << s.query().value(i);
            rows->append(row);
        }
    }
    s.query().finish();
    return true;
}

// Prepares once and runs the statement for each set of values. It stops at the first failure and
// takes nothing back, so a caller who needs all or nothing must hold a transaction around it.
bool runSqlEach(Connection &db, const QString &sql, const QList<QVariantList> &valueSets, QString *error)
{
    Statement s(db, sql);
    for (const QVariantList &values : valueSets) {
        if (!s.run(values, error))
            return false;
        s.query().finish();
    }
    return true;
}

} // namespace detail

// Can be called at each start: tables that exist are skipped, whatever their columns are. On
// failure the tables made before it are not dropped, and the next call goes on with those still
// absent.
bool ensureApiTables(Connection &db, QString *error)
{
    const detail::Dialect dialect = detail::dialectOf(db);
    bool made = false;
    for (const TableDdl &t : kApiTables) {
        if (tableExists(db, QLatin1String(t.table)))
            continue;
        const char *ddl = dialect == detail::Dialect::Sqlite      ? t.sqlite
                        : dialect == detail::Dialect::SqlServer ? t.sqlServer
                                                                : t.server;
        // runSql has put the database's own text in *error, and the next line wraps it with the
        // table name.
        if (!detail::runSql(db, QLatin1String(ddl), {}, nullptr, error)) {
            *error = QStringLiteral("cannot create %1: %2").arg(QLatin1String(t.table), *error);
            return false;
        }
        made = true;
    }
    const char *index = dialect == detail::Dialect::SqlServer ? kEventIndexSqlServer : kEventIndex;
    // The index is tried only when this call made a table. If the event table already had it, the
    // statement changes nothing.
    if (made && !detail::runSql(db, QLatin1String(index), {}, nullptr, error))
        return false;
    return true;
}

namespace {

// The statements of one transaction, prepared once and used by every
// request written in it.
struct QueueWriter {
    // The statements are prepared at their first run, so a transaction without any references
    // never touches CMPP2_Api_Request.
    explicit QueueWriter(Connection &db)
        : db(db),
          findReference(db, QStringLiteral("SELECT Body_Hash, Ids FROM CMPP2_Api_Request "
                                           "WHERE Token_Name = ? AND Reference = ?")),
          keepReference(db, QStringLiteral("INSERT INTO CMPP2_Api_Request (Token_Name, Reference, "
                                           "Body_Hash, Ids, Created) VALUES (?, ?, ?, ?, ?)")),
          setLid(db, QStringLiteral("UPDATE CMPP2_SendQueue SET LID = ? WHERE ID = ?")),
          dialect(detail::dialectOf(db))
    {
    }

    // One request's messages. False on a database failure (*error); a
    // conflict is an outcome, found before anything of the request is written.
    bool write(const ApiRequest &request, qint64 fetchFlag, QueueOutcome *out, QString *error);

private:
    // Queue rows with the same columns, waiting to go in one INSERT.
    struct Run {
        // The columns of the rows in the order of their values. The key is the same names joined
        // by commas, which is compared to tell whether the next message fits this run.
        QStringList names;
        QString key;
        // Runs parallel to owners: rows.at(i) belongs to message owners.at(i), so both are filled
        // and cleared together.
        QList<QVariantList> rows;
        QList<int> owners; // the message each row belongs to
    };
    // An INSERT of one row of these columns that returns its ID.
    Statement &insertOf(const QStringList &names, const QString &key);
    // Writes the run's rows (up to 1,000 a statement on PostgreSQL, one
    // elsewhere) and hands each message the IDs of its rows in order.
    bool flush(Run &run, QList<QList<qint64>> *idsOf, QString *error);
    // A long message (or one with a header of its own): its segments one by
    // one, the first one's ID being the others' reference (LID).
    bool writeSegments(const ApiMessage &message, const QStringList &names, const QString &key,
                       qint64 fetchFlag, QList<qint64> *ids, QString *error);
    QVariantList rowValues(const QString &to, const ApiPart &part, qint64 lid, qint64 fetchFlag,
                           const ApiMessage &message) const;

    // PostgreSQL: the run's rows as one JSON parameter, spread into rows by
    // the server. (The driver sends each bound value as text inside the
    // statement; thousands of them cost the server more to parse than the
    // insert itself.)
    Statement &jsonInsertOf(const QStringList &names, const QString &key);

    // A reference to the caller's connection, which must outlive the writer.
    Connection &db;
    Statement findReference, keepReference, setLid;
    const detail::Dialect dialect;
    // Held by pointer so that a Statement reference handed out stays valid when the hash grows.
    QHash<QString, std::shared_ptr<Statement>> inserts; // by columns (and form)
    // Taken once, in milliseconds, so the references kept in one transaction share the same
    // Created value.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
};

Statement &QueueWriter::insertOf(const QStringList &names, const QString &key)
{
    // A reference to the slot in the hash: for new columns the slot is created empty and filled
    // below, and later calls find the prepared statement.
    std::shared_ptr<Statement> &insert = inserts[key];
    if (!insert) {
        QStringList marks;
        for (qsizetype i = 0; i < names.size(); ++i)
            marks << QStringLiteral("?");
        // The new row's ID in the same statement: RETURNING, or OUTPUT on
        // SQL Server (the queue has no trigger there, which OUTPUT without
        // INTO would refuse).
        const QString sql = dialect == detail::Dialect::SqlServer
                ? QStringLiteral("INSERT INTO CMPP2_SendQueue (%1) OUTPUT INSERTED.ID VALUES (%2)")
                : QStringLiteral("INSERT INTO CMPP2_SendQueue (%1) VALUES (%2) RETURNING ID");
        insert = std::make_shared<Statement>(
                db, sql.arg(names.join(QStringLiteral(", ")), marks.join(QStringLiteral(", "))));
    }
    return *insert;
}

Statement &QueueWriter::jsonInsertOf(const QStringList &names, const QString &key)
{
    // The suffix keeps this form apart from the plain INSERT of the same columns, since both live
    // in one hash and a run of one row uses the other.
    std::shared_ptr<Statement> &insert = inserts[key + QStringLiteral("#json")];
    if (!insert) {
        QStringList picked;
        for (const QString &name : names)
            picked << QStringLiteral("r.") + name;
        // json_populate_recordset matches JSON keys to the queue's columns and takes their types
        // from the table. The ordinality is the row's place in the array, and sorting by it has
        // the IDs given out in that order, which flush relies on.
        insert = std::make_shared<Statement>(
                db, QStringLiteral("INSERT INTO CMPP2_SendQueue (%1) SELECT %2 "
                                   "FROM json_populate_recordset(NULL::CMPP2_SendQueue, ?::json) WITH ORDINALITY AS r "
                                   "ORDER BY r.ordinality RETURNING ID")
                            .arg(names.join(QStringLiteral(", ")), picked.join(QStringLiteral(", "))));
    }
    return *insert;
}

QVariantList QueueWriter::rowValues(const QString &to, const ApiPart &part, qint64 lid, qint64 fetchFlag,
                                    const ApiMessage &message) const
{
    // Same order as the names built in write(): the eight fixed columns, then the message's own. A
    // change in one place without the other puts values into the wrong columns.
    QVariantList values = {to, part.text, part.msgFmt, part.tpUdhi, part.pkTotal, part.pkNumber, lid, fetchFlag};
    for (const auto &[column, value] : message.columns)
        values << value;
    return values;
}

bool QueueWriter::flush(Run &run, QList<QList<qint64>> *idsOf, QString *error)
{
    if (run.rows.isEmpty())
        return true;
    // PostgreSQL takes up to 1,000 rows in one statement (a single row goes
    // as plain values, which costs the server less). SQLite and SQL
    // Server take one row a statement: SQLite's statements cost no round trip
    // (and many values bound to one statement went slower there), and SQL
    // Server does not promise that OUTPUT lists rows in the order inserted.
    // In one statement IDs rise in the order of the rows, so the returned
    // IDs, sorted, belong to the rows in turn.
    const bool json = dialect == detail::Dialect::Postgres && run.rows.size() > 1;
    const int perStatement = json ? 1000 : 1;
    // JSON keys are matched with regard to case, and PostgreSQL keeps unquoted column names in
    // lower case. A key in mixed case would match no column and leave it null.
    QStringList keys; // PostgreSQL's names of the columns, as JSON keys
    if (json)
        for (const QString &name : run.names)
            keys << name.toLower();
    for (qsizetype at = 0; at < run.rows.size(); at += perStatement) {
        // The last statement takes what is left: 2,300 rows go as 1,000, 1,000 and 300.
        const int n = int(std::min<qsizetype>(perStatement, run.rows.size() - at));
        Statement &insert = json ? jsonInsertOf(run.names, run.key) : insertOf(run.names, run.key);
        QVariantList values;
        if (json) {
            QJsonArray rows;
            for (int i = 0; i < n; ++i) {
                const QVariantList &row = run.rows.at(at + i);
                QJsonObject object;
                for (qsizetype c = 0; c < keys.size(); ++c)
                    object.insert(keys.at(c), QJsonValue::fromVariant(row.at(c)));
                rows.append(object);
            }
            values << QString::fromUtf8(QJsonDocument(rows).toJson(QJsonDocument::Compact));
        } else {
            values.reserve(n * run.names.size());
            // Without JSON perStatement is 1, so n is 1 and this adds the values of a single row,
            // matching the marks insertOf made.
            for (int i = 0; i < n; ++i)
                values << run.rows.at(at + i);
        }
        if (!insert.run(values, error))
            return false;
        QList<qint64> ids;
        ids.reserve(n);
        while (insert.query().next())
            ids << insert.query().value(0).toLongLong();
        insert.query().finish();
        // With an ID short, the rest could not be assigned to their messages, so the run fails and
        // queueRequests rolls it back.
        if (ids.size() != n) {
            *error = QStringLiteral("the queue gave no ID for a new row");
            return false;
        }
        std::sort(ids.begin(), ids.end());
        // With owners 0, 0, 1 and returned IDs 12, 10, 11, sorting gives 10, 11, 12: message 0
        // gets 10 and 11, message 1 gets 12.
        for (int i = 0; i < n; ++i)
            (*idsOf)[run.owners.at(at + i)] << ids.at(i);
    }
    // An emptied run makes a later flush return at once, so no row is written twice.
    run.rows.clear();
    run.owners.clear();
    return true;
}

// Three segments to one number that get the IDs 50, 51 and 52 are handled like this: the first
// goes in with LID 0 and is then updated to 50, the other two go in with LID 50, and only 50 is
// added to ids.
bool QueueWriter::writeSegments(const ApiMessage &message, const QStringList &names, const QString &key,
                                qint64 fetchFlag, QList<qint64> *ids, QString *error)
{
    Statement &insert = insertOf(names, key);
    for (const QString &to : message.to) {
        qint64 first = 0;
        // The segments share one reference (LID): the handset joins them by it.
        qint64 lid = 0;
        // The segments go one at a time because the later ones need the ID the first one was
        // given.
        for (const ApiPart &part : message.parts) {
            if (!insert.run(rowValues(to, part, part.tpUdhi == 1 ? lid : 0, fetchFlag, message), error))
                return false;
            if (!insert.query().next()) {
                *error = QStringLiteral("the queue gave no ID for a new row");
                return false;
            }
            const qint64 id = insert.query().value(0).toLongLong();
            // Closes the INSERT's result before setLid or the next segment runs on the same
            // connection.
            insert.query().finish();
            if (first == 0) {
                first = id;
                if (part.tpUdhi == 1) {
                    // The first segment's ID is the others' reference;
                    // written back on it too.
                    lid = id;
                    if (!setLid.run({lid, id}, error))
                        return false;
                    setLid.query().finish();
                }
            }
        }
        *ids << first;
    }
    return true;
}

// Works in three passes: look up the references, write the queue rows, then keep the new
// references with their IDs and collect the results. References are read and written in the same
// transaction, so a later request in the batch also finds those kept by an earlier one.
bool QueueWriter::write(const ApiRequest &request, qint64 fetchFlag, QueueOutcome *out, QString *error)
{
    out->ids.clear();
    // The references first: a conflict refuses the request before any of
    // its rows is written, so that nothing has to be taken back.
    QHash<int, QList<qint64>> known;
    for (int m = 0; m < request.messages.size(); ++m) {
        const ApiMessage &message = request.messages.at(m);
        if (message.reference.isEmpty())
            continue;
        if (!findReference.run({request.tokenName, message.reference}, error))
            return false;
        // A reference already kept with the same hash is a repeat: its stored IDs are the answer,
        // and no row is written for it. A different hash under that reference is the conflict.
        if (findReference.query().next()) {
            const QByteArray hash = findReference.query().value(0).toString().toLatin1();
            known.insert(m, idsFromText(findReference.query().value(1).toString()));
            findReference.query().finish();
            if (hash != message.bodyHash) {
                out->kind = QueueOutcome::Conflict;
                out->conflictIndex = m;
                // True, because the database did its work; the caller learns of the conflict from
                // the outcome, whose ids are still empty.
                return true;
            }
        }
        findReference.query().finish();
    }

    // One-part messages with the same columns go in together, many rows a
    // statement; a batch of short messages then costs a few round trips.
    QList<QList<qint64>> idsOf(request.messages.size());
    Run run;
    for (int m = 0; m < request.messages.size(); ++m) {
        const ApiMessage &message = request.messages.at(m);
        if (known.contains(m))
            continue;
        // The order must match rowValues, which supplies the values for these names.
        QStringList names = {QStringLiteral("Dest_terminal_Id"), QStringLiteral("Msg_Content"),
                             QStringLiteral("Msg_Fmt"), QStringLiteral("TP_udhi"), QStringLiteral("Pk_total"),
                             QStringLiteral("Pk_number"), QStringLiteral("LID"), QStringLiteral("MT_BaseFetchFlag")};
        for (const auto &[column, value] : message.columns)
            names << column;
        const QString key = names.join(u',');
        // Rows keep the order of the request: a run ends at other columns
        // and before a message that goes on its own.
        const bool alone = message.parts.size() != 1 || message.parts.first().tpUdhi == 1;
        // For two short messages, a long one and another short one, all with the same columns, the
        // first two share a run that is written before the long one, and the last starts a new
        // run.
        if ((alone || key != run.key) && !flush(run, &idsOf, error))
            return false;
        if (alone) {
            if (!writeSegments(message, names, key, fetchFlag, &idsOf[m], error))
                return false;
            continue;
        }
        run.names = names;
        run.key = key;
        for (const QString &to : message.to) {
            // One row for each recipient. LID stays 0, as a message in one part has nothing to be
            // joined with.
            run.rows << rowValues(to, message.parts.first(), 0, fetchFlag, message);
            run.owners << m;
        }
    }
    // Writes the last run, which no later message has ended. It must come before the loop below
    // reads idsOf.
    if (!flush(run, &idsOf, error))
        return false;

    for (int m = 0; m < request.messages.size(); ++m) {
        const ApiMessage &message = request.messages.at(m);
        if (known.contains(m)) {
            out->ids << known.value(m);
            continue;
        }
        const QList<qint64> &ids = idsOf.at(m);
        if (!message.reference.isEmpty()) {
            // Kept only now because the row stores the IDs, which are not known until the queue
            // rows are in.
            if (!keepReference.run({request.tokenName, message.reference, QString::fromLatin1(message.bodyHash),
                                    idsText(ids), now},
                                   error))
                return false;
            keepReference.query().finish();
        }
        out->ids << ids;
    }
    out->kind = QueueOutcome::Queued;
    return true;
}

} // namespace

// A database failure in any request fails the whole batch, while a conflict concerns its own
// request alone and the others are still committed. The outcomes stand in the order of the
// requests.
QList<QueueOutcome> queueRequests(Connection &db, const QList<ApiRequest> &requests, qint64 fetchFlag)
{
    QList<QueueOutcome> outcomes(requests.size());
    auto failAll = [&](const QString &why) {
        db.rollbackTransaction();
        // Overwrites the outcomes of requests already written too, since the rollback removed
        // their rows and their IDs no longer mean anything.
        for (QueueOutcome &o : outcomes)
            o = QueueOutcome{QueueOutcome::Failed, {}, -1, why};
        return outcomes;
    };
    QString why;
    if (!db.beginTransaction(&why))
        return failAll(why);
    QueueWriter writer(db);
    for (int i = 0; i < requests.size(); ++i)
        if (!writer.write(requests.at(i), fetchFlag, &outcomes[i], &why))
            return failAll(why);
    // A lone request in conflict has written nothing, so there is nothing to commit. In a larger
    // batch the commit is needed for the others.
    if (requests.size() == 1 && outcomes.first().kind == QueueOutcome::Conflict) {
        db.rollbackTransaction();
        return outcomes;
    }
    if (!db.commitTransaction(&why))
        return failAll(why);
    return outcomes;
}

QueueOutcome queueMessages(Connection &db, const QString &tokenName, const QList<ApiMessage> &messages,
                           qint64 fetchFlag)
{
    // One request gives exactly one outcome, so first() has an element to return.
    return queueRequests(db, {ApiRequest{tokenName, messages}}, fetchFlag).first();
}

// Accepts a real date value or text, depending on what the driver returns. Null, or text in
// neither format, gives an invalid QDateTime.
QDateTime storeTime(const QVariant &value)
{
    if (value.isNull() || !value.isValid())
        return {};
    if (value.metaType().id() == QMetaType::QDateTime)
        return value.toDateTime();
    const QString text = value.toString().trimmed();
    // The first 19 characters reach to the seconds; a fraction such as ".123" or a zone behind
    // them is dropped, and the time is read as local time.
    QDateTime t = QDateTime::fromString(text.left(19), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    if (!t.isValid())
        t = QDateTime::fromString(text.left(19), QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    return t;
}

// Ten digits, two each for year, month, day, hour and minute. The century is put in front because
// Qt may read a two-digit year as 19xx. Any other length gives an invalid time.
QDateTime reportTime(const QString &yymmddhhmm)
{
    if (yymmddhhmm.size() != 10)
        return {};
    return QDateTime::fromString(QStringLiteral("20") + yymmddhhmm, QStringLiteral("yyyyMMddHHmm"));
}

// The checks run from the earliest stage to the latest, and the first that fits sets the state. An
// unknown ID is not an error: the result is true with found left unset, and false means a failed
// query.
bool readMessageState(Connection &db, qint64 id, MessageState *out, QString *error)
{
    QList<QVariantList> rows;
    if (!detail::runSql(db,
                        QStringLiteral("SELECT q.Dest_terminal_Id, q.MT_Status, q.MT_QueueDate, s.ID, s.MT_Date, "
                                       "s.Msg_Id, s.Stat, s.Stat_Date, s.MT_SequenceID "
                                       "FROM CMPP2_SendQueue q LEFT JOIN CMPP2_Submit s ON s.ID = q.ID WHERE q.ID = ?"),
                        {id}, &rows, error))
        return false;
    *out = MessageState();
    if (rows.isEmpty())
        return true;
    const QVariantList &r = rows.first();
    out->found = true;
    out->id = id;
    out->to = r.at(0).toString();
    out->queuedAt = storeTime(r.at(2));
    // The LEFT JOIN leaves s.ID null when the message has no row in CMPP2_Submit, that is, when it
    // was not submitted.
    const bool submitted = !r.at(3).isNull();
    const int status = r.at(1).toInt();
    if (!submitted) {
        out->state = status == 2 ? QStringLiteral("failed") : QStringLiteral("queued");
        return true;
    }
    out->sentAt = storeTime(r.at(4));
    out->msgId = r.at(5);
    out->stat = r.at(6);

    // Sequence ID and date are matched together, so an error under the same sequence ID with
    // another date is not taken. The newest comes first.
    QList<QVariantList> errors;
    if (!detail::runSql(db,
                        QStringLiteral("SELECT ErrorCode, ErrorInfo FROM CMPP2_Submit_Error "
                                       "WHERE MT_SequenceID = ? AND MT_Date = ? ORDER BY ErrorID DESC"),
                        {r.at(8), r.at(4)}, &errors, error))
        return false;
    // An error row counts only while there is no Msg_Id. Once there is one, the state follows from
    // Stat, even if error rows exist.
    if (!errors.isEmpty() && r.at(5).isNull()) {
        out->state = QStringLiteral("failed");
        out->errorCode = errors.first().at(0);
        out->errorText = errors.first().at(1);
        out->doneAt = storeTime(r.at(4));
        return true;
    }
    if (r.at(5).isNull()) {
        // Sent and not answered yet, or back in the queue after a refusal
        // for flow control.
        out->state = status == 0 ? QStringLiteral("queued") : QStringLiteral("sent");
        return true;
    }
    const QString stat = r.at(6).toString();
    if (r.at(6).isNull() || stat.isEmpty()) {
        out->state = QStringLiteral("accepted");
        return true;
    }
    // Only the exact text DELIVRD counts as delivered; every other non-empty value becomes
    // undelivered.
    out->state = stat == QLatin1String("DELIVRD") ? QStringLiteral("delivered") : QStringLiteral("undelivered");
    QList<QVariantList> reports;
    if (!detail::runSql(db,
                        QStringLiteral("SELECT Done_time FROM CMPP2_Report WHERE MT_Msg_Id = ? ORDER BY ID DESC"),
                        {r.at(5)}, &reports, error))
        return false;
    out->doneAt = reports.isEmpty() ? QDateTime() : reportTime(reports.first().at(0).toString());
    // With no report, or one whose Done_time cannot be read, the date stored beside Stat is used.
    // If that is null too, doneAt stays invalid.
    if (!out->doneAt.isValid())
        out->doneAt = storeTime(r.at(7));
    return true;
}

// Reads one page in rising ID order. Passing the last ID received as `after` gives the next page,
// since the comparison leaves that ID out; an empty list means there is nothing newer.
bool readInbound(Connection &db, qint64 after, int limit, QList<InboundMessage> *out, QString *error)
{
    QList<QVariantList> rows;
    // SQL Server limits rows with TOP at the front, the others with LIMIT at the end. The limit is
    // written into the text, and `after` is bound to the question mark.
    const QString sql = detail::dialectOf(db) == detail::Dialect::SqlServer
            ? QStringLiteral("SELECT TOP (%1) ID, Src_terminal_Id, Dest_Id, Service_Id, Msg_Content, Recv_Date "
                             "FROM CMPP2_Deliver WHERE ID > ? ORDER BY ID")
            : QStringLiteral("SELECT ID, Src_terminal_Id, Dest_Id, Service_Id, Msg_Content, Recv_Date "
                             "FROM CMPP2_Deliver WHERE ID > ? ORDER BY ID LIMIT %1");
    if (!detail::runSql(db, sql.arg(limit), {after}, &rows, error))
        return false;
    // Cleared only after the query succeeded, so on failure the caller's list is as it was.
    out->clear();
    for (const QVariantList &r : rows)
        out->append(InboundMessage{r.at(0).toLongLong(), r.at(1).toString(), r.at(2).toString(),
                                   r.at(3).toString(), r.at(4).toString(), storeTime(r.at(5))});
    return true;
}

} // namespace store
