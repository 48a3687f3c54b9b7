// An existing SQLite store keeps the procedure bodies it was created with
// until they are replaced. At open, a body still exactly as an earlier version
// of the program stored it takes the bundled one; a body the operator edited
// is the operator's and stays, with a notice. A bundled procedure the store
// lacks is added.
#include "store/SqliteUpgrade.h"

#include <QCryptographicHash>
#include "store/ConnectionImpl.h"

namespace store {
namespace {

struct ShippedBody {
    const char *name;
    const char *sha256; // of the body's UTF-8 bytes, as stored in CMPP2_Procedures
};

// Every body a released program has stored. When a bundled body changes, the
// hash of the one it replaces is added here (sha256sum of the old file), or
// stores created before keep the old body as if an operator had edited it.
const ShippedBody kShippedBodies[] = {
    {"CMPP2_GETMESSAGE", "fcd9ab9f2cbd5546d182dbd04d21f1e1d0b7bfa281b9e76c2a73ec3a10d057a9"},
    {"CMPP2_UPDATESUBMIT", "25fb1272787d69607704c07c43a77200a18bfea8fb550dea6b0e79c18cf606ff"},
    {"CMPP2_SUBMITHISTORY", "4b4a5d391d08388f33f935b49a6366e8b2b1710dc9200aee22f404f130ab2b09"},
    {"CMPP2_RECEIVEMESSAGE", "99b7cd1b948e71e37f8572888fb861206e504e846b0b59eae33de0ef424a4ff4"},
    {"CMPP2_RECEIVEREPORT", "7babda6bd51a83dd6773dfd57fe3d5950622df2ffed2ba352b0830f42fd9af2f"},
    // Before the CMPP 3.0 columns.
    {"CMPP2_GETMESSAGE", "8737a870956977fc4d154172e782ec743f963fd7aff34f8c26cea794a7c72b46"},
    {"CMPP2_UPDATESUBMIT", "dd2dc2b102d4d0ad33281234060e0efc1b9ffe31eebc7594ea4dbb5b364793f2"},
    {"CMPP2_UPDATESUBMIT_BATCH", "ae3241d9ffc38a8e3d4cd12af08ebc973626c42f51ae7108913f440262b4988d"},
    {"CMPP2_RECEIVEMESSAGE", "ce59ec3684b8565eb2384c2fbd9f9bc9d9b20432111f5cf4b411edcb7c618a9c"},
    {"CMPP2_RECEIVEMESSAGE_BATCH", "9f75b41732af9b96a85d2372497487f237f3372218958eefc638b13e748fc680"},
    {"CMPP2_RECEIVEREPORT", "83f64a938b34488ee542bf19bc9cea7a8fa4a7af520072be41700195a5029f38"},
    {"CMPP2_RECEIVEREPORT_BATCH", "2958c29a3fcc3f5137168eaa4d3cbe19b7bc4f6ad3948dccc87dba56be3dc183"},
    {"CMPP2_SUBMITERROR_BATCH", "6b1ec3e4abe3bdeb488e6c98017b4e74e56bc8992a506d6c4c1db636b37b0c2e"},
    {"CMPP2_EXPIRESUBMIT", "d2c313396761345d085bdb5b5451ddea0c3fda7779af86c84884fcdb5143e874"},
    // Before purge slices left with their rows.
    {"CMPP2_PURGE", "2ff51901d92730b3336a8367874af10b5bf8914627ec879a8d5d0ab104b6a449"},
    // Before a run's picks went on from where the last slice stopped.
    {"CMPP2_PURGE", "ad9f4f1f66530834cfd7ffac2dc9630d7cfc5026e7d46aa3b0401b1a0f0b972d"},
};

} // namespace

using namespace detail;

const QStringList &sqliteProcedureNames()
{
    static const QStringList names = {"CMPP2_GETMESSAGE", "CMPP2_UPDATESUBMIT", "CMPP2_SUBMITHISTORY",
                                      "CMPP2_RECEIVEMESSAGE", "CMPP2_RECEIVEREPORT", "CMPP2_SUBMITRETRY",
                                      "CMPP2_EXPIRESUBMIT", "CMPP2_PURGE", "CMPP2_UPDATESUBMIT_BATCH",
                                      "CMPP2_SUBMITHISTORY_BATCH", "CMPP2_SUBMITRETRY_BATCH",
                                      "CMPP2_SUBMITERROR_BATCH", "CMPP2_RECEIVEREPORT_BATCH",
                                      "CMPP2_RECEIVEMESSAGE_BATCH"};
    return names;
}

bool isShippedSqliteBody(const QString &name, const QString &body)
{
    const QByteArray hash = QCryptographicHash::hash(body.toUtf8(), QCryptographicHash::Sha256).toHex();
    for (const ShippedBody &shipped : kShippedBodies)
        if (name.compare(QLatin1String(shipped.name), Qt::CaseInsensitive) == 0 && hash == shipped.sha256)
            return true;
    return false;
}

QString keptProcedureNotice(const QString &name)
{
    return QStringLiteral("数据库过程%1已被修改,保留原过程.").arg(name);
}

bool Connection::Impl::upgradeSqliteProcedures(QStringList *notices, QString *error)
{
    QSqlQuery read = newQuery();
    if (!read.prepare(QStringLiteral("SELECT body FROM CMPP2_Procedures WHERE name = ?")))
        return fail(error, sqlError(read.lastError()));
    QSqlQuery write = newQuery();
    if (!write.prepare(QStringLiteral("INSERT INTO CMPP2_Procedures (name, body) VALUES (?, ?) "
                                      "ON CONFLICT (name) DO UPDATE SET body = excluded.body")))
        return fail(error, sqlError(write.lastError()));

    for (const QString &name : sqliteProcedureNames()) {
        const QString bundled = bundledSql(QStringLiteral("sqlite/%1.sql").arg(name));
        if (bundled.isEmpty())
            return fail(error, QStringLiteral("procedure %1 is not bundled in the program").arg(name));
        read.bindValue(0, name);
        if (!read.exec())
            return fail(error, QStringLiteral("reading procedure %1: %2").arg(name, sqlError(read.lastError())));
        const bool present = read.next();
        const QString body = present ? read.value(0).toString() : QString();
        read.finish();
        if (present && body == bundled)
            continue;
        if (present && !isShippedSqliteBody(name, body)) {
            if (notices)
                notices->append(keptProcedureNotice(name));
            continue;
        }
        write.bindValue(0, name);
        write.bindValue(1, bundled);
        if (!write.exec())
            return fail(error, QStringLiteral("storing procedure %1: %2").arg(name, sqlError(write.lastError())));
        write.finish();
    }
    return true;
}

} // namespace store
