// cmpp2sp --check: a table of bad settings files, and stores whose procedures
// do not match the calls the program makes.
#include <gtest/gtest.h>

#include "app/SettingsCheck.h"
#include "store/Database.h"
#include "tests/common/TempDir.h"
#include "tests/store/StoreFixture.h"

namespace {

// A settings file with nothing wrong in it; each case below changes one thing.
const QByteArray kGood = "[Option]\r\n"
                         "IP=10.1.2.3\r\n"
                         "Port=7890\r\n"
                         "SPCorpID=901234\r\n"
                         "Passwd=s3cr3t-pw\r\n"
                         "AdoConn=sqlite:CMPP2.db\r\n";

// The first line of a key counts: the change goes right below [Option].
QByteArray with(const QByteArray &line)
{
    QByteArray ini = kGood;
    return ini.insert(int(qstrlen("[Option]\r\n")), line + "\r\n");
}

struct BadFileCase {
    const char *name;
    QByteArray ini;
    QStringList expected; // the exact problem lines
};

QString joined(const QStringList &l) { return l.join(QLatin1Char('\n')); }

} // namespace

TEST(SettingsCheck, GoodFileHasNoProblem)
{
    TestHome home;
    home.write(QStringLiteral("CMPP2.ini"), kGood);
    const SettingsCheckReport r = checkSettingsFile(home.file(QStringLiteral("CMPP2.ini")), home.path());
    EXPECT_TRUE(r.ok()) << joined(r.problems).toStdString();
}

