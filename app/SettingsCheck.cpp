/*
 * Checks a program directory's configuration and gathers the findings in a SettingsCheckReport:
 * problems for what is wrong, notes for what is merely worth knowing. The widest entry,
 * checkProgramDirectory, parses the ini file once, judges the settings, then asks the database
 * about its procedures and lease, and last looks at the journal. Helpers append to the caller's
 * report or return a line for it, so one run lists many findings instead of stopping at the first.
 * Text quoted from the settings or from a database driver can hold a password, so such values are
 * masked before they join the report.
 */
#include "app/SettingsCheck.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>
#include <QUrl>

#include "api/Tokens.h"
#include "app/Settings.h"
#include "store/Batch.h"
#include "store/Database.h"
#include "store/Journal.h"
#include "store/KeyValueString.h"
#include "store/Purge.h"

namespace {

const QString kSection = QStringLiteral("Option");

// The name is a plain C string so that the table below can be constexpr; it becomes a
// QLatin1String at the lookup.
struct IntegerKey {
    const char *name;
    // Serves only the text of the problem line. Loading does not take its default from this table,
    // so the number must be kept equal to the one in Settings.h, or the line names a default that
    // is not used.
    qint32 def;
};

// Every integer key the program reads, with the default it falls back to.
constexpr IntegerKey kIntegerKeys[] = {
    {"Port", 7890},       {"DelayTime", 20},     {"MaxRecCount", 500},
    {"ClearInfoLineCount", 1000}, {"LoopTime", 1000}, {"CheckTime", 60000},
    {"RecordThreads", 4}, {"MetricsPort", 0},   {"Connections", 1},
    {"KeepDays", 0},      {"KeepLogDays", 0},
    {"ApiPort", 0},
};

// A host connectToHost() can dial: an IP literal, or a DNS name. Digits and
// dots alone must be a valid IPv4 address ("300.1.1.1" is not a name).
bool dialableHost(const QString &host)
{
    // Also keeps an empty text away from the patterns below.
    if (host.isEmpty())
        return false;
    // Static, so the pattern is compiled on the first call and reused.
    static const QRegularExpression digitsAndDots(QStringLiteral("^[0-9.]+$"));
    if (digitsAndDots.match(host).hasMatch() || host.contains(u':'))
        return !QHostAddress(host).isNull();
    // The lookahead limits the whole text to 253 characters. Each label has 1 to 63 letters,
    // digits or hyphens and neither starts nor ends with a hyphen; one closing dot is allowed. So
    // "gw-1" and "gw-1.example." pass, while "-gw", "gw_1" and "a..b" fail.
    static const QRegularExpression name(QStringLiteral(
        "^(?=.{1,253}$)([A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)(\\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*\\.?$"));
    return name.match(host).hasMatch();
}

// Brings a parameter name to one form for comparing: "@SubmitID", ":submitid" and "SubmitID" all
// become "submitid". Both sides of a comparison must pass through here, because databases differ
// in the prefix and in the case they report.
QString normalizedParameter(QString name)
{
    // A loop, so more than one leading marker is stripped as well.
    while (name.startsWith(u'@') || name.startsWith(u':'))
        name.remove(0, 1);
    return name.toLower();
}

} // namespace

// The list that checkDatabase compares with the parameters each procedure declares, and from which
// instanceNote takes its procedure names. A parameter added to one of these calls must be added
// here too, or the check stays silent about a database that lacks it. The list is built on the
// first call and lives until the program ends, so the returned reference stays valid.
const QList<ProcedureCall> &programProcedureCalls()
{
    // The calls of the outbox, the SUBMIT_RESP handling and the recording
    // jobs: each name here is passed on every call of that procedure.
    static const QList<ProcedureCall> calls = {
        {QStringLiteral("CMPP2_GETMESSAGE"), {QStringLiteral("@MT_BaseFetchFlag")}},
        {QStringLiteral("CMPP2_UPDATESUBMIT"), {QStringLiteral("@SubmitID"), QStringLiteral("@MT_SequenceID")}},
        {QStringLiteral("CMPP2_SUBMITHISTORY"), {QStringLiteral("@SequenceID"), QStringLiteral("@Msg_Id")}},
        {QStringLiteral("CMPP2_RECEIVEMESSAGE"),
         {QStringLiteral("@Msg_ID"), QStringLiteral("@Dest_Id"), QStringLiteral("@Service_Id"),
          QStringLiteral("@TP_pid"), QStringLiteral("@TP_udhi"), QStringLiteral("@Msg_Fmt"),
          QStringLiteral("@Src_terminal_Id"), QStringLiteral("@Registered_Delivery"),
          QStringLiteral("@Msg_Length"), QStringLiteral("@Msg_Content")}},
        {QStringLiteral("CMPP2_RECEIVEREPORT"),
         {QStringLiteral("@Msg_ID"), QStringLiteral("@Dest_Id"), QStringLiteral("@Service_Id"),
          QStringLiteral("@TP_pid"), QStringLiteral("@TP_udhi"), QStringLiteral("@Msg_Fmt"),
          QStringLiteral("@Src_terminal_Id"), QStringLiteral("@Registered_Delivery"),
          QStringLiteral("@Msg_Length"), QStringLiteral("@MT_Msg_Id"), QStringLiteral("@Stat"),
          QStringLiteral("@Submit_time"), QStringLiteral("@Done_time"),
          QStringLiteral("@Dest_terminal_Id"), QStringLiteral("@SMSC_sequence")}},
    };
    return calls;
}

