// Which database an AdoConn string names. These forms are understood:
//   sqlite:PATH             the embedded store (relative paths from the program dir)
//   postgresql://...        PostgreSQL through libpq, as a URI or in libpq's
//   host=... dbname=...     keyword form, checked by libpq's own parser
//   Driver=...; / DSN=...;  an ODBC string, used as it stands through QODBC
//   Provider=SQLOLEDB...;   an ADO/OLE DB string for SQL Server, rewritten as ODBC
// Nothing derived from a password may leave this file except `target`, which
// goes to the driver and nowhere else.
#include "store/Database.h"
#include "store/KeyValueString.h"

#include <QDir>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include <libpq-fe.h>

#include <sql.h>
#include <sqlext.h>

namespace store {
namespace {

bool isPasswordKey(const QString &key)
{
    const QString k = key.toLower();
    return k == QLatin1String("pwd") || k == QLatin1String("password");
}

// The pairs again, with every password value replaced by "***".
QString redact(const QList<KeyValue> &pairs)
{
    QString out;
    for (const KeyValue &kv : pairs)
        appendOdbcPair(out, kv.key, isPasswordKey(kv.key) ? QStringLiteral("***") : kv.value);
    return out;
}

const KeyValue *find(const QList<KeyValue> &pairs, const char *key)
{
    for (const KeyValue &kv : pairs)
        if (kv.key.compare(QLatin1String(key), Qt::CaseInsensitive) == 0)
            return &kv;
    return nullptr;
}

QString valueOf(const QList<KeyValue> &pairs, const char *key)
{
    const KeyValue *kv = find(pairs, key);
    return kv ? kv->value : QString();
}

bool isTrue(const QString &v)
{
    const QString s = v.trimmed().toLower();
    return s == QLatin1String("sspi") || s == QLatin1String("true") || s == QLatin1String("yes");
}

ConnectionSpec unusable(const QString &why, const QList<KeyValue> &pairs = {})
{
    ConnectionSpec spec;
    spec.error = why;
    spec.redacted = redact(pairs);
    return spec;
}

// The OLE DB providers that reach SQL Server.
bool isSqlServerProvider(const QString &provider)
{
    static const QRegularExpression re(QStringLiteral("^(sqloledb|sqlncli|msoledbsql)"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re.match(provider.trimmed()).hasMatch();
}

QString pickSqlServerDriver(const QList<KeyValue> &pairs, const QStringList *knownDrivers)
{
    QString driver = valueOf(pairs, "Driver").trimmed();
    if (driver.startsWith(QLatin1Char('{')) && driver.endsWith(QLatin1Char('}')))
        driver = driver.mid(1, driver.size() - 2);
    if (!driver.isEmpty())
        return driver;
    const QStringList installed = knownDrivers ? *knownDrivers : installedOdbcDrivers();
    for (const QString &name : installed)
        if (name.contains(QLatin1String("SQL Server"), Qt::CaseInsensitive))
            return name;
    return QStringLiteral("FreeTDS");
}

// ADO → ODBC for SQL Server. Keys the ODBC drivers have no use for
// (Persist Security Info, Connect Timeout, ...) are dropped.
ConnectionSpec fromAdoSqlServer(const QList<KeyValue> &pairs, const QStringList *knownDrivers)
{
    QString server = valueOf(pairs, "Data Source").trimmed();
    if (server.isEmpty())
        server = valueOf(pairs, "Server").trimmed();
    if (server.isEmpty())
        return unusable(QStringLiteral("no Data Source in the connection string"), pairs);

    const QString driver = pickSqlServerDriver(pairs, knownDrivers);
    const bool freeTds = driver.compare(QLatin1String("FreeTDS"), Qt::CaseInsensitive) == 0;

    if (server == QLatin1String(".") || server.compare(QLatin1String("(local)"), Qt::CaseInsensitive) == 0)
        server = QStringLiteral("localhost");
    if (server.startsWith(QLatin1String("tcp:"), Qt::CaseInsensitive))
        server = server.mid(4);
    QString port;
    // "host,port" is SQL Server's own notation; FreeTDS wants the port apart.
    if (freeTds && server.contains(QLatin1Char(','))) {
        port = server.section(QLatin1Char(','), 1).trimmed();
        server = server.section(QLatin1Char(','), 0, 0).trimmed();
    }

    QList<KeyValue> out;
    out.append({QStringLiteral("Driver"), driver});
    out.append({QStringLiteral("Server"), server});
    if (!port.isEmpty())
        out.append({QStringLiteral("Port"), port});
    const QString catalog = valueOf(pairs, "Initial Catalog").isEmpty() ? valueOf(pairs, "Database")
                                                                        : valueOf(pairs, "Initial Catalog");
    if (!catalog.isEmpty())
        out.append({QStringLiteral("Database"), catalog});
    if (isTrue(valueOf(pairs, "Integrated Security")) || isTrue(valueOf(pairs, "Trusted_Connection"))) {
        out.append({QStringLiteral("Trusted_Connection"), QStringLiteral("Yes")});
    } else {
        const KeyValue *user = find(pairs, "User ID");
        if (!user)
            user = find(pairs, "UID");
        if (user)
            out.append({QStringLiteral("UID"), user->value});
        const KeyValue *pwd = find(pairs, "Password");
        if (!pwd)
            pwd = find(pairs, "PWD");
        if (pwd)
            out.append({QStringLiteral("PWD"), pwd->value});
    }
    if (const KeyValue *app = find(pairs, "Application Name"))
        out.append({QStringLiteral("APP"), app->value});
    if (const KeyValue *ws = find(pairs, "Workstation ID"))
        out.append({QStringLiteral("WSID"), ws->value});

    ConnectionSpec spec;
    spec.backend = Backend::Odbc;
    for (const KeyValue &kv : out)
        appendOdbcPair(spec.target, kv.key, kv.value);
    spec.redacted = redact(out);
    return spec;
}

} // namespace

QStringList installedOdbcDrivers()
{
    QStringList names;
    SQLHENV env = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)))
        return names;
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLCHAR desc[512];
    SQLCHAR attrs[2048];
    SQLSMALLINT descLen = 0, attrLen = 0;
    SQLUSMALLINT direction = SQL_FETCH_FIRST;
    while (SQL_SUCCEEDED(SQLDrivers(env, direction, desc, sizeof desc, &descLen, attrs, sizeof attrs,
                                    &attrLen))) {
        names.append(QString::fromLocal8Bit(reinterpret_cast<const char *>(desc)));
        direction = SQL_FETCH_NEXT;
    }
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return names;
}