TEST(SettingsCheck, BadFilesTable)
{
    const BadFileCase cases[] = {
        {"IntegerThatFellBack", with("DelayTime=abc"),
         {"CMPP2.ini: DelayTime=abc is not an integer; the default 20 is used"}},
        {"EmptyInteger", with("ClearInfoLineCount="),
         {"CMPP2.ini: ClearInfoLineCount= is not an integer; the default 1000 is used"}},
        {"PortTooLarge", with("Port=99999"), {"CMPP2.ini: Port=99999 is outside 1-65535"}},
        {"PortZeroInHex", with("Port=0x0"), {"CMPP2.ini: Port=0 is outside 1-65535"}},
        {"PortNotANumber", with("Port=7890x"),
         {"CMPP2.ini: Port=7890x is not an integer; the default 7890 is used"}},
        {"MetricsPortNegative", with("MetricsPort=-1"), {"CMPP2.ini: MetricsPort=-1 is outside 0-65535"}},
        {"VersionTwo", with("Version=2.0"), {}},
        {"VersionThree", with("Version= 3.0 "), {}},
        {"VersionOther", with("Version=2.5"), {"CMPP2.ini: Version=2.5 is neither 2.0 nor 3.0"}},
        {"VersionWithoutPoint", with("Version=3"), {"CMPP2.ini: Version=3 is neither 2.0 nor 3.0"}},
        {"VersionEmpty", with("Version="), {"CMPP2.ini: Version= is neither 2.0 nor 3.0"}},
        {"NoConnections", with("Connections=0"), {"CMPP2.ini: Connections=0 is outside 1-32; 1 is used"}},
        {"TooManyConnections", with("Connections=33"),
         {"CMPP2.ini: Connections=33 is outside 1-32; 32 is used"}},
        {"ConnectionsNotANumber", with("Connections=two"),
         {"CMPP2.ini: Connections=two is not an integer; the default 1 is used"}},
        {"CheckTimeOfOne", with("CheckTime=1"),
         {"CMPP2.ini: CheckTime=1 is below the 10000 ms floor; 10000 is used"}},
        {"CheckTimeJustBelowTheFloor", with("CheckTime=9999"),
         {"CMPP2.ini: CheckTime=9999 is below the 10000 ms floor; 10000 is used"}},
        {"CheckTimeZeroTurnsLinkTestsOff", with("CheckTime=0"), {}},
        {"CheckTimeAtTheFloor", with("CheckTime=10000"), {}},
        {"IpOctetOutOfRange", with("IP=300.1.2.3"),
         {"CMPP2.ini: IP=300.1.2.3 is neither an IP address nor a host name"}},
        {"IpWithBlank", with("IP=ismg .example.com"),
         {"CMPP2.ini: IP=ismg .example.com is neither an IP address nor a host name"}},
        {"MetricsAddressName", with("MetricsAddress=localhost"),
         {"CMPP2.ini: MetricsAddress=localhost is not an IP address"}},
        {"EmptySpCorpId", "[Option]\r\nPasswd=x\r\nAdoConn=sqlite:CMPP2.db\r\n",
         {"CMPP2.ini: SPCorpID is empty"}},
        {"EmptyPasswd", "[Option]\r\nSPCorpID=901234\r\nPasswd= \t\r\nAdoConn=sqlite:CMPP2.db\r\n",
         {"CMPP2.ini: Passwd is empty"}},
        {"FlagNeitherZeroNorOne", with("CanWriteLog=yes"),
         {"CMPP2.ini: CanWriteLog=yes is neither 0 nor 1; it counts as off"}},
        {"NoAdoConn", "[Option]\r\nSPCorpID=901234\r\nPasswd=x\r\n",
         {"CMPP2.ini: AdoConn is empty; Start fails at the database step"}},
        {"KeepDaysNegative", with("KeepDays=-1"), {"CMPP2.ini: KeepDays=-1 is below 0; 0 (keep for ever) is used"}},
        {"KeepLogDaysNotANumber", with("KeepLogDays=30d"),
         {"CMPP2.ini: KeepLogDays=30d is not an integer; the default 0 is used"}},
        {"ArchiveDirIsAFile", with("KeepDays=30\r\nArchiveDir=CMPP2.ini"),
         {"CMPP2.ini: ArchiveDir=<home>/CMPP2.ini is not a directory; nothing is purged"}},
        {"ArchiveDirToBeMade", with("KeepDays=30\r\nArchiveDir=archive/2026"), {}},
        {"KeysOutsideTheSection", "[Other]\r\nSPCorpID=901234\r\n",
         {"CMPP2.ini: SPCorpID is empty", "CMPP2.ini: Passwd is empty",
          "CMPP2.ini: AdoConn is empty; Start fails at the database step"}},
    };
    for (const BadFileCase &c : cases) {
        SCOPED_TRACE(c.name);
        TestHome home;
        home.write(QStringLiteral("CMPP2.ini"), c.ini);
        const SettingsCheckReport r =
            checkSettingsFile(home.file(QStringLiteral("CMPP2.ini")), home.path());
        EXPECT_EQ(joined(r.problems).toStdString(),
                  joined(c.expected).replace(QStringLiteral("<home>"), home.path()).toStdString());
    }
}

TEST(SettingsCheck, MissingOrUnreadableFileIsNamed)
{
    TestHome home;
    const QString ini = home.file(QStringLiteral("CMPP2.ini"));
    SettingsCheckReport r = checkSettingsFile(ini, home.path());
    EXPECT_EQ(r.problems, QStringList{QStringLiteral("CMPP2.ini not found: ") + ini});

    ASSERT_TRUE(QDir(home.path()).mkdir(QStringLiteral("CMPP2.ini"))); // unreadable even for root
    r = checkSettingsFile(ini, home.path());
    ASSERT_EQ(r.problems.size(), 1);
    EXPECT_TRUE(r.problems[0].startsWith(QStringLiteral("CMPP2.ini cannot be read: ") + ini + u':'))
        << r.problems[0].toStdString();
}

TEST(SettingsCheck, PackingBadWordsNeedsAReadableList)
{
    TestHome home;
    home.write(QStringLiteral("CMPP2.ini"), with("CanPackBadWord=1"));
    const QString ini = home.file(QStringLiteral("CMPP2.ini"));
    SettingsCheckReport r = checkSettingsFile(ini, home.path());
    ASSERT_EQ(r.problems.size(), 1);
    EXPECT_TRUE(r.problems[0].startsWith(QStringLiteral("CanPackBadWord=1 but ")
                                         + home.file(QStringLiteral("BadWord.DB"))
                                         + QStringLiteral(" cannot be read: ")))
        << r.problems[0].toStdString();

    home.write(QStringLiteral("BadWord.DB"), "\xB7\xA8\xC2\xD6\r\n");
    EXPECT_TRUE(checkSettingsFile(ini, home.path()).ok());
}