namespace {

// Every secret the settings hold: the gateway password and the database's.
// The HTTP API and the webhooks: what would stop them starting or posting.
template <class Shown>
void checkApiSettings(const LoadedSettings &s, const QString &programDir, Shown shown, SettingsCheckReport *r)
{
    // 0 is in range because it means that the API is off.
    if (s.apiPort < 0 || s.apiPort > 65535)
        r->problems << QStringLiteral("CMPP2.ini: ApiPort=%1 is outside 0-65535").arg(s.apiPort);
    // Judged even while the API is off, unlike the files below.
    if (QHostAddress(s.apiAddress).isNull())
        r->problems << QStringLiteral("CMPP2.ini: ApiAddress=%1 is not an IP address").arg(shown(s.apiAddress));
    // The token file and the certificate pair matter only when the API would start. A port out of
    // range has its own line already and skips them.
    if (s.apiPort > 0 && s.apiPort <= 65535) {
        // Loaded only to learn whether loading works; the tokens are dropped at the end of this
        // block.
        api::Tokens tokens;
        QString why;
        if (!tokens.load(QDir(programDir).absoluteFilePath(s.apiTokenFile), &why))
            r->problems << QStringLiteral("CMPP2.ini: %1; the API does not start").arg(why);
        // True when exactly one of the two is empty: both set or both left out passes.
        if (s.apiCertificate.isEmpty() != s.apiPrivateKey.isEmpty())
            r->problems << QStringLiteral("CMPP2.ini: ApiCertificate and ApiPrivateKey go together (HTTPS needs both)");
        // Opening the file proves only that it can be read; its content is not looked at. The
        // temporary QFile closes it again at once.
        for (const QString &file : {s.apiCertificate, s.apiPrivateKey})
            if (!file.isEmpty() && !QFile(QDir(programDir).absoluteFilePath(file)).open(QIODevice::ReadOnly))
                r->problems << QStringLiteral("CMPP2.ini: %1 cannot be read").arg(file);
    }
    // The webhooks are checked whatever ApiPort says.
    for (const auto &[key, url] : {std::pair{"MoWebhookUrl", s.moWebhookUrl}, std::pair{"ReportWebhookUrl", s.reportWebhookUrl}}) {
        if (url.isEmpty())
            continue;
        const QUrl u(url, QUrl::StrictMode);
        if (!u.isValid() || (u.scheme() != QLatin1String("http") && u.scheme() != QLatin1String("https"))
            || u.host().isEmpty())
            r->problems << QStringLiteral("CMPP2.ini: %1=%2 is not an http:// or https:// URL")
                               .arg(QLatin1String(key), shown(url));
        else if (s.webhookSecret.isEmpty())
            r->problems << QStringLiteral("CMPP2.ini: %1 is set but WebhookSecret is empty; receivers cannot "
                                          "check the signature")
                               .arg(QLatin1String(key));
    }
}

// Gathers the texts that must not appear in a report. checkSettings uses them to mask whole
// values, checkProgramDirectory to blank them inside database messages. A new secret setting has
// to be added here to be covered by both.
QStringList secretsOf(const IniFile &ini)
{
    QStringList secrets;
    const QString passwd = loadSettings(ini).params.Passwd;
    // An empty string is contained in every text, so an empty entry would turn each quoted value
    // into "***".
    if (!passwd.isEmpty())
        secrets << passwd;
    const QString webhookSecret = loadSettings(ini).webhookSecret;
    if (!webhookSecret.isEmpty())
        secrets << webhookSecret;
    // Every form's passwords, the libpq URI's percent-encoded ones included.
    secrets << store::parseConnectionString(ini.readString(kSection, QStringLiteral("AdoConn"), QString()),
                                            QString(), QStringList())
                   .secrets;
    return secrets;
}

// KeepDays, KeepLogDays and ArchiveDir: a negative age counts as 0 (kept
// for ever), and an archive directory that cannot be made or written would
// stop every purge.
void checkRetentionSettings(const IniFile &ini, const QString &programDir, SettingsCheckReport *r)
{
    // Read from the ini itself, so the line names the number as the operator wrote it. A value
    // that is no integer reads as 0 here and is reported by the integer check alone.
    for (const char *key : {"KeepDays", "KeepLogDays"}) {
        const qint32 days = ini.readInteger(kSection, QLatin1String(key), 0);
        if (days < 0)
            r->problems << QStringLiteral("CMPP2.ini: %1=%2 is below 0; 0 (keep for ever) is used")
                               .arg(QLatin1String(key))
                               .arg(days);
    }
    const QString setting = ini.readString(kSection, QStringLiteral("ArchiveDir"), QString());
    if (setting.isEmpty())
        return;
    const QString dir = archiveDirectory(setting, programDir);
    const QFileInfo info(dir);
    // A path that does not exist yet is no fault at this point; the walk below judges whether it
    // could be made.
    if (info.exists() && !info.isDir()) {
        r->problems << QStringLiteral("CMPP2.ini: ArchiveDir=%1 is not a directory; nothing is purged")
                           .arg(QDir::toNativeSeparators(dir));
        return;
    }
    // The nearest directory that exists must let us write: the purge makes the rest.
    QFileInfo existing = info;
    // Climbs one level at a time until something exists. With only /srv present, /srv/a/b goes to
    // /srv/a and then to /srv. At a root the path equals its own parent, which ends the loop even
    // when that root does not exist, as with an absent drive.
    while (!existing.exists() && existing.absoluteFilePath() != existing.absolutePath())
        existing = QFileInfo(existing.absolutePath());
    // The climb can also stop at a plain file in the middle of the path, or at a root that is
    // absent; isDir() catches both. The line names the place where it stopped, since that is what
    // the operator has to change.
    if (!existing.isDir() || !existing.isWritable())
        r->problems << QStringLiteral("CMPP2.ini: ArchiveDir=%1 cannot be written (%2); nothing is purged")
                           .arg(QDir::toNativeSeparators(dir), QDir::toNativeSeparators(existing.absoluteFilePath()));
    // A note and not a problem: nothing fails, the archive directory just stays unused.
    if (ini.readInteger(kSection, QStringLiteral("KeepDays"), 0) <= 0)
        r->notes << QStringLiteral("ArchiveDir is set but KeepDays is 0: nothing is purged, so nothing is archived");
}

// Runs the checks that need no database connection. Numbers are read through readInteger, which
// falls back to the default on bad text, so a value such as Port=abc gives the "not an integer"
// line and no second one about its range.
SettingsCheckReport checkSettings(const IniFile &ini, const QString &programDir)
{
    SettingsCheckReport r;
    // Without a file every setting has its default, and the checks below would bury the real cause
    // under lines such as "Passwd is empty".
    if (!ini.error().isEmpty()) {
        r.problems << ini.error();
        return r;
    }
    // Gives nullopt for an absent key, which lets the checks below pass over a key that was left
    // out and report only one that is badly written.
    auto value = [&](const char *key) { return ini.value(kSection, QLatin1String(key)); };
    // A value quoted back is masked when it holds a secret.
    const QStringList secrets = secretsOf(ini);
    // Replaces the whole value even when the secret is only a part of it, for example when a
    // password was pasted under the wrong key. It refers to the local secrets list, so it must not
    // be used after this function returns.
    auto shown = [&](const QString &v) {
        for (const QString &secret : secrets)
            if (v.contains(secret))
                return QStringLiteral("***");
        return v;
    };

    for (const IntegerKey &k : kIntegerKeys) {
        const std::optional<QString> text = value(k.name);
        // Hexadecimal counts as an integer: "0x1F90" passes as 8080, while "12x" is reported.
        if (text && !parseIniInteger(*text))
            r.problems << QStringLiteral("CMPP2.ini: %1=%2 is not an integer; the default %3 is used")
                              .arg(QLatin1String(k.name), shown(*text))
                              .arg(k.def);
    }
    const qint32 checkTime = ini.readInteger(kSection, QStringLiteral("CheckTime"), 60000);
    // The values differ only when the floor raised the period: 5000 becomes 10000 and is reported,
    // 15000 stays as it is. qMax turns a negative CheckTime into 0, the value for no link tests,
    // so that switching them off is not mistaken for a value below the floor.
    if (linkTestPeriodMs(checkTime) != qMax(0, checkTime))
        r.problems << QStringLiteral("CMPP2.ini: CheckTime=%1 is below the %2 ms floor; %2 is used")
                          .arg(checkTime)
                          .arg(LinkTestFloorMs);
    const qint32 port = ini.readInteger(kSection, QStringLiteral("Port"), 7890);
    if (port < 1 || port > 65535)
        r.problems << QStringLiteral("CMPP2.ini: Port=%1 is outside 1-65535").arg(port);
    const qint32 metricsPort = ini.readInteger(kSection, QStringLiteral("MetricsPort"), 0);
    if (metricsPort < 0 || metricsPort > 65535)
        r.problems << QStringLiteral("CMPP2.ini: MetricsPort=%1 is outside 0-65535").arg(metricsPort);
    // The line also names the number used instead: 0 gives 1 and 40 gives 32.
    const qint32 connections = ini.readInteger(kSection, QStringLiteral("Connections"), 1);
    if (connections < 1 || connections > 32)
        r.problems << QStringLiteral("CMPP2.ini: Connections=%1 is outside 1-32; %2 is used")
                          .arg(connections)
                          .arg(qBound(1, connections, 32));

    const QString version = ini.readString(kSection, QStringLiteral("Version"), QStringLiteral("2.0"));
    if (!protocolVersion(version))
        r.problems << QStringLiteral("CMPP2.ini: Version=%1 is neither 2.0 nor 3.0").arg(shown(version));

    const QString ip = ini.readString(kSection, QStringLiteral("IP"), QStringLiteral("127.0.0.1"));
    if (!dialableHost(ip))
        r.problems << QStringLiteral("CMPP2.ini: IP=%1 is neither an IP address nor a host name").arg(shown(ip));
    const QString metricsAddress =
        ini.readString(kSection, QStringLiteral("MetricsAddress"), QStringLiteral("127.0.0.1"));
    if (QHostAddress(metricsAddress).isNull())
        r.problems << QStringLiteral("CMPP2.ini: MetricsAddress=%1 is not an IP address").arg(shown(metricsAddress));

    const LoadedSettings s = loadSettings(ini);
    if (s.params.SPCorpID.isEmpty())
        r.problems << QStringLiteral("CMPP2.ini: SPCorpID is empty");
    if (s.params.Passwd.isEmpty())
        r.problems << QStringLiteral("CMPP2.ini: Passwd is empty");
    // Any other text silently switches the flag off, so "yes" or "true" would do the opposite of
    // what it says. An absent key is off as well, but needs no line.
    for (const char *flag : {"CanWriteLog", "CanPackBadWord"}) {
        const std::optional<QString> text = value(flag);
        if (text && *text != QLatin1String("0") && *text != QLatin1String("1"))
            r.problems << QStringLiteral("CMPP2.ini: %1=%2 is neither 0 nor 1; it counts as off")
                              .arg(QLatin1String(flag), shown(*text));
    }
    // The word list is needed only while the flag is on, so a missing BadWord.DB is no problem
    // otherwise.
    if (s.params.CanPackBadWord) {
        QFile badWords(QDir(programDir).filePath(QStringLiteral("BadWord.DB")));
        if (!badWords.open(QIODevice::ReadOnly))
            r.problems << QStringLiteral("CanPackBadWord=1 but %1 cannot be read: %2")
                              .arg(QDir::toNativeSeparators(badWords.fileName()), badWords.errorString());
    }
    if (ini.readString(kSection, QStringLiteral("AdoConn"), QString()).isEmpty())
        r.problems << QStringLiteral("CMPP2.ini: AdoConn is empty; Start fails at the database step");
    checkRetentionSettings(ini, programDir, &r);
    checkApiSettings(s, programDir, shown, &r);
    return r;
}

// A claim shorter than this loses rows to other instances while their
// holder still works on them: it must outlast the 60 s after which a sent
// row is resent, and the time between two fetches.
constexpr qint64 kLeaseFloorSeconds = 60;

// Which of the program's procedures take the instance: only those tell two
// instances on one database apart.
QString instanceNote(store::Connection &db, const QString &instanceId)
{
    QStringList names;
    for (const ProcedureCall &call : programProcedureCalls())
        names << call.procedure;
    // These two are not in programProcedureCalls(), so checkDatabase does not check their
    // parameters, but they too may take the instance.
    names << QStringLiteral("CMPP2_SUBMITRETRY") << QStringLiteral("CMPP2_EXPIRESUBMIT");
    const QString wanted = normalizedParameter(QLatin1String(store::kInstanceParameter));
    QStringList taking;
    for (const QString &name : names) {
        // The error text is not used: a procedure that cannot be queried is just left out of the
        // note, and checkDatabase reports such failures for the procedures in its own list.
        QString why;
        for (const QString &p : db.procedureParameters(name, &why))
            if (normalizedParameter(p) == wanted) {
                taking << name;
                break;
            }
    }
    if (taking.isEmpty())
        return QStringLiteral("InstanceId=%1: no procedure of the database takes @InstanceID; several "
                              "instances on this database are not told apart")
            .arg(instanceId);
    // Both texts go in through one arg() call, so a "%2" inside the InstanceId is not taken for a
    // placeholder.
    return QStringLiteral("InstanceId=%1 is passed as @InstanceID to %2")
        .arg(instanceId, taking.join(QStringLiteral(", ")));
}

// Retention asks the database to purge: a database without the procedure
// (an SP's own) keeps every row, whatever KeepDays says.
void checkPurgeProcedure(store::Connection &db, int keepDays, bool archiving, SettingsCheckReport *r)
{
    const QString procedure = QLatin1String(store::kPurgeProcedure);
    bool exists = false;
    QString why;
    // The return value tells whether the question could be answered, and exists holds the answer.
    // The two cases get different lines, because a failed query says nothing about the procedure.
    if (!db.procedureExists(procedure, &exists, &why)) {
        r->problems << QStringLiteral("database: %1").arg(why);
        return;
    }
    if (!exists) {
        r->problems << QStringLiteral("database: no procedure %1: KeepDays=%2 purges nothing and finished rows "
                                      "are kept for ever (add it from sql/, or set KeepDays=0)")
                           .arg(procedure)
                           .arg(keepDays);
        return;
    }
    QStringList have;
    for (const QString &p : db.procedureParameters(procedure, &why))
        have << normalizedParameter(p);
    // The archive parameter is asked for only when ArchiveDir is set, so a purge procedure without
    // it passes as long as nothing is archived.
    QStringList wanted = {QStringLiteral("@Before"), QStringLiteral("@Limit")};
    if (archiving)
        wanted << QStringLiteral("@Archive");
    for (const QString &p : wanted)
        if (!have.contains(normalizedParameter(p)))
            r->problems << QStringLiteral("database: %1 has no parameter %2; nothing is purged")
                               .arg(procedure, p);
}

// Which form of the recording procedures the recorder will call.
QString recordingFormNote(store::Connection &db)
{
    // As with procedureExists, the return value is for the query and batch for its result. Either
    // form can record, so the outcome is a note; missing names the procedures that kept the batch
    // form from being chosen.
    bool batch = false;
    QStringList missing;
    QString why;
    if (!store::hasBatchProcedures(db, &batch, &why, &missing))
        return QStringLiteral("recording: cannot tell whether the database has the batch procedures: %1").arg(why);
    if (batch)
        return QStringLiteral("recording: batch procedures (CMPP2_*_BATCH), one call per kind of record per batch");
    return QStringLiteral("recording: per-row procedures, one call per record (no %1)")
        .arg(missing.join(QStringLiteral(", ")));
}

} // namespace

