// One database connection: opening it (SQLite, ODBC or libpq) and procedure
// calls by name. Servers run their own procedures, whose parameter lists come
// from the catalog once per connection (ODBC's, or pg_proc through libpq); SQLite ones are run by
// SqliteProcedures.cpp. Values are always bound, never pasted into SQL text.
#include "store/ConnectionImpl.h"
#include "store/KeyValueString.h"
#include "store/PgCatalog.h"
#include "store/PrivateFile.h"
#include "cmpp/Gbk.h"

#include <QAtomicInteger>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDriver>
#include <QSqlRecord>
#include <QUrl>
#include <limits>

#include <sql.h>
#include <sqlext.h>
#include <sqlite3.h>
#include <libpq-fe.h>

namespace store {
namespace {

// Hands out a fresh Qt connection name on each call: the first is cmpp2-store-1, since
// fetchAndAddRelaxed returns the count before the addition. Names must not repeat within the
// process, because addDatabase() under a name already in use replaces the older connection.
QString nextConnectionName()
{
    // Atomic so that connections may be opened from several threads. Relaxed order is enough, as
    // only the uniqueness of the number matters and nothing else is published through it.
    static QAtomicInteger<quint64> counter;
    return QStringLiteral("cmpp2-store-%1").arg(counter.fetchAndAddRelaxed(1) + 1);
}

} // namespace

namespace detail {

// Cuts the name at the first ';', so "dbo.GetMt;1" gives "dbo.GetMt". The schema prefix stays and
// the case is left alone; callers that need a cache key lower it themselves.
QString procedureBaseName(const QString &procedure)
{
    const qsizetype semi = procedure.indexOf(QLatin1Char(';'));
    return (semi < 0 ? procedure : procedure.left(semi)).trimmed();
}

// True for the integer and character types that normalized() widens to 64 bits. Bool and the
// floating types are left out, so they keep their own type there.
bool isIntegral(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Char: case QMetaType::SChar: case QMetaType::UChar:
    case QMetaType::Short: case QMetaType::UShort: case QMetaType::Int: case QMetaType::UInt:
    case QMetaType::Long: case QMetaType::ULong: case QMetaType::LongLong: case QMetaType::ULongLong:
        return true;
    default:
        return false;
    }
}

// A text that is empty is '' in the database, not NULL: only an invalid
// QVariant stands for NULL.
QString nonNull(QString s)
{
    // QString tells null from empty, and Qt's SQL drivers bind a null string as NULL. The
    // replacement is empty but not null.
    if (s.isNull())
        s = QLatin1String("");
    return s;
}

// Every integer travels as 64 bits and every byte text as Unicode (the
// system's byte texts are GBK), whatever the caller's C++ type.
QVariant normalized(const QVariant &v)
{
    if (v.typeId() == QMetaType::QByteArray)
        return QVariant(nonNull(gbk::toUnicode(v.toByteArray())));
    if (v.typeId() == QMetaType::QString)
        return QVariant(nonNull(v.toString()));
    // Tested after the two text types on purpose: a null QString or QByteArray has already become
    // '' by now, while an invalid variant or a null of another type passes through unchanged.
    if (v.isNull())
        return v;
    if (isIntegral(v))
        return QVariant(v.toLongLong());
    return v;
}

// "@Name" for messages, whichever way the caller spelt it.
QString atName(const QString &name)
{
    // Strips one leading '@' or ':' before the '@' is put back, so "Name", "@Name" and ":Name" all
    // read "@Name" in a message.
    QString s = name.trimmed();
    if (s.startsWith(QLatin1Char('@')) || s.startsWith(QLatin1Char(':')))
        s.remove(0, 1);
    return QLatin1Char('@') + s;
}

QString sqlError(const QSqlError &e)
{
    QString t = e.text().trimmed();
    return t.isEmpty() ? QStringLiteral("unknown database error") : t;
}

// Replaces whatever *rows held before. The column names are taken before the first row is fetched,
// so a result with no rows still tells its columns. Each row has exactly as many values as there
// are columns, in the same order.
void readRows(QSqlQuery &q, ResultSet *rows)
{
    rows->columns.clear();
    rows->rows.clear();
    const QSqlRecord rec = q.record();
    for (int i = 0; i < rec.count(); ++i)
        rows->columns.append(rec.fieldName(i));
    while (q.next()) {
        QVariantList row;
        row.reserve(rec.count());
        for (int i = 0; i < rec.count(); ++i)
            row.append(q.value(i));
        rows->rows.append(row);
    }
}

} // namespace detail

