// The message store: which database a connection string names, and stored
// procedure calls by name with named parameters, the one way the system talks
// to the database. SQLite keeps its procedure bodies in a table of its own;
// server databases are asked for each procedure's parameters through their
// catalog (ODBC's, or PostgreSQL's own when reached through libpq).
#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <memory>

namespace store {

// Postgres: PostgreSQL through libpq (Qt's QPSQL driver), the quicker path
// to that server; Odbc: any server through unixODBC, PostgreSQL included.
enum class Backend { None, Sqlite, Odbc, Postgres };

// A database server shared by instances (not the embedded SQLite file).
inline bool isServer(Backend b) { return b == Backend::Odbc || b == Backend::Postgres; }

struct ConnectionSpec {
    Backend backend = Backend::None;
    QString target;   // SQLite file path, the ODBC string, or the libpq string as given
    QString redacted; // safe to log: passwords replaced by "***"
    QStringList secrets; // the passwords in target, as given and decoded: kept out of messages
    QString error;    // why the string is unusable (Backend::None)
    // The name of the program instance that opens the connection (the
    // InstanceId setting). Every procedure that declares a parameter
    // @InstanceID gets it on every call without the caller naming it; one
    // that does not declare it is called as before. Empty: never passed.
    QString instanceId;
};

// "sqlite:PATH" (relative to programDir), a libpq string for PostgreSQL
// ("postgresql://user@host:port/db?..." or "host=... dbname=..."), an ODBC
// string ("Driver=...", "DSN=..."), or an ADO/OLE DB string for SQL Server
// translated to ODBC.
ConnectionSpec parseConnectionString(const QString &adoConn, const QString &programDir);
// The same with the installed ODBC drivers given instead of asked of unixODBC.
ConnectionSpec parseConnectionString(const QString &adoConn, const QString &programDir,
                                     const QStringList &odbcDrivers);
// Driver names unixODBC knows (odbcinst.ini), in its order.
QStringList installedOdbcDrivers();

// Before any database is opened: SQLite's library-wide memory statistics off.
// Every allocation inside SQLite otherwise takes one process-wide lock, which
// the threads that fetch and record on the same file fight over.
void prepareSqliteLibrary();

// A script bundled in the program, by its path under sql/ ("sqlite/schema.sql",
// "postgresql/schema.sql", "mssql/schema.sql", "sqlite/CMPP2_GETMESSAGE.sql", ...).
QString bundledSql(const QString &path);

using ProcParams = QList<QPair<QString, QVariant>>;

// The optional parameter that names the calling instance ("@InstanceID" on
// SQL Server, instanceid on PostgreSQL, :InstanceID in a SQLite body).
inline constexpr char kInstanceParameter[] = "InstanceID";

struct ResultSet {
    QStringList columns;
    QList<QVariantList> rows;
    int indexOf(const QString &column) const; // without regard to case; -1 if absent
};

// One open database connection, used only on the thread that opened it.
class Connection {
public:
    // Create: a missing SQLite file (or one without any table) gets the schema
    // and the procedures, an existing one the procedure bodies of this
    // program (see notices()); MustExist: a missing file is an error.
    enum class OpenMode { Create, MustExist };

    // Opens (for SQLite: creating the file with its schema when missing). On
    // failure returns null and says why in *error (no secrets in it).
    static std::unique_ptr<Connection> open(const ConnectionSpec &spec, QString *error,
                                            bool *created = nullptr,
                                            OpenMode mode = OpenMode::Create);
    ~Connection();

    Backend backend() const;
    QString name() const; // the QSqlDatabase connection name

    // Calls a procedure with parameters matched by name (case-insensitive, a
    // leading '@' ignored). A parameter the procedure lacks fails before anything
    // runs. Rows of the last result set go to *rows when given. The instance
    // parameter (kInstanceParameter) is added when the procedure declares it
    // and the caller did not give it.
    bool callProcedure(const QString &procedure, const ProcParams &params, ResultSet *rows,
                       QString *error);

    // Copies the most recent CMPP2_Submit row with this MT_SequenceID into
    // CMPP2_Submit_Error with ErrorCode/ErrorInfo: a CMPP Result, or a negative
    // code of the program's own. *copied is false when no row.
    bool copySubmitToError(quint32 sequenceId, qint64 errorCode, const QString &errorInfo,
                           bool *copied, QString *error);

    // Whether the database declares this procedure (an SP's own database may
    // lack the newer ones). False, with *error, when the database cannot tell.
    bool procedureExists(const QString &procedure, bool *exists, QString *error);

    // Calls and copies made between begin and commit are one transaction:
    // many records, one commit. SQLite takes the write lock at begin and runs
    // each call in a savepoint of its own, so a failed call leaves the earlier
    // ones in place; ODBC turns autocommit off for the span, and a failed call
    // may spoil the whole transaction (PostgreSQL does): roll back then.
    bool beginTransaction(QString *error);
    bool commitTransaction(QString *error); // on failure the transaction is rolled back
    void rollbackTransaction();
    bool inTransaction() const;

    bool isOpen() const;

    // What opening did that the operator should hear of, one activity-log
    // line each: a SQLite store whose procedure bodies are older than the
    // program's gets the program's, except a body the operator edited, which
    // is kept and named here.
    QStringList notices() const;

    // The parameters the procedure declares, in call order, spelt as the
    // database spells them (SQLite: the :names of its body, lower-cased).
    QStringList procedureParameters(const QString &procedure, QString *error);

    // How long an instance's claim on a queue row holds on a server database
    // (CMPP2_Lease.LeaseSeconds): *seconds is -1 when the database has no
    // such table (SQLite, or an SP's own schema) or it holds no row.
    bool leaseSeconds(qint64 *seconds, QString *error);

    // Runs a script's statements one after the other (no transaction).
    bool runScript(const QString &script, QString *error);

private:
    Connection();
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace store