// The settings part alone, for a caller that wants no database connection.
SettingsCheckReport checkSettingsFile(const QString &iniPath, const QString &programDir)
{
    return checkSettings(IniFile(iniPath), programDir);
}

// Opens the database, compares its procedures with the calls the program makes, and closes it on
// return. The problems can carry a driver's own text unmasked; checkProgramDirectory masks them
// before it adds them to its report.
SettingsCheckReport checkDatabase(const QString &adoConn, const QString &programDir,
                                  const QString &instanceId, int keepDays, bool archiving)
{
    SettingsCheckReport r;
    if (adoConn.isEmpty())
        return r; // already said by the settings check
    const store::ConnectionSpec database = store::parseConnectionString(adoConn, programDir);
    // The text matched no known form; the parser's reason is the only thing to report, as there is
    // nothing to open.
    if (database.backend == store::Backend::None) {
        r.problems << QStringLiteral("AdoConn: %1").arg(database.error);
        return r;
    }
    if (database.backend == store::Backend::Sqlite && !QFile::exists(database.target)) {
        // A check must not leave a store behind; the first Start makes it,
        // with the bundled procedures.
        r.notes << QStringLiteral("%1 does not exist yet; the first Start creates it")
                       .arg(QDir::toNativeSeparators(database.target));
        return r;
    }
    QString error;
    // MustExist goes with the test above: this run must not create a store.
    const std::unique_ptr<store::Connection> db =
        store::Connection::open(database, &error, nullptr, store::Connection::OpenMode::MustExist);
    if (!db) {
        r.problems << QStringLiteral("database: %1").arg(error);
        return r;
    }
    for (const ProcedureCall &call : programProcedureCalls()) {
        // Declared inside the loop so that each procedure starts with an empty text; an error left
        // over from one would make the next look failed too.
        QString why;
        const QStringList declared = db->procedureParameters(call.procedure, &why);
        if (!why.isEmpty()) {
            r.problems << QStringLiteral("database: %1").arg(why);
            // Goes on with the other procedures, but does not list every parameter of this one as
            // missing when the query itself failed.
            continue;
        }
        QStringList have;
        for (const QString &p : declared)
            have << normalizedParameter(p);
        // Only a missing parameter is reported. One that the procedure declares beyond this list
        // raises no line.
        for (const QString &p : call.parameters)
            if (!have.contains(normalizedParameter(p)))
                r.problems << QStringLiteral("database: %1 has no parameter %2").arg(call.procedure, p);
    }
    r.notes << recordingFormNote(*db);
    // With KeepDays at 0 nothing is purged, so a database without the purge procedure is in order.
    if (keepDays > 0)
        checkPurgeProcedure(*db, keepDays, archiving, &r);
    if (store::isServer(database.backend) && !instanceId.isEmpty())
        r.notes << instanceNote(*db, instanceId);
    if (store::isServer(database.backend)) {
        // A lease that is still negative after a successful query raises no line. Otherwise 0 to
        // 59 is reported and 60 passes.
        qint64 lease = -1;
        QString why;
        if (!db->leaseSeconds(&lease, &why))
            r.problems << QStringLiteral("database: %1").arg(why);
        else if (lease >= 0 && lease < kLeaseFloorSeconds)
            r.problems << QStringLiteral("database: CMPP2_Lease.LeaseSeconds=%1 is below %2: another instance "
                                         "takes rows this one has fetched but not yet sent or marked, and "
                                         "sent rows before their 60 s resend, and sends them again; keep it "
                                         "at 120 (the default) or above the time an instance needs to send "
                                         "500 rows")
                              .arg(lease)
                              .arg(kLeaseFloorSeconds);
    }
    return r;
}

