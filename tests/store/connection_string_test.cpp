// AdoConn strings: which backend, what reaches the driver, what may be logged.
#include <gtest/gtest.h>

#include "StoreFixture.h"
#include "store/Database.h"

using store::Backend;

namespace {

struct Case {
    const char *name;
    const char *adoConn;
    QStringList drivers; // what unixODBC would list
    Backend backend;
    const char *target;   // for SQLite: relative to the program directory "/home/sp"
    const char *redacted;
};

const Case kCases[] = {
    {"SqliteRelative", "sqlite:CMPP2.db", {}, Backend::Sqlite, "/home/sp/CMPP2.db", "sqlite:/home/sp/CMPP2.db"},
    {"SqliteAbsoluteAnyCase", " SQLite:/var/lib/sms/store.db ", {}, Backend::Sqlite,
     "/var/lib/sms/store.db", "sqlite:/var/lib/sms/store.db"},
    {"SqliteSubdirectory", "sqlite:data/../db/x.db", {}, Backend::Sqlite, "/home/sp/db/x.db",
     "sqlite:/home/sp/db/x.db"},
    {"SqliteWithoutPath", "sqlite:", {}, Backend::None, "", ""},
    {"Empty", "", {}, Backend::None, "", ""},
    {"Blank", "  \t ", {}, Backend::None, "", ""},
    {"NotAConnectionString", "hello world", {}, Backend::None, "", ""},
    {"OdbcDriverAsItStands",
     "Driver={PostgreSQL Unicode};Server=db;Port=5432;Database=sms;Uid=sp;Pwd={S3cr;t!};", {},
     Backend::Odbc, "Driver={PostgreSQL Unicode};Server=db;Port=5432;Database=sms;Uid=sp;Pwd={S3cr;t!};",
     "Driver={PostgreSQL Unicode};Server=db;Port=5432;Database=sms;Uid=sp;Pwd=***;"},
    {"OdbcDsn", "DSN=sms;UID=sa;PASSWORD={S3cr;t!}", {}, Backend::Odbc,
     "DSN=sms;UID=sa;PASSWORD={S3cr;t!}", "DSN=sms;UID=sa;PASSWORD=***;"},
    {"AdoAsThePartsWriteIt",
     "Provider=SQLOLEDB.1;Password=\"S3cr;t!\";Persist Security Info=True;User ID=sa;"
     "Initial Catalog=SMS;Data Source=10.0.0.5",
     {"PostgreSQL Unicode", "ODBC Driver 18 for SQL Server", "SQL Server Native Client 11.0"},
     Backend::Odbc, "Driver={ODBC Driver 18 for SQL Server};Server=10.0.0.5;Database=SMS;UID=sa;PWD={S3cr;t!};",
     "Driver={ODBC Driver 18 for SQL Server};Server=10.0.0.5;Database=SMS;UID=sa;PWD=***;"},
    {"AdoKeysWithoutCaseFreeTdsFallback",
     "provider=sqloledb;data source=db.sp.local,1433;INITIAL CATALOG=SMS;user id=sa;password='S3cr;t!'",
     {"PostgreSQL Unicode", "FreeTDS"}, Backend::Odbc,
     "Driver={FreeTDS};Server=db.sp.local;Port=1433;Database=SMS;UID=sa;PWD={S3cr;t!};",
     "Driver={FreeTDS};Server=db.sp.local;Port=1433;Database=SMS;UID=sa;PWD=***;"},
    {"AdoDriverKeyWins",
     "Provider=SQLOLEDB.1;Driver={My TDS};Data Source=(local);Initial Catalog=SMS;User ID=sa;Password=S3cr-t",
     {"ODBC Driver 18 for SQL Server"}, Backend::Odbc,
     "Driver={My TDS};Server=localhost;Database=SMS;UID=sa;PWD=S3cr-t;",
     "Driver={My TDS};Server=localhost;Database=SMS;UID=sa;PWD=***;"},
    {"AdoIntegratedSecurity", "Provider=SQLNCLI11;Integrated Security=SSPI;Initial Catalog=SMS;Data Source=db",
     {}, Backend::Odbc, "Driver={FreeTDS};Server=db;Database=SMS;Trusted_Connection=Yes;",
     "Driver={FreeTDS};Server=db;Database=SMS;Trusted_Connection=Yes;"},
    {"AdoWithoutProvider", "Data Source=db;Initial Catalog=SMS;User ID=sa;Password={S3cr;t!}", {},
     Backend::Odbc, "Driver={FreeTDS};Server=db;Database=SMS;UID=sa;PWD={S3cr;t!};",
     "Driver={FreeTDS};Server=db;Database=SMS;UID=sa;PWD=***;"},
    {"AdoOverOdbc", "Provider=MSDASQL.1;DSN=sms;UID=sa;PWD={S3cr;t!}", {}, Backend::Odbc,
     "DSN=sms;UID=sa;PWD={S3cr;t!};", "DSN=sms;UID=sa;PWD=***;"},
    {"AdoWithoutServer", "Provider=SQLOLEDB.1;Password={S3cr;t!};User ID=sa;Initial Catalog=SMS", {},
     Backend::None, "", "Provider=SQLOLEDB.1;Password=***;User ID=sa;Initial Catalog=SMS;"},
    {"AdoOtherProvider", "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=sms.mdb;Password={S3cr;t!}", {},
     Backend::None, "", "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=sms.mdb;Password=***;"},
    {"UnclosedBrace", "Driver={PostgreSQL Unicode;Server=db;Pwd=S3cr;t!", {}, Backend::None, "", ""},
    // PostgreSQL through libpq: the string goes to libpq as it stands.
    {"LibpqUriWithPassword", "postgresql://sp:S3cr%3Bt!@db.sp.local:5433/sms?sslmode=disable", {},
     Backend::Postgres, "postgresql://sp:S3cr%3Bt!@db.sp.local:5433/sms?sslmode=disable",
     "postgresql://sp:***@db.sp.local:5433/sms?sslmode=disable"},
    {"LibpqUriPasswordParameter", " postgres://sp@db/sms?password=S3cr%21&application_name=cmpp2sp ", {},
     Backend::Postgres, "postgres://sp@db/sms?password=S3cr%21&application_name=cmpp2sp",
     "postgres://sp@db/sms?password=***&application_name=cmpp2sp"},
    {"LibpqUriWithoutPassword", "postgresql://sp@127.0.0.1/sms", {}, Backend::Postgres,
     "postgresql://sp@127.0.0.1/sms", "postgresql://sp@127.0.0.1/sms"},
    {"LibpqKeywords", "host=db port=5432 dbname=sms user=sp password='S3cr t!'", {}, Backend::Postgres,
     "host=db port=5432 dbname=sms user=sp password='S3cr t!'", "host=db port=5432 dbname=sms user=sp password=***"},
    {"LibpqKeywordsQuotedAndBlanks", "dbname = 'my sms'  host=db sslpassword=S3cr-k application_name=it\\'s", {},
     Backend::Postgres, "dbname = 'my sms'  host=db sslpassword=S3cr-k application_name=it\\'s",
     "dbname='my sms' host=db sslpassword=*** application_name='it\\'s'"},
    {"LibpqMisspeltKeyword", "host=db dbnmae=sms password=S3cr", {}, Backend::None, "", ""},
    {"LibpqUnclosedQuote", "host=db password='S3cr t!", {}, Backend::None, "", ""},
    {"LibpqBadUri", "postgresql://sp:S3cr@[::1/sms", {}, Backend::None, "", ""},
};

class ConnectionStringTest : public ::testing::TestWithParam<Case> {};

TEST_P(ConnectionStringTest, BackendTargetAndRedactedForm)
{
    const Case &c = GetParam();
    const store::ConnectionSpec spec =
        store::parseConnectionString(QString::fromUtf8(c.adoConn), QStringLiteral("/home/sp"), c.drivers);
    EXPECT_EQ(spec.backend, c.backend);
    EXPECT_EQ(spec.target.toStdString(), c.target);
    EXPECT_EQ(spec.redacted.toStdString(), c.redacted);
    if (c.backend == Backend::None)
        EXPECT_FALSE(spec.error.isEmpty());
    else
        EXPECT_TRUE(spec.error.isEmpty()) << spec.error.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Forms, ConnectionStringTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The only string that may hold the password is the one handed to the driver.
TEST(ConnectionStringSecrets, PasswordNeverInRedactedFormOrError)
{
    for (const Case &c : kCases) {
        const store::ConnectionSpec spec =
            store::parseConnectionString(QString::fromUtf8(c.adoConn), QStringLiteral("/home/sp"), c.drivers);
        EXPECT_FALSE(spec.redacted.contains(QStringLiteral("S3cr"))) << c.name;
        EXPECT_FALSE(spec.error.contains(QStringLiteral("S3cr"))) << c.name;
    }
}

// What the driver may quote back is known in every spelling: a URI's
// password as written and percent-decoded, a keyword string's unquoted.
TEST(ConnectionStringSecrets, EveryFormNamesItsPasswords)
{
    const struct {
        const char *adoConn;
        QStringList secrets;
    } cases[] = {
        {"postgresql://sp:S3cr%3Bt!@db/sms", {"S3cr;t!", "S3cr%3Bt!"}},
        {"postgresql://sp@db/sms?password=S3cr%21&sslpassword=K3y", {"S3cr!", "K3y", "S3cr%21"}},
        {"host=db password='S3cr t!'", {"S3cr t!"}},
        {"Driver={PostgreSQL Unicode};Server=db;Pwd={S3cr;t!}", {"S3cr;t!"}},
        {"Provider=SQLOLEDB.1;Password=\"S3cr;t!\";Data Source=db", {"S3cr;t!"}},
        {"postgresql://sp@db/sms", {}},
    };
    for (const auto &c : cases) {
        QStringList got = store::parseConnectionString(QString::fromUtf8(c.adoConn), QString(), {}).secrets;
        QStringList want = c.secrets;
        got.sort();
        want.sort();
        EXPECT_EQ(got, want) << c.adoConn;
    }
}

TEST(ConnectionStringSecrets, FailedConnectionReportsNoPassword)
{
    // Nothing listens on port 1: both drivers fail at once with their own message.
    for (const char *s : {"Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=1;Database=x;Uid=sp;Pwd=Pa55-S3cret;",
                          "Provider=SQLOLEDB.1;Password=Pa55-S3cret;User ID=sa;Initial Catalog=SMS;"
                          "Data Source=127.0.0.1,1",
                          "postgresql://sp:Pa55-S3cret@127.0.0.1:1/x",
                          "host=127.0.0.1 port=1 dbname=x user=sp password=Pa55-S3cret"}) {
        const store::ConnectionSpec spec = store::parseConnectionString(QString::fromLatin1(s), QString());
        ASSERT_TRUE(store::isServer(spec.backend)) << s;
        QString error;
        auto c = store::Connection::open(spec, &error);
        EXPECT_EQ(c, nullptr);
        EXPECT_FALSE(error.isEmpty());
        EXPECT_FALSE(error.contains(QStringLiteral("Pa55-S3cret"))) << error.toStdString();
        EXPECT_FALSE(spec.redacted.contains(QStringLiteral("Pa55-S3cret")));
    }
}

// The server's own message quotes the database name; here that name is the
// password, so whatever the driver says must come back masked.
TEST(ConnectionStringSecrets, LibpqDriverMessageIsMasked)
{
    SKIP_WITHOUT_POSTGRES();
    const QString port = qEnvironmentVariable("CMPP2_TEST_PG_PORT");
    ASSERT_FALSE(port.isEmpty());
    for (const QString &s : {QStringLiteral("postgresql://postgres:Pa55-S3cret@127.0.0.1:%1/Pa55%2DS3cret"),
                             QStringLiteral("host=127.0.0.1 port=%1 user=postgres password=Pa55-S3cret "
                                            "dbname=Pa55-S3cret")}) {
        const store::ConnectionSpec spec = store::parseConnectionString(s.arg(port), QString());
        ASSERT_EQ(spec.backend, Backend::Postgres) << s.toStdString();
        QString error;
        auto c = store::Connection::open(spec, &error);
        EXPECT_EQ(c, nullptr);
        EXPECT_TRUE(error.contains(QStringLiteral("\"***\""))) << error.toStdString();
        EXPECT_FALSE(error.contains(QStringLiteral("Pa55-S3cret"))) << error.toStdString();
    }
}

} // namespace