TEST(SettingsCheck, NoStoreYetIsANoteAndNothingIsCreated)
{
    TestHome home;
    home.write(QStringLiteral("CMPP2.ini"), kGood);
    const SettingsCheckReport r =
        checkProgramDirectory(home.file(QStringLiteral("CMPP2.ini")), home.path());
    EXPECT_TRUE(r.ok()) << joined(r.problems).toStdString();
    EXPECT_EQ(r.notes, QStringList{home.file(QStringLiteral("CMPP2.db"))
                                   + QStringLiteral(" does not exist yet; the first Start creates it")});
    EXPECT_FALSE(QFile::exists(home.file(QStringLiteral("CMPP2.db"))));
}

class SettingsCheckStore : public ::testing::Test {
protected:
    TestHome home;
    QString ini = home.file(QStringLiteral("CMPP2.ini"));

    void SetUp() override
    {
        home.write(QStringLiteral("CMPP2.ini"), kGood);
        QString error;
        auto db = store::Connection::open(
            store::parseConnectionString(QStringLiteral("sqlite:CMPP2.db"), home.path()), &error);
        ASSERT_TRUE(db) << error.toStdString();
    }
    void changeStore(const QString &sql)
    {
        QString error;
        auto db = store::Connection::open(
            store::parseConnectionString(QStringLiteral("sqlite:CMPP2.db"), home.path()), &error);
        ASSERT_TRUE(db) << error.toStdString();
        ASSERT_TRUE(db->runScript(sql, &error)) << error.toStdString();
    }
};

TEST_F(SettingsCheckStore, BundledProceduresTakeEveryParameterTheProgramPasses)
{
    const SettingsCheckReport r = checkProgramDirectory(ini, home.path());
    EXPECT_TRUE(r.ok()) << joined(r.problems).toStdString();
    EXPECT_EQ(r.notes, QStringList{QStringLiteral(
                           "recording: batch procedures (CMPP2_*_BATCH), one call per kind of record per batch")});
}

// A store with the per-row procedures alone is recorded one record at a
// time, and the check says so.
TEST_F(SettingsCheckStore, PerRowProceduresAlone)
{
    changeStore(QStringLiteral("DELETE FROM CMPP2_Procedures WHERE name LIKE '%!_BATCH' ESCAPE '!'"));
    const SettingsCheckReport r = checkProgramDirectory(ini, home.path());
    EXPECT_TRUE(r.ok()) << joined(r.problems).toStdString();
    EXPECT_EQ(r.notes, QStringList{QStringLiteral(
                           "recording: per-row procedures, one call per record (no CMPP2_UPDATESUBMIT_BATCH, "
                           "CMPP2_SUBMITHISTORY_BATCH, CMPP2_SUBMITRETRY_BATCH, CMPP2_SUBMITERROR_BATCH, "
                           "CMPP2_RECEIVEREPORT_BATCH, CMPP2_RECEIVEMESSAGE_BATCH)")});
}

TEST_F(SettingsCheckStore, MissingProcedure)
{
    changeStore(QStringLiteral("DELETE FROM CMPP2_Procedures WHERE name = 'CMPP2_RECEIVEREPORT'"));
    const SettingsCheckReport r = checkProgramDirectory(ini, home.path());
    EXPECT_EQ(r.problems,
              QStringList{QStringLiteral("database: no procedure CMPP2_RECEIVEREPORT in CMPP2_Procedures")});
}