// The full check. It goes on when the ini file is missing: the settings then give a single
// problem, AdoConn reads as empty so the database part adds nothing, and the journal is still
// looked at.
SettingsCheckReport checkProgramDirectory(const QString &iniPath, const QString &programDir)
{
    const IniFile ini(iniPath);
    SettingsCheckReport r = checkSettings(ini, programDir);
    const LoadedSettings settings = loadSettings(ini);
    SettingsCheckReport db = checkDatabase(ini.readString(kSection, QStringLiteral("AdoConn"), QString()),
                                           programDir, settings.instanceId, settings.keepDays,
                                           !settings.archiveDir.isEmpty());
    // A driver's message is not ours to trust: no secret may pass through it.
    const QStringList secrets = secretsOf(ini);
    // Only the secret is cut out of the line here, not the whole text as in checkSettings, so that
    // the rest of the driver's message still tells what went wrong. This has to happen before the
    // lines are added to the report.
    for (QString &line : db.problems)
        for (const QString &secret : secrets)
            line.replace(secret, QStringLiteral("***"));
    r.problems << db.problems;
    r.notes << db.notes;
    // The journal Start would refuse (read only: a check changes nothing).
    QString why;
    if (!store::Journal::check(QDir(programDir).filePath(store::Journal::fileName()), &why))
        r.problems << QStringLiteral("%1; Start refuses it: save a copy, then recover its records "
                                     "(sqlite3 Spool.db .recover) or move it aside")
                          .arg(why);
    return r;
}