namespace {

// --- libpq

bool isLibpqPasswordKey(const QString &key)
{
    return key == QLatin1String("password") || key == QLatin1String("sslpassword");
}

bool isLibpqUri(const QString &s)
{
    return s.startsWith(QLatin1String("postgresql://"), Qt::CaseInsensitive)
           || s.startsWith(QLatin1String("postgres://"), Qt::CaseInsensitive);
}

// The keywords this libpq knows ("host", "dbname", "sslmode", ...).
const QSet<QString> &libpqKeywords()
{
    static const QSet<QString> names = [] {
        QSet<QString> out;
        if (PQconninfoOption *opts = PQconndefaults()) {
            for (PQconninfoOption *o = opts; o->keyword; ++o)
                out.insert(QString::fromLatin1(o->keyword));
            PQconninfoFree(opts);
        }
        return out;
    }();
    return names;
}

// A keyword string meant for libpq: no ';' (ODBC's separator) and a first
// key libpq knows, spelt as libpq spells it.
bool looksLikeLibpqKeywords(const QString &s)
{
    if (s.contains(QLatin1Char(';')))
        return false;
    const qsizetype eq = s.indexOf(QLatin1Char('='));
    return eq > 0 && libpqKeywords().contains(s.left(eq).trimmed());
}

// The URI with the password of its user part and every password=
// parameter replaced by "***"; the raw (still percent-encoded) passwords go
// to *raw.
QString redactUri(const QString &uri, QStringList *raw)
{
    QString out = uri;
    const qsizetype start = out.indexOf(QLatin1String("://")) + 3;
    // libpq looks for the user part up to the first '/' (the database).
    qsizetype at = -1;
    for (qsizetype i = start; i < out.size() && out.at(i) != QLatin1Char('/'); ++i)
        if (out.at(i) == QLatin1Char('@')) {
            at = i;
            break;
        }
    if (at > 0) {
        const qsizetype colon = out.indexOf(QLatin1Char(':'), start);
        if (colon >= 0 && colon < at) {
            raw->append(out.mid(colon + 1, at - colon - 1));
            out.replace(colon + 1, at - colon - 1, QStringLiteral("***"));
        }
    }
    const qsizetype query = out.indexOf(QLatin1Char('?'), at > 0 ? at : start);
    if (query < 0)
        return out;
    QStringList params = out.mid(query + 1).split(QLatin1Char('&'));
    for (QString &param : params) {
        const qsizetype eq = param.indexOf(QLatin1Char('='));
        if (eq > 0 && isLibpqPasswordKey(QUrl::fromPercentEncoding(param.left(eq).toUtf8()))) {
            raw->append(param.mid(eq + 1));
            param = param.left(eq + 1) + QStringLiteral("***");
        }
    }
    return out.left(query + 1) + params.join(QLatin1Char('&'));
}

ConnectionSpec fromLibpq(const QString &s)
{
    const bool uri = isLibpqUri(s);
    // libpq's own reading decides what is valid; its message is passed on
    // only when it names a keyword, since others may quote a piece of the
    // string, and that piece may be a password.
    char *parseError = nullptr;
    PQconninfoOption *opts = PQconninfoParse(s.toUtf8().constData(), &parseError);
    if (!opts) {
        QString why = parseError ? QString::fromUtf8(parseError).trimmed() : QString();
        PQfreemem(parseError);
        if (!why.startsWith(QLatin1String("invalid connection option")))
            why = uri ? QStringLiteral("not a valid PostgreSQL URI")
                      : QStringLiteral("not a valid libpq connection string (quote values that hold blanks: key='a b')");
        return unusable(QStringLiteral("libpq: %1").arg(why));
    }
    ConnectionSpec spec;
    spec.backend = Backend::Postgres;
    spec.target = s;
    for (PQconninfoOption *o = opts; o->keyword; ++o)
        if (o->val && *o->val && isLibpqPasswordKey(QString::fromLatin1(o->keyword)))
            spec.secrets.append(QString::fromUtf8(o->val));
    PQconninfoFree(opts);

    if (uri) {
        QStringList raw;
        spec.redacted = redactUri(s, &raw);
        for (const QString &r : raw)
            if (!r.isEmpty() && !spec.secrets.contains(r))
                spec.secrets.append(r);
    } else {
        QList<KeyValue> pairs;
        parseLibpqKeywords(s, &pairs);
        for (const KeyValue &kv : pairs)
            appendLibpqPair(spec.redacted, kv.key, isLibpqPasswordKey(kv.key) ? QStringLiteral("***") : kv.value);
    }
    spec.secrets.removeAll(QString());
    return spec;
}

// knownDrivers null: ask unixODBC, and only when the ADO form needs a driver.
ConnectionSpec parse(const QString &adoConn, const QString &programDir, const QStringList *knownDrivers)
{
    const QString s = adoConn.trimmed();
    if (s.isEmpty())
        return unusable(QStringLiteral("empty connection string"));

    if (s.startsWith(QLatin1String("sqlite:"), Qt::CaseInsensitive)) {
        const QString path = s.mid(7).trimmed();
        if (path.isEmpty())
            return unusable(QStringLiteral("sqlite: without a file path"));
        ConnectionSpec spec;
        spec.backend = Backend::Sqlite;
        spec.target = QDir::cleanPath(QDir(programDir).absoluteFilePath(path));
        spec.redacted = QStringLiteral("sqlite:") + spec.target;
        return spec;
    }

    if (isLibpqUri(s) || looksLikeLibpqKeywords(s))
        return fromLibpq(s);

    QList<KeyValue> pairs;
    if (!parseKeyValueString(s, &pairs) || pairs.isEmpty())
        return unusable(QStringLiteral("not a connection string"));

    if (const KeyValue *provider = find(pairs, "Provider")) {
        if (isSqlServerProvider(provider->value))
            return fromAdoSqlServer(pairs, knownDrivers);
        // MSDASQL is "OLE DB over ODBC": what follows the provider is ODBC already.
        if (provider->value.trimmed().startsWith(QLatin1String("MSDASQL"), Qt::CaseInsensitive)) {
            QList<KeyValue> rest;
            for (const KeyValue &kv : pairs)
                if (&kv != provider)
                    rest.append(kv);
            ConnectionSpec spec;
            spec.backend = Backend::Odbc;
            for (const KeyValue &kv : rest)
                appendOdbcPair(spec.target, kv.key, kv.value);
            spec.redacted = redact(rest);
            if (!find(rest, "Driver") && !find(rest, "DSN") && !find(rest, "FILEDSN"))
                return unusable(QStringLiteral("MSDASQL without Driver or DSN"), rest);
            return spec;
        }
        return unusable(QStringLiteral("unsupported OLE DB provider \"%1\"").arg(provider->value.trimmed()),
                        pairs);
    }

    if (find(pairs, "Driver") || find(pairs, "DSN") || find(pairs, "FILEDSN")) {
        ConnectionSpec spec;
        spec.backend = Backend::Odbc;
        spec.target = s;
        spec.redacted = redact(pairs);
        return spec;
    }

    // ADO without a Provider key but with SQL Server's keywords.
    if (find(pairs, "Data Source") || find(pairs, "Initial Catalog"))
        return fromAdoSqlServer(pairs, knownDrivers);

    return unusable(QStringLiteral("no Driver, DSN, Provider or Data Source in the connection string"),
                    pairs);
}

// The ODBC and ADO forms' passwords (the libpq form has its own).
ConnectionSpec withSecrets(ConnectionSpec spec, const QString &adoConn)
{
    if (spec.backend == Backend::Postgres || spec.backend == Backend::Sqlite)
        return spec;
    QList<KeyValue> pairs;
    parseKeyValueString(adoConn, &pairs);
    for (const KeyValue &kv : pairs)
        if (isPasswordKey(kv.key) && !kv.value.isEmpty() && !spec.secrets.contains(kv.value))
            spec.secrets.append(kv.value);
    return spec;
}

} // namespace

ConnectionSpec parseConnectionString(const QString &adoConn, const QString &programDir)
{
    return withSecrets(parse(adoConn, programDir, nullptr), adoConn);
}

ConnectionSpec parseConnectionString(const QString &adoConn, const QString &programDir,
                                     const QStringList &odbcDrivers)
{
    return withSecrets(parse(adoConn, programDir, &odbcDrivers), adoConn);
}

} // namespace store