TEST_F(SettingsCheckStore, ProcedureLackingAParameter)
{
    // A body written for another version of the program: the Sequence_Id is
    // called @Seq, so the program's @SequenceID would find nothing to bind.
    changeStore(QStringLiteral(
        "UPDATE CMPP2_Procedures SET body = 'UPDATE CMPP2_Submit SET MT_Status = 2 "
        "WHERE MT_SequenceID = :Seq AND :Msg_Id IS NOT NULL' WHERE name = 'CMPP2_SUBMITHISTORY'"));
    const SettingsCheckReport r = checkProgramDirectory(ini, home.path());
    EXPECT_EQ(r.problems, QStringList{QStringLiteral(
                              "database: CMPP2_SUBMITHISTORY has no parameter @SequenceID")});
}

// KeepDays asks the database to purge: one without CMPP2_PURGE (an SP's own)
// purges nothing, and the check says so; with KeepDays=0 it does not matter.
TEST_F(SettingsCheckStore, RetentionNeedsThePurgeProcedure)
{
    home.write(QStringLiteral("CMPP2.ini"), with("KeepDays=30\r\nArchiveDir=archive"));
    EXPECT_TRUE(checkProgramDirectory(ini, home.path()).ok());

    changeStore(QStringLiteral("UPDATE CMPP2_Procedures SET body = 'DELETE FROM CMPP2_Deliver "
                               "WHERE :Before > 0 AND :Limit > 0' WHERE name = 'CMPP2_PURGE'"));
    EXPECT_EQ(checkProgramDirectory(ini, home.path()).problems,
              QStringList{QStringLiteral("database: CMPP2_PURGE has no parameter @Archive; nothing is purged")});

    changeStore(QStringLiteral("DELETE FROM CMPP2_Procedures WHERE name = 'CMPP2_PURGE'"));
    EXPECT_EQ(checkProgramDirectory(ini, home.path()).problems,
              QStringList{QStringLiteral("database: no procedure CMPP2_PURGE: KeepDays=30 purges nothing and "
                                         "finished rows are kept for ever (add it from sql/, or set KeepDays=0)")});
    home.write(QStringLiteral("CMPP2.ini"), kGood); // KeepDays 0
    EXPECT_TRUE(checkProgramDirectory(ini, home.path()).ok());
}

// On a server database the check says which procedures tell instances apart.
TEST(SettingsCheck, ServerDatabaseNamesTheProceduresThatTakeTheInstance)
{
    SKIP_WITHOUT_POSTGRES();
    storetest::PgDatabase pg;
    QString error;
    ASSERT_TRUE(pg.create(&error)) << error.toStdString();
    TestHome home;
    for (const QString &adoConn : {pg.odbc(), pg.libpq()}) {
        SCOPED_TRACE(adoConn.toStdString());
        const SettingsCheckReport r = checkDatabase(adoConn, home.path(), QStringLiteral("north"));
        EXPECT_TRUE(r.ok()) << joined(r.problems).toStdString();
        EXPECT_EQ(r.notes, (QStringList{
                               QStringLiteral("recording: batch procedures (CMPP2_*_BATCH), one call per kind of "
                                              "record per batch"),
                               QStringLiteral("InstanceId=north is passed as @InstanceID to CMPP2_GETMESSAGE, "
                                              "CMPP2_UPDATESUBMIT, CMPP2_SUBMITHISTORY, CMPP2_SUBMITRETRY, "
                                              "CMPP2_EXPIRESUBMIT")}));
    }
}