using namespace detail;

// Has to run before the first use of SQLite in the process, since sqlite3_config() is refused
// after the library has initialised. It switches off the memory statistics, whose upkeep costs a
// mutex on allocations.
void prepareSqliteLibrary()
{
    // Fails harmlessly (SQLITE_MISUSE) once the library is in use.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}

// Reads from the Qt resources under :/sql/. A path that cannot be opened gives a null string and
// no error, so the caller has to check the result.
QString bundledSql(const QString &path)
{
    QFile f(QStringLiteral(":/sql/") + path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.readAll());
}

// Compares without regard to case, because servers differ in how they fold column names. With
// duplicate names the leftmost wins; -1 means there is no such column.
int ResultSet::indexOf(const QString &column) const
{
    for (int i = 0; i < columns.size(); ++i)
        if (columns.at(i).compare(column, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

namespace {

// A value in the type the server declared for the parameter, as ADO converts
// a value set on a refreshed parameter. False when it does not convert.
bool toDeclaredType(const QVariant &in, short dataType, QVariant *out)
{
    const QVariant v = normalized(in);
    // The tag argument only carries the C++ type to produce; its value is not used. The range is
    // checked in 64 bits before the cast, so 70000 for SQL_SMALLINT is refused (the limit is
    // 32767) instead of being cut down to 16 bits.
    auto integer = [&](qint64 lo, qint64 hi, auto tag) {
        using T = decltype(tag);
        // NULL keeps the declared type: the variant is null but still typed, so the driver can
        // tell what kind of parameter it is binding.
        if (v.isNull()) {
            *out = QVariant(QMetaType::fromType<T>());
            return true;
        }
        bool ok = false;
        // Text is accepted when it reads as a whole number: "12" gives 12, while "abc" and the
        // empty string leave ok false, and the value is refused.
        const qint64 n = v.toLongLong(&ok);
        if (!ok || n < lo || n > hi)
            return false;
        *out = QVariant::fromValue(T(n));
        return true;
    };
    switch (dataType) {
    case SQL_BIGINT:
        return integer(std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max(), qlonglong());
    case SQL_INTEGER:
        return integer(std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max(), int());
    case SQL_SMALLINT:
    // Shares the 16-bit range with SQL_SMALLINT, so an unsigned byte value such as 255 fits.
    case SQL_TINYINT:
        return integer(std::numeric_limits<qint16>::min(), std::numeric_limits<qint16>::max(), short());
    case SQL_CHAR: case SQL_VARCHAR: case SQL_LONGVARCHAR:
    case SQL_WCHAR: case SQL_WVARCHAR: case SQL_WLONGVARCHAR:
        *out = v.isNull() ? QVariant(QMetaType::fromType<QString>()) : QVariant(v.toString());
        return true;
    // Types without a case of their own, dates and decimals among them, go on as normalized() left
    // them, and the conversion is up to the driver and the server.
    default:
        *out = v;
        return true;
    }
}

} // namespace

// Looks the procedure up in the per-connection cache and asks the catalog only on a miss. *out
// points into the cache entry, which also holds the prepared query, so it must not outlive the
// entry or the connection.
bool Connection::Impl::odbcProcedure(const QString &procedure, OdbcProc **out, QString *error)
{
    // Without the ";1" suffix and in lower case, "dbo.GetMt;1" and "DBO.getmt" share one entry and
    // one prepared call.
    const QString key = procedureBaseName(procedure).toLower();
    auto it = odbcProcs.find(key);
    if (it == odbcProcs.end()) {
        OdbcProc proc;
        QString why;
        if (backend == Backend::Postgres) {
            PgRoutine routine;
            bool found = false;
            // A false return means that the catalog query itself failed. A routine that is not
            // there is no failure here; it is reported through found.
            if (!pgRoutine(db(), procedure, &routine, &found, &why))
                return fail(error, QStringLiteral("%1: %2").arg(procedure, why));
            // None: the call below fails with the server's own "does not exist".
            proc.params = routine.params;
            proc.callSql = found ? routine.callSql
                                 : QStringLiteral("SELECT * FROM %1()").arg(procedureBaseName(procedure));
            proc.returnsRows = routine.returnsRows;
        } else if (!odbcProcedureParameters(db(), procedure, &proc.params, &why)) {
            return fail(error, QStringLiteral("%1: %2").arg(procedure, why));
        }
        // Reached only after a successful lookup, so a failed catalog query is not remembered and
        // the next call asks again.
        it = odbcProcs.insert(key, std::move(proc));
    }
    *out = &it.value();
    return true;
}

// Runs in four steps: fetch the parameter list, convert the caller's values into declared order,
// prepare the call if this is its first use, then bind and execute. Nothing reaches the procedure
// until every name and value has been accepted. The query stays in the cache for the next call.
bool Connection::Impl::callOdbc(const QString &procedure, const ProcParams &params, ResultSet *rows,
                                QString *error)
{
    OdbcProc *proc = nullptr;
    if (!odbcProcedure(procedure, &proc, error))
        return false;

    // Every name the caller sets must be declared: fail before anything runs.
    QList<QVariant> values(proc->params.size());
    // Tells "set by the caller" apart from "still empty", which the value cannot do, since a
    // caller may set NULL on purpose. Both lists are indexed like proc->params.
    QList<bool> given(proc->params.size(), false);
    for (const auto &[name, value] : params) {
        // Both sides go through the same normalisation before they are compared. If two of the
        // caller's names meet in one parameter, the later value replaces the earlier one.
        const QString wanted = normalizeParameterName(name);
        int at = -1;
        for (int i = 0; i < proc->params.size(); ++i)
            if (normalizeParameterName(proc->params.at(i).name) == wanted) {
                at = i;
                break;
            }
        if (at < 0)
            return fail(error, QStringLiteral("%1 has no parameter %2").arg(procedure, atName(name)));
        if (!toDeclaredType(value, proc->params.at(at).dataType, &values[at]))
            return fail(error, QStringLiteral("%1: the value for %2 does not convert to the parameter's type")
                                   .arg(procedure, atName(name)));
        given[at] = true;
    }
    const QString &instanceKey = instanceParameterKey();
    for (int i = 0; i < proc->params.size(); ++i) {
        if (given[i])
            continue;
        // A declared parameter that matches the instance key is filled from the connection's
        // instanceId when the caller left it out. A value the caller did set wins, because given
        // was tested first.
        const bool instance = !instanceId.isEmpty()
                              && normalizeParameterName(proc->params.at(i).name) == instanceKey;
        // Relies on short-circuit order: the instance id is tried only for its own parameter. For
        // other parameters, or when the id does not convert (say "node-a" for an integer), the
        // inner call stores a NULL of the declared type, which succeeds for every type.
        if (!instance || !toDeclaredType(instanceId, proc->params.at(i).dataType, &values[i]))
            toDeclaredType(QVariant(), proc->params.at(i).dataType, &values[i]);
    }

    if (!proc->call) {
        // Postgres entries may bring their call text from the catalog lookup. Where there is none,
        // the ODBC escape form is built with one mark per declared parameter: three give {CALL
        // Name(?,?,?)}, none gives {CALL Name} without brackets.
        if (proc->callSql.isEmpty()) {
            QStringList marks;
            for (int i = 0; i < proc->params.size(); ++i)
                marks.append(QStringLiteral("?"));
            proc->callSql = marks.isEmpty()
                                ? QStringLiteral("{CALL %1}").arg(procedureBaseName(procedure))
                                : QStringLiteral("{CALL %1(%2)}").arg(procedureBaseName(procedure),
                                                                       marks.join(QLatin1Char(',')));
        }
        QSqlQuery q = newQuery();
        if (!q.prepare(proc->callSql))
            return fail(error, QStringLiteral("%1: %2").arg(procedure, sqlError(q.lastError())));
        // Moved into the cache only after prepare() succeeded. After a failure proc->call stays
        // empty, and the next call prepares again.
        proc->call = std::move(q);
    }
    QSqlQuery &q = *proc->call;
    for (int i = 0; i < proc->params.size(); ++i) {
        // The direction comes from the catalog. A parameter that is neither output nor
        // input-output is bound as plain input.
        const short dir = proc->params.at(i).direction;
        const QSql::ParamType type = dir == SQL_PARAM_OUTPUT         ? QSql::Out
                                     : dir == SQL_PARAM_INPUT_OUTPUT ? QSql::InOut
                                                                     : QSql::In;
        // Bound by position, so the order of values has to match the order of the marks in
        // callSql, and both follow proc->params. Every position is bound afresh, which keeps the
        // values of an earlier call out of this one.
        q.bindValue(i, bindable(values.at(i)), type);
    }
    if (!q.exec()) {
        // The message is read before finish(), which can reset the query's last error.
        const QString why = sqlError(q.lastError());
        q.finish();
        return fail(error, QStringLiteral("%1: %2").arg(procedure, why));
    }
    if (rows) {
        // Both tests are needed. A Postgres function called through SELECT yields a result set
        // even if it returns void, and returnsRows keeps that from being taken for data. In the
        // other cases *rows is emptied, so a reused ResultSet does not show rows from an earlier
        // call.
        if (q.isSelect() && proc->returnsRows)
            readRows(q, rows);
        else
            *rows = ResultSet();
    }
    // Closes the cursor but keeps the statement prepared, so the connection is free for other
    // statements and the next call can bind and run again.
    q.finish();
    return true;
}

Connection::Connection() : d(std::make_unique<Impl>()) {}

Connection::~Connection()
{
    // Every query must be gone before the connection can be removed.
    d->odbcProcs.clear();
    // The cached entries and the single queries below hold QSqlQuery objects on this connection.
    // Any new query kept in Impl has to be released here as well.
    d->sqliteProcs.clear();
    d->bodyQuery.reset();
    d->submitRead.reset();
    d->errorSeen.reset();
    d->errorInsert.reset();
    {
        // The inner block ends the life of this QSqlDatabase copy before removeDatabase(), which
        // warns and leaves queries unusable if a copy is still around. The validity test covers an
        // open() that gave up before it had added a database.
        QSqlDatabase db = d->db();
        if (db.isValid())
            db.close();
    }
    QSqlDatabase::removeDatabase(d->name);
}

// Returns a connected object or null with the reason in *error. The unique_ptr owns the half-built
// connection from the start, so each early return runs the destructor, which closes it and takes
// its name out of Qt's list.
std::unique_ptr<Connection> Connection::open(const ConnectionSpec &spec, QString *error, bool *created,
                                             OpenMode mode)
{
    if (created)
        *created = false;
    QString dummy;
    QString &why = error ? *error : dummy;
    if (spec.backend == Backend::None) {
        why = spec.error.isEmpty() ? QStringLiteral("no database connection string") : spec.error;
        return nullptr;
    }

    std::unique_ptr<Connection> c(new Connection);
    c->d->name = nextConnectionName();
    c->d->backend = spec.backend;
    c->d->instanceId = spec.instanceId.trimmed();

    if (spec.backend == Backend::Sqlite) {
        const QFileInfo file(spec.target);
        // SQLite creates a missing file but not a missing directory, so this case gets a message
        // of its own instead of a general open failure.
        if (!file.dir().exists()) {
            why = QStringLiteral("the directory of %1 does not exist").arg(spec.target);
            return nullptr;
        }
        if (mode == OpenMode::MustExist && !file.exists()) {
            why = QStringLiteral("%1 does not exist").arg(spec.target);
            return nullptr;
        }
        if (mode == OpenMode::Create && !ensurePrivateFile(spec.target, &why))
            return nullptr;
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), c->d->name);
        // A URI so that mode=rw can refuse to create a file that has gone.
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=5000"));
        // The path is percent-encoded except for '/', since '?', '#' and '%' have a meaning in a
        // URI: "/data/a b?.db" becomes file:/data/a%20b%3F.db. Without this, part of a file name
        // could be read as URI parameters.
        db.setDatabaseName(QStringLiteral("file:")
                           + QString::fromLatin1(QUrl::toPercentEncoding(spec.target, "/"))
                           + (mode == OpenMode::Create ? QStringLiteral("?mode=rwc")
                                                       : QStringLiteral("?mode=rw")));
        if (!db.open()) {
            why = QStringLiteral("cannot open %1: %2").arg(spec.target, sqlError(db.lastError()));
            return nullptr;
        }
        // Recording threads write while the main thread reads the queue: WAL
        // lets readers and one writer work at once, the busy timeout makes
        // writers wait for each other instead of failing.
        QString pragmaError;
        // SQLite opens files lazily, so this is also the first statement that reads the file; one
        // that is not a database is reported here and not by db.open().
        if (!c->d->exec(QStringLiteral("PRAGMA journal_mode=WAL"), &pragmaError)) {
            why = QStringLiteral("cannot open %1: %2").arg(spec.target, pragmaError);
            return nullptr;
        }
        // The sorts and statement journals of a large batch stay in memory:
        // as files they cost a create, a write and an unlink every few
        // transactions.
        c->d->exec(QStringLiteral("PRAGMA temp_store=MEMORY"), nullptr);
        // The schema is set up only in Create mode; in the other modes the file is used with the
        // tables it has.
        if (mode == OpenMode::Create && !c->d->createSqliteSchema(created, &c->d->notices, &why))
            return nullptr;
        return c;
    }

    // The passwords are kept only to take them out of driver messages.
    c->d->secrets = spec.secrets;
    // The secrets are in place before the first attempt to connect, because a failed connect is
    // the message most likely to repeat part of the connection string.
    if (spec.backend == Backend::Postgres) {
        if (!c->d->openPostgres(spec.target, &why))
            return nullptr;
        return c;
    }

    // ODBC.
    QList<KeyValue> pairs;
    parseKeyValueString(spec.target, &pairs);
    for (const KeyValue &kv : pairs)
        if ((kv.key.compare(QLatin1String("pwd"), Qt::CaseInsensitive) == 0
             || kv.key.compare(QLatin1String("password"), Qt::CaseInsensitive) == 0)
            && !c->d->secrets.contains(kv.value))
            c->d->secrets.append(kv.value);

    // QODBC puts "DSN=" in front of a string that names neither DRIVER= nor
    // SERVER=, so a DSN string is handed over without its own "DSN=".
    QString name = spec.target;
    if (!name.contains(QLatin1String("DRIVER="), Qt::CaseInsensitive)
        && !name.contains(QLatin1String("SERVER="), Qt::CaseInsensitive)) {
        QString rest;
        QString dsn;
        for (const KeyValue &kv : pairs) {
            // Only the first non-empty DSN is taken out. "DSN=Store;UID=app" becomes "Store;"
            // followed by the UID pair, and QODBC's own "DSN=" in front completes it again. With
            // no DSN among the pairs, a FILEDSN string for example, the target goes over
            // unchanged.
            if (dsn.isEmpty() && kv.key.compare(QLatin1String("DSN"), Qt::CaseInsensitive) == 0)
                dsn = kv.value;
            else
                appendOdbcPair(rest, kv.key, kv.value);
        }
        if (!dsn.isEmpty())
            name = dsn + QLatin1Char(';') + rest;
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), c->d->name);
    db.setConnectOptions(QStringLiteral("SQL_ATTR_LOGIN_TIMEOUT=10"));
    db.setDatabaseName(name);
    if (!db.open()) {
        // The driver's text may quote the connection string, so it passes through scrub() before
        // the caller sees it.
        why = c->d->scrub(QStringLiteral("cannot connect: %1").arg(sqlError(db.lastError())));
        return nullptr;
    }
    return c;
}

// QPSQL builds its own libpq string from the password and the connect
// options: every keyword libpq read from ours is handed over quoted, the
// password apart (QPSQL would turn a ';' in an option into a blank).
bool Connection::Impl::openPostgres(const QString &conninfo, QString *error)
{
    char *parseError = nullptr;
    PQconninfoOption *opts = PQconninfoParse(conninfo.toUtf8().constData(), &parseError);
    if (!opts) {
        // The parser's message is dropped unread, as it can quote a piece of the string that
        // belongs to a password. It still has to be freed with libpq's own function.
        PQfreemem(parseError);
        return fail(error, QStringLiteral("not a valid libpq connection string"));
    }
    QString options;
    QString password;
    bool timeout = false;
    QString unusable;
    for (PQconninfoOption *o = opts; o->keyword; ++o) {
        // libpq returns an entry for every keyword it knows, with a null value for those the
        // string did not set. Null and empty ones are skipped, which leaves libpq's defaults in
        // force.
        if (!o->val || !*o->val)
            continue;
        const QString key = QString::fromLatin1(o->keyword);
        const QString value = QString::fromUtf8(o->val);
        if (key == QLatin1String("password")) {
            password = value;
            continue;
        }
        // Only the first such keyword is noted, and the loop runs on so that opts is freed in one
        // place. The error names the keyword but not its value.
        if (value.contains(QLatin1Char(';')) && unusable.isEmpty())
            unusable = key;
        timeout |= key == QLatin1String("connect_timeout");
        appendLibpqPair(options, key, value);
    }
    PQconninfoFree(opts);
    if (!unusable.isEmpty())
        return fail(error, QStringLiteral("libpq: the value of %1 holds a ';', which the driver cannot pass on")
                               .arg(unusable));
    // A server that does not answer must not hold a Start for minutes.
    if (!timeout)
        appendLibpqPair(options, QStringLiteral("connect_timeout"), QStringLiteral("10"));

    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
    db.setPassword(password);
    db.setConnectOptions(options);
    if (!db.open())
        return fail(error, QStringLiteral("cannot connect: %1").arg(sqlError(db.lastError())));
    // The server's NOTICEs ("... does not exist, skipping" while a schema
    // script runs) would go to standard error line by line: not ours to print.
    const QVariant handle = db.driver()->handle();
    // The type name is checked because the cast depends on it: constData() points to the stored
    // pointer, not to the PGconn itself, hence the extra level of indirection.
    if (handle.isValid() && qstrcmp(handle.typeName(), "PGconn*") == 0)
        if (PGconn *pg = *static_cast<PGconn *const *>(handle.constData()))
            PQsetNoticeProcessor(pg, [](void *, const char *) {}, nullptr);
    return true;
}

Backend Connection::backend() const { return d->backend; }

QString Connection::name() const { return d->name; }

bool Connection::isOpen() const { return d->db().isOpen(); }

QStringList Connection::notices() const { return d->notices; }

bool Connection::callProcedure(const QString &procedure, const ProcParams &params, ResultSet *rows,
                               QString *error)
{
    if (!isOpen())
        return d->fail(error, QStringLiteral("the database connection is closed"));
    return d->backend == Backend::Sqlite ? d->callSqlite(procedure, params, rows, error)
                                         : d->callOdbc(procedure, params, rows, error);
}

// An empty list means either that the procedure has no parameters or that the lookup failed; only
// *error tells which. The lookup fills the same cache that a later call uses.
QStringList Connection::procedureParameters(const QString &procedure, QString *error)
{
    QStringList names;
    if (d->backend == Backend::Sqlite) {
        Impl::SqliteProc *proc = nullptr;
        if (d->sqliteProcedure(procedure, &proc, error))
            names = proc->declared;
    } else {
        Impl::OdbcProc *proc = nullptr;
        if (d->odbcProcedure(procedure, &proc, error))
            for (const OdbcParameter &p : proc->params)
                names.append(p.name);
    }
    return names;
}

// The return value says whether the question could be answered, and *exists holds the answer. A
// false return with *exists false therefore does not mean that the procedure is absent.
bool Connection::procedureExists(const QString &procedure, bool *exists, QString *error)
{
    *exists = false;
    if (!isOpen())
        return d->fail(error, QStringLiteral("the database connection is closed"));
    if (d->backend != Backend::Sqlite) {
        const QString key = procedureBaseName(procedure).toLower();
        // Only positive answers are remembered. A procedure that was missing is asked for again
        // each time, so one installed while the connection is open will be found.
        if (d->knownProcedures.contains(key)) {
            *exists = true;
            return true;
        }
        QString why;
        PgRoutine routine;
        const bool asked = d->backend == Backend::Postgres
                               ? pgRoutine(d->db(), procedure, &routine, exists, &why)
                               : odbcProcedureExists(d->db(), procedure, exists, &why);
        if (!asked)
            return d->fail(error, why);
        if (*exists)
            d->knownProcedures.insert(key);
        return true;
    }
    QSqlQuery q = d->newQuery();
    if (!q.prepare(QStringLiteral("SELECT COUNT(*) FROM CMPP2_Procedures WHERE name = ?")))
        return d->fail(error, sqlError(q.lastError()));
    q.bindValue(0, procedureBaseName(procedure));
    // COUNT(*) gives exactly one row even when nothing matches, so a missing row counts as a
    // failure.
    if (!q.exec() || !q.next())
        return d->fail(error, sqlError(q.lastError()));
    *exists = q.value(0).toLongLong() > 0;
    return true;
}

bool Connection::beginTransaction(QString *error)
{
    if (!isOpen())
        return d->fail(error, QStringLiteral("the database connection is closed"));
    // Transactions do not nest: a second begin is refused and leaves the open one untouched.
    if (d->inTransaction)
        return d->fail(error, QStringLiteral("a transaction is already open"));
    if (d->backend == Backend::Sqlite) {
        // IMMEDIATE takes the write lock at once, so waiting for another writer happens here,
        // under the busy timeout. A plain BEGIN would start as a reader and could fail halfway
        // through, when its first write asks for the lock.
        if (!d->exec(QStringLiteral("BEGIN IMMEDIATE"), error))
            return false;
        ++d->transactionSerial;
    } else {
        QSqlDatabase db = d->db();
        if (!db.transaction())
            return d->fail(error, sqlError(db.lastError()));
    }
    d->inTransaction = true;
    return true;
}

// Whatever the outcome, no transaction is open afterwards. After a false return the work is
// undone, and the caller may begin again without a rollback of its own.
bool Connection::commitTransaction(QString *error)
{
    if (!d->inTransaction)
        return d->fail(error, QStringLiteral("no transaction is open"));
    bool ok = false;
    if (d->backend == Backend::Sqlite) {
        ok = d->exec(QStringLiteral("COMMIT"), error);
    } else {
        QSqlDatabase db = d->db();
        ok = db.commit() || d->fail(error, sqlError(db.lastError()));
    }
    if (!ok) {
        // inTransaction must still be true here, or the rollback would return without doing
        // anything. The rollback reports no error of its own, so the reason for the failed commit
        // stays in *error.
        rollbackTransaction();
        return false;
    }
    d->inTransaction = false;
    return true;
}

void Connection::rollbackTransaction()
{
    // With no transaction open this does nothing, so error paths can call it without checking
    // first.
    if (!d->inTransaction)
        return;
    d->inTransaction = false;
    if (d->backend == Backend::Sqlite)
        d->exec(QStringLiteral("ROLLBACK"), nullptr);
    else
        d->db().rollback();
}

bool Connection::inTransaction() const { return d->inTransaction; }

// Gives -1 with a true return when no lease length is set: on SQLite, without the CMPP2_Lease
// table, with an empty table, or with a NULL in it. False is kept for real failures.
bool Connection::leaseSeconds(qint64 *seconds, QString *error)
{
    *seconds = -1;
    if (!isOpen())
        return d->fail(error, QStringLiteral("the database connection is closed"));
    if (d->backend == Backend::Sqlite)
        return true; // a SQLite store serves one program: no claims
    bool present = false;
    // The table list is searched first because selecting from a missing table would be an error,
    // and on PostgreSQL that would also abort a transaction in progress. Case is ignored, as
    // PostgreSQL folds unquoted names to lower case, and a schema prefix such as "dbo." is
    // accepted.
    for (const QString &table : d->db().tables(QSql::Tables))
        if (table.compare(QLatin1String("CMPP2_Lease"), Qt::CaseInsensitive) == 0
            || table.endsWith(QLatin1String(".CMPP2_Lease"), Qt::CaseInsensitive))
            present = true;
    if (!present)
        return true;
    QSqlQuery q = d->newQuery();
    if (!q.exec(QStringLiteral("SELECT LeaseSeconds FROM CMPP2_Lease")))
        return d->fail(error, QStringLiteral("CMPP2_Lease: %1").arg(sqlError(q.lastError())));
    // Only the first row is read; further rows are ignored.
    if (q.next() && !q.value(0).isNull())
        *seconds = q.value(0).toLongLong();
    return true;
}

// Runs the statements in order and stops at the first failure. It opens no transaction itself, so
// statements that already ran stay in effect unless the caller has one open to roll back.
bool Connection::runScript(const QString &script, QString *error)
{
    for (const QString &stmt : splitSqlStatements(script))
        if (!d->exec(stmt, error))
            return false;
    return true;
}

} // namespace store
