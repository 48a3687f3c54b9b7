// One database connection and the procedure calls made on it. SQLite keeps
// the procedure bodies in CMPP2_Procedures and runs them here; ODBC servers
// run their own procedures, whose parameter lists come from the catalog once
// per connection. Values are always bound, never pasted into SQL text.
#include "store/Database.h"
#include "store/KeyValueString.h"
#include "store/OdbcCatalog.h"
#include "store/SqlText.h"
#include "cmpp/Gbk.h"

#include <QAtomicInteger>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUrl>
#include <limits>
#include <optional>

#include <sql.h>
#include <sqlext.h>

namespace store {
namespace {

const char *const kProcedureNames[] = {"CMPP2_GETMESSAGE", "CMPP2_UPDATESUBMIT", "CMPP2_SUBMITHISTORY",
                                       "CMPP2_RECEIVEMESSAGE", "CMPP2_RECEIVEREPORT"};

// The CMPP2_Submit columns copied into CMPP2_Submit_Error, in this order.
const char *const kSubmitColumns[] = {
    "MT_SequenceID", "MT_SendCount", "MT_BaseFetchFlag", "MT_Date", "Msg_Id", "Pk_total",
    "Pk_number", "Registered_Delivery", "Msg_level", "Service_Id", "Fee_UserType",
    "Fee_terminal_Id", "TP_pId", "TP_udhi", "Msg_Fmt", "Msg_src", "FeeType", "FeeCode",
    "ValId_Time", "At_Time", "Src_Id", "Dest_terminal_Id", "Msg_Content"};

QString nextConnectionName()
{
    static QAtomicInteger<quint64> counter;
    return QStringLiteral("cmpp2-store-%1").arg(counter.fetchAndAddRelaxed(1) + 1);
}

QString procedureBaseName(const QString &procedure)
{
    const qsizetype semi = procedure.indexOf(QLatin1Char(';'));
    return (semi < 0 ? procedure : procedure.left(semi)).trimmed();
}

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
    if (v.isNull())
        return v;
    if (isIntegral(v))
        return QVariant(v.toLongLong());
    return v;
}

// "@Name" for messages, whichever way the caller spelt it.
QString atName(const QString &name)
{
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

} // namespace

QString bundledSql(const QString &path)
{
    QFile f(QStringLiteral(":/sql/") + path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.readAll());
}

int ResultSet::indexOf(const QString &column) const
{
    for (int i = 0; i < columns.size(); ++i)
        if (columns.at(i).compare(column, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

struct Connection::Impl {
    QString name;
    Backend backend = Backend::None;
    QString secret; // the password, to keep it out of driver messages

    QSqlDatabase db() const { return QSqlDatabase::database(name, false); }
    QString scrub(QString text) const
    {
        if (!secret.isEmpty())
            text.replace(secret, QStringLiteral("***"));
        return text;
    }
    bool fail(QString *error, const QString &text) const
    {
        if (error)
            *error = scrub(text);
        return false;
    }
    QSqlQuery newQuery() const
    {
        QSqlQuery q(db());
        q.setForwardOnly(true);
        return q;
    }

    // --- ODBC: the catalog's answer and the prepared call, per procedure
    struct OdbcProc {
        QList<OdbcParameter> params;
        std::optional<QSqlQuery> call;
    };
    QHash<QString, OdbcProc> odbcProcs; // key: lower-case procedure name

    // --- SQLite: a body and its prepared statements, per procedure
    struct SqliteProc {
        QString body;
        QList<PositionalStatement> statements;
        QList<QSqlQuery> queries;
        QStringList declared; // lower-case names in order of first use
    };
    QHash<QString, SqliteProc> sqliteProcs;
    std::optional<QSqlQuery> bodyQuery;

    // --- the error copy
    std::optional<QSqlQuery> submitRead, errorSeen, errorInsert;

    bool exec(const QString &sql, QString *error)
    {
        QSqlQuery q = newQuery();
        if (!q.exec(sql))
            return fail(error, sqlError(q.lastError()));
        return true;
    }

    bool odbcProcedure(const QString &procedure, OdbcProc **out, QString *error);
    bool sqliteProcedure(const QString &procedure, SqliteProc **out, QString *error);
    bool callOdbc(const QString &procedure, const ProcParams &params, ResultSet *rows, QString *error);
    bool callSqlite(const QString &procedure, const ProcParams &params, ResultSet *rows, QString *error);
    bool createSqliteSchema(bool *created, QString *error);
};

namespace {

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

// A value in the type the server declared for the parameter, as ADO converts
// a value set on a refreshed parameter. False when it does not convert.
bool toDeclaredType(const QVariant &in, short dataType, QVariant *out)
{
    const QVariant v = normalized(in);
    auto integer = [&](qint64 lo, qint64 hi, auto tag) {
        using T = decltype(tag);
        if (v.isNull()) {
            *out = QVariant(QMetaType::fromType<T>());
            return true;
        }
        bool ok = false;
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
    case SQL_TINYINT:
        return integer(std::numeric_limits<qint16>::min(), std::numeric_limits<qint16>::max(), short());
    case SQL_CHAR: case SQL_VARCHAR: case SQL_LONGVARCHAR:
    case SQL_WCHAR: case SQL_WVARCHAR: case SQL_WLONGVARCHAR:
        *out = v.isNull() ? QVariant(QMetaType::fromType<QString>()) : QVariant(v.toString());
        return true;
    default:
        *out = v;
        return true;
    }
}

} // namespace

bool Connection::Impl::odbcProcedure(const QString &procedure, OdbcProc **out, QString *error)
{
    const QString key = procedureBaseName(procedure).toLower();
    auto it = odbcProcs.find(key);
    if (it == odbcProcs.end()) {
        OdbcProc proc;
        QString why;
        if (!odbcProcedureParameters(db(), procedure, &proc.params, &why))
            return fail(error, QStringLiteral("%1: %2").arg(procedure, why));
        it = odbcProcs.insert(key, std::move(proc));
    }
    *out = &it.value();
    return true;
}

bool Connection::Impl::callOdbc(const QString &procedure, const ProcParams &params, ResultSet *rows,
                                QString *error)
{
    OdbcProc *proc = nullptr;
    if (!odbcProcedure(procedure, &proc, error))
        return false;

    // Every name the caller sets must be declared: fail before anything runs.
    QList<QVariant> values(proc->params.size());
    QList<bool> given(proc->params.size(), false);
    for (const auto &[name, value] : params) {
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
    for (int i = 0; i < proc->params.size(); ++i)
        if (!given[i])
            toDeclaredType(QVariant(), proc->params.at(i).dataType, &values[i]);

    if (!proc->call) {
        QStringList marks;
        for (int i = 0; i < proc->params.size(); ++i)
            marks.append(QStringLiteral("?"));
        const QString sql = marks.isEmpty()
                                ? QStringLiteral("{CALL %1}").arg(procedureBaseName(procedure))
                                : QStringLiteral("{CALL %1(%2)}").arg(procedureBaseName(procedure),
                                                                       marks.join(QLatin1Char(',')));
        QSqlQuery q = newQuery();
        if (!q.prepare(sql))
            return fail(error, QStringLiteral("%1: %2").arg(procedure, sqlError(q.lastError())));
        proc->call = std::move(q);
    }
    QSqlQuery &q = *proc->call;
    for (int i = 0; i < proc->params.size(); ++i) {
        const short dir = proc->params.at(i).direction;
        const QSql::ParamType type = dir == SQL_PARAM_OUTPUT         ? QSql::Out
                                     : dir == SQL_PARAM_INPUT_OUTPUT ? QSql::InOut
                                                                     : QSql::In;
        q.bindValue(i, values.at(i), type);
    }
    if (!q.exec()) {
        const QString why = sqlError(q.lastError());
        q.finish();
        return fail(error, QStringLiteral("%1: %2").arg(procedure, why));
    }
    if (rows) {
        if (q.isSelect())
            readRows(q, rows);
        else
            *rows = ResultSet();
    }
    q.finish();
    return true;
}

bool Connection::Impl::sqliteProcedure(const QString &procedure, SqliteProc **out, QString *error)
{
    const QString base = procedureBaseName(procedure);
    if (!bodyQuery) {
        QSqlQuery q = newQuery();
        if (!q.prepare(QStringLiteral("SELECT body FROM CMPP2_Procedures WHERE name = ?")))
            return fail(error, QStringLiteral("%1: %2").arg(procedure, sqlError(q.lastError())));
        bodyQuery = std::move(q);
    }
    // The body is read at every call so that a changed procedure takes
    // effect at once; its statements stay prepared while it is unchanged.
    bodyQuery->bindValue(0, base);
    if (!bodyQuery->exec())
        return fail(error, QStringLiteral("%1: %2").arg(procedure, sqlError(bodyQuery->lastError())));
    const bool found = bodyQuery->next();
    const QString body = found ? bodyQuery->value(0).toString() : QString();
    bodyQuery->finish();
    if (!found)
        return fail(error, QStringLiteral("no procedure %1 in CMPP2_Procedures").arg(base));

    SqliteProc &proc = sqliteProcs[base.toLower()];
    if (proc.body != body || proc.statements.isEmpty()) {
        proc = SqliteProc();
        proc.body = body;
        for (const QString &stmt : splitSqlStatements(body)) {
            PositionalStatement ps = toPositional(stmt);
            for (const QString &p : ps.params)
                if (!proc.declared.contains(p))
                    proc.declared.append(p);
            proc.statements.append(ps);
        }
        if (proc.statements.isEmpty())
            return fail(error, QStringLiteral("procedure %1 has an empty body").arg(base));
    }
    *out = &proc;
    return true;
}

bool Connection::Impl::callSqlite(const QString &procedure, const ProcParams &params, ResultSet *rows,
                                  QString *error)
{
    SqliteProc *proc = nullptr;
    if (!sqliteProcedure(procedure, &proc, error))
        return false;

    QHash<QString, QVariant> values;
    for (const auto &[name, value] : params) {
        const QString key = normalizeParameterName(name);
        if (!proc->declared.contains(key))
            return fail(error, QStringLiteral("%1 has no parameter %2").arg(procedure, atName(name)));
        values.insert(key, normalized(value));
    }

    while (proc->queries.size() < proc->statements.size()) {
        QSqlQuery q = newQuery();
        if (!q.prepare(proc->statements.at(proc->queries.size()).sql)) {
            const QString why = sqlError(q.lastError());
            proc->queries.clear();
            return fail(error, QStringLiteral("%1: %2").arg(procedure, why));
        }
        proc->queries.append(q);
    }

    // IMMEDIATE takes the write lock up front: a deferred transaction that
    // reads first may find the lock taken when it comes to write, and fail
    // at once instead of waiting.
    if (!exec(QStringLiteral("BEGIN IMMEDIATE"), error))
        return false;
    ResultSet last;
    for (int i = 0; i < proc->statements.size(); ++i) {
        QSqlQuery &q = proc->queries[i];
        const QStringList &names = proc->statements.at(i).params;
        for (int p = 0; p < names.size(); ++p)
            q.bindValue(p, values.value(names.at(p)));
        if (!q.exec()) {
            const QString why = sqlError(q.lastError());
            q.finish();
            exec(QStringLiteral("ROLLBACK"), nullptr);
            return fail(error, QStringLiteral("%1: %2").arg(procedure, why));
        }
        if (q.isSelect() && rows)
            readRows(q, &last);
        q.finish();
    }
    if (!exec(QStringLiteral("COMMIT"), error)) {
        exec(QStringLiteral("ROLLBACK"), nullptr);
        return false;
    }
    if (rows)
        *rows = last;
    return true;
}

bool Connection::Impl::createSqliteSchema(bool *created, QString *error)
{
    if (!exec(QStringLiteral("BEGIN IMMEDIATE"), error))
        return false;
    auto rollback = [&](const QString &why) {
        exec(QStringLiteral("ROLLBACK"), nullptr);
        return fail(error, why);
    };
    // Checked inside the write lock: two connections opening a new file at
    // once create the schema once.
    QSqlQuery count = newQuery();
    if (!count.exec(QStringLiteral("SELECT COUNT(*) FROM sqlite_master")) || !count.next())
        return rollback(sqlError(count.lastError()));
    const bool empty = count.value(0).toLongLong() == 0;
    count.finish();
    if (empty) {
        const QString schema = bundledSql(QStringLiteral("sqlite/schema.sql"));
        if (schema.isEmpty())
            return rollback(QStringLiteral("the SQLite schema is not bundled in the program"));
        for (const QString &stmt : splitSqlStatements(schema)) {
            QString why;
            if (!exec(stmt, &why))
                return rollback(QStringLiteral("creating the schema: %1").arg(why));
        }
        QSqlQuery insert = newQuery();
        insert.prepare(QStringLiteral("INSERT INTO CMPP2_Procedures (name, body) VALUES (?, ?)"));
        for (const char *name : kProcedureNames) {
            const QString body = bundledSql(QStringLiteral("sqlite/%1.sql").arg(QLatin1String(name)));
            insert.bindValue(0, QString::fromLatin1(name));
            insert.bindValue(1, body);
            if (body.isEmpty() || !insert.exec())
                return rollback(QStringLiteral("storing procedure %1: %2")
                                    .arg(QLatin1String(name), sqlError(insert.lastError())));
        }
    }
    if (!exec(QStringLiteral("COMMIT"), error))
        return rollback(QStringLiteral("creating the schema failed"));
    if (created)
        *created = empty;
    return true;
}

Connection::Connection() : d(std::make_unique<Impl>()) {}

Connection::~Connection()
{
    // Every query must be gone before the connection can be removed.
    d->odbcProcs.clear();
    d->sqliteProcs.clear();
    d->bodyQuery.reset();
    d->submitRead.reset();
    d->errorSeen.reset();
    d->errorInsert.reset();
    {
        QSqlDatabase db = d->db();
        if (db.isValid())
            db.close();
    }
    QSqlDatabase::removeDatabase(d->name);
}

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

    if (spec.backend == Backend::Sqlite) {
        const QFileInfo file(spec.target);
        if (!file.dir().exists()) {
            why = QStringLiteral("the directory of %1 does not exist").arg(spec.target);
            return nullptr;
        }
        if (mode == OpenMode::MustExist && !file.exists()) {
            why = QStringLiteral("%1 does not exist").arg(spec.target);
            return nullptr;
        }
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), c->d->name);
        // A URI so that mode=rw can refuse to create a file that has gone.
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=5000"));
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
        if (!c->d->exec(QStringLiteral("PRAGMA journal_mode=WAL"), &pragmaError)) {
            why = QStringLiteral("cannot open %1: %2").arg(spec.target, pragmaError);
            return nullptr;
        }
        if (mode == OpenMode::Create && !c->d->createSqliteSchema(created, &why))
            return nullptr;
        return c;
    }

    // ODBC. The password is kept only to take it out of driver messages.
    QList<KeyValue> pairs;
    parseKeyValueString(spec.target, &pairs);
    for (const KeyValue &kv : pairs)
        if (kv.key.compare(QLatin1String("pwd"), Qt::CaseInsensitive) == 0
            || kv.key.compare(QLatin1String("password"), Qt::CaseInsensitive) == 0)
            c->d->secret = kv.value;

    // QODBC puts "DSN=" in front of a string that names neither DRIVER= nor
    // SERVER=, so a DSN string is handed over without its own "DSN=".
    QString name = spec.target;
    if (!name.contains(QLatin1String("DRIVER="), Qt::CaseInsensitive)
        && !name.contains(QLatin1String("SERVER="), Qt::CaseInsensitive)) {
        QString rest;
        QString dsn;
        for (const KeyValue &kv : pairs) {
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
        why = c->d->scrub(QStringLiteral("cannot connect: %1").arg(sqlError(db.lastError())));
        return nullptr;
    }
    return c;
}

Backend Connection::backend() const { return d->backend; }

QString Connection::name() const { return d->name; }

bool Connection::isOpen() const { return d->db().isOpen(); }

bool Connection::callProcedure(const QString &procedure, const ProcParams &params, ResultSet *rows,
                               QString *error)
{
    if (!isOpen())
        return d->fail(error, QStringLiteral("the database connection is closed"));
    return d->backend == Backend::Sqlite ? d->callSqlite(procedure, params, rows, error)
                                         : d->callOdbc(procedure, params, rows, error);
}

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

bool Connection::runScript(const QString &script, QString *error)
{
    for (const QString &stmt : splitSqlStatements(script))
        if (!d->exec(stmt, error))
            return false;
    return true;
}

bool Connection::copySubmitToError(quint32 sequenceId, quint32 result, const QString &errorInfo,
                                   bool *copied, QString *error)
{
    *copied = false;
    if (!isOpen())
        return d->fail(error, QStringLiteral("the database connection is closed"));
    auto prepared = [&](std::optional<QSqlQuery> &slot, const QString &sql) -> QSqlQuery * {
        if (!slot) {
            QSqlQuery q = d->newQuery();
            if (!q.prepare(sql)) {
                d->fail(error, sqlError(q.lastError()));
                return nullptr;
            }
            slot = std::move(q);
        }
        return &*slot;
    };

    // Sequence_Ids start again at every program start: of several rows with
    // this one, the most recent is the submission being answered.
    QSqlQuery *read = prepared(d->submitRead, QStringLiteral(
        "SELECT * FROM CMPP2_Submit WHERE MT_SequenceID = ? ORDER BY MT_Date DESC"));
    if (!read)
        return false;
    read->bindValue(0, qint64(sequenceId));
    if (!read->exec()) {
        const QString why = sqlError(read->lastError());
        read->finish();
        return d->fail(error, QStringLiteral("reading CMPP2_Submit: %1").arg(why));
    }
    if (!read->next()) {
        read->finish();
        return true; // no such submission: nothing is written
    }
    const QSqlRecord rec = read->record();
    QVariantList values;
    for (const char *column : kSubmitColumns) {
        const int at = rec.indexOf(QLatin1String(column));
        if (at < 0) {
            read->finish();
            return d->fail(error, QStringLiteral("CMPP2_Submit has no column %1").arg(QLatin1String(column)));
        }
        values.append(read->value(at));
    }
    read->finish();

    // A replay after a crash may bring the same rejection again: one copy per send.
    QSqlQuery *seen = prepared(d->errorSeen, QStringLiteral(
        "SELECT COUNT(*) FROM CMPP2_Submit_Error WHERE MT_SequenceID = ? AND MT_Date = ? AND ErrorCode = ?"));
    if (!seen)
        return false;
    seen->bindValue(0, values.at(0));
    seen->bindValue(1, values.at(3));
    seen->bindValue(2, qint64(result));
    if (!seen->exec() || !seen->next()) {
        const QString why = sqlError(seen->lastError());
        seen->finish();
        return d->fail(error, QStringLiteral("reading CMPP2_Submit_Error: %1").arg(why));
    }
    const bool already = seen->value(0).toLongLong() > 0;
    seen->finish();
    if (already) {
        *copied = true;
        return true;
    }

    QStringList columns, marks;
    for (const char *column : kSubmitColumns) {
        columns.append(QLatin1String(column));
        marks.append(QStringLiteral("?"));
    }
    columns << QStringLiteral("ErrorCode") << QStringLiteral("ErrorInfo");
    marks << QStringLiteral("?") << QStringLiteral("?");
    QSqlQuery *insert = prepared(d->errorInsert,
                                 QStringLiteral("INSERT INTO CMPP2_Submit_Error (%1) VALUES (%2)")
                                     .arg(columns.join(QStringLiteral(", ")), marks.join(QStringLiteral(", "))));
    if (!insert)
        return false;
    int i = 0;
    for (const QVariant &v : values)
        insert->bindValue(i++, v);
    insert->bindValue(i++, qint64(result));
    insert->bindValue(i++, nonNull(errorInfo));
    if (!insert->exec()) {
        const QString why = sqlError(insert->lastError());
        insert->finish();
        return d->fail(error, QStringLiteral("writing CMPP2_Submit_Error: %1").arg(why));
    }
    insert->finish();
    *copied = true;
    return true;
}

} // namespace store