// A claim lease shorter than the resend rule's 60 s hands rows an instance
// still works on to the others, which send them again: the check says so.
TEST(SettingsCheck, ServerDatabaseWithAShortLease)
{
    SKIP_WITHOUT_POSTGRES();
    storetest::PgDatabase pg;
    QString error;
    ASSERT_TRUE(pg.create(&error)) << error.toStdString();
    TestHome home;
    auto db = store::Connection::open(store::parseConnectionString(pg.odbc(), home.path()), &error);
    ASSERT_TRUE(db) << error.toStdString();
    for (const auto &[seconds, problem] : {std::pair{2, true}, {59, true}, {60, false}, {120, false}}) {
        SCOPED_TRACE(seconds);
        ASSERT_TRUE(db->runScript(QStringLiteral("UPDATE CMPP2_Lease SET LeaseSeconds = %1").arg(seconds), &error))
            << error.toStdString();
        for (const QString &adoConn : {pg.odbc(), pg.libpq()}) {
        SCOPED_TRACE(adoConn.toStdString());
        const SettingsCheckReport r = checkDatabase(adoConn, home.path());
        if (!problem) {
            EXPECT_TRUE(r.ok()) << joined(r.problems).toStdString();
            continue;
        }
        EXPECT_EQ(r.problems,
                  QStringList{QStringLiteral(
                      "database: CMPP2_Lease.LeaseSeconds=%1 is below 60: another instance takes rows this one "
                      "has fetched but not yet sent or marked, and sent rows before their 60 s resend, and sends "
                      "them again; keep it at 120 (the default) or above the time an instance needs to send 500 "
                      "rows")
                                  .arg(seconds)});
        }
    }
    // A database without the table (an SP's own schema) has no claims to check.
    ASSERT_TRUE(db->runScript(QStringLiteral("DROP TABLE CMPP2_Lease CASCADE"), &error)) << error.toStdString();
    for (const QString &adoConn : {pg.odbc(), pg.libpq()}) {
        const SettingsCheckReport r = checkDatabase(adoConn, home.path());
        EXPECT_TRUE(r.ok()) << joined(r.problems).toStdString();
    }
}

// The libpq forms through --check: the server quotes the database name back,
// and here that name is the password (percent-encoded in the URI).
TEST(SettingsCheck, NeverShowsALibpqPassword)
{
    SKIP_WITHOUT_POSTGRES();
    const QString port = qEnvironmentVariable("CMPP2_TEST_PG_PORT");
    for (const QString &adoConn : {QStringLiteral("postgresql://postgres:db%73ecret9@127.0.0.1:%1/dbsecret9"),
                                   QStringLiteral("host=127.0.0.1 port=%1 user=postgres password=dbsecret9 "
                                                  "dbname=dbsecret9")}) {
        SCOPED_TRACE(adoConn.toStdString());
        TestHome home;
        home.write(QStringLiteral("CMPP2.ini"),
                   "[Option]\r\nSPCorpID=901234\r\nPasswd=pw77\r\nAdoConn=" + adoConn.arg(port).toUtf8() + "\r\n");
        const SettingsCheckReport r = checkProgramDirectory(home.file(QStringLiteral("CMPP2.ini")), home.path());
        EXPECT_FALSE(r.ok());
        const QString all = joined(r.problems + r.notes);
        EXPECT_TRUE(all.contains(QLatin1String("database: cannot connect"))) << all.toStdString();
        EXPECT_FALSE(all.contains(QLatin1String("dbsecret9"))) << all.toStdString();
        EXPECT_FALSE(all.contains(QLatin1String("db%73ecret9"))) << all.toStdString();
    }
}

TEST(SettingsCheck, NeverShowsAPassword)
{
    TestHome home;
    // The password also appears where a value is quoted back to the operator.
    home.write(QStringLiteral("CMPP2.ini"),
               "[Option]\r\nSPCorpID=901234\r\nPasswd=pw77\r\nIP=pw77 pw77\r\nDelayTime=pw77\r\n"
               "AdoConn=Driver={No Such Driver};Server=db;Uid=sp;Pwd=dbsecret9;Port=pw77\r\n");
    const SettingsCheckReport r =
        checkProgramDirectory(home.file(QStringLiteral("CMPP2.ini")), home.path());
    EXPECT_FALSE(r.ok());
    const QString all = joined(r.problems + r.notes);
    EXPECT_FALSE(all.contains(QLatin1String("pw77"))) << all.toStdString();
    EXPECT_FALSE(all.contains(QLatin1String("dbsecret9"))) << all.toStdString();
    EXPECT_TRUE(all.contains(QLatin1String("DelayTime=*** is not an integer"))) << all.toStdString();
}
