// What the console shows that a browser is not needed for: the settings view
// with every secret hidden, the charts' per-second samples and their p99.
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "cmpp/Gbk.h"
#include "console/Samples.h"
#include "console/SettingsView.h"

namespace {

console::SettingRows viewOf(const QByteArray &fileBytes, QString *error = nullptr)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("CMPP2.ini"));
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(fileBytes);
    f.close();
    QString why;
    const console::SettingRows rows = console::readSettingsView(path, dir.path(), &why);
    if (error)
        *error = why;
    return rows;
}

// One "key=value" line per row: a failure shows the texts, not their bytes.
std::string text(const console::SettingRows &rows)
{
    QString out;
    for (const auto &[key, value] : rows)
        out += key + u'=' + value + u'\n';
    return out.toStdString();
}

} // namespace

TEST(ConsoleSettingsView, EveryKeyInFileOrderWithEverySecretHidden)
{
    // Besides the secrets, this covers the reading rules: blanks around '=' are dropped, the first
    // of two names that differ only in case wins, and neither [Other] nor a second [Option] adds
    // rows.
    const QByteArray ini = "; comment\r\n"
                           "[Option]\r\n"
                           "IP = 10.0.0.5\r\n"
                           "Port=7890\r\n"
                           "SPCorpID=901234\r\n"
                           "Passwd=gw-Secret-1\r\n"
                           "AdoConn=Driver={PostgreSQL Unicode};Server=db;Uid=sp;Pwd=db-Secret-2;Database=sms\r\n"
                           "WebhookSecret=wh-Secret-3\r\n"
                           "ApiTokenFile=ApiTokens\r\n"
                           "ApiPrivateKey=tls/key.pem\r\n"
                           "MyExtraToken=tk-Secret-4\r\n"
                           "smtp_password=mail-Secret-5\r\n"
                           "passwd=ignored-second-of-a-name\r\n"
                           "EmptyPasswd=\r\n"
                           "\r\n"
                           "[Other]\r\n"
                           "Stray=1\r\n"
                           "[Option]\r\n"
                           "Late=2\r\n";
    const console::SettingRows rows = viewOf(ini);
    // ApiTokenFile and ApiPrivateKey hold paths, so they stay readable despite their names. An
    // empty password stays empty, which tells an unset secret from a hidden one. AdoConn is masked
    // inside its value and gains a closing ';' that the file does not have.
    const console::SettingRows expected = {
        {"IP", "10.0.0.5"},
        {"Port", "7890"},
        {"SPCorpID", "901234"},
        {"Passwd", "***"},
        // As the log and --check print it.
        {"AdoConn", "Driver={PostgreSQL Unicode};Server=db;Uid=sp;Pwd=***;Database=sms;"},
        {"WebhookSecret", "***"},
        {"ApiTokenFile", "ApiTokens"},
        {"ApiPrivateKey", "tls/key.pem"},
        {"MyExtraToken", "***"},
        {"smtp_password", "***"},
        {"EmptyPasswd", ""},
    };
    EXPECT_EQ(text(rows), text(expected));
}

TEST(ConsoleSettingsView, PasswordsInsideEveryFormOfAdoConnAreHidden)
{
    // Covers URIs with the password before the host or in the query, key=value lists with and
    // without quotes, and ';' lists. The last text fits no form, and its password must be hidden
    // all the same.
    struct Case {
        const char *adoConn;
        const char *secret;
    } const cases[] = {
        {"postgresql://sp:uri-Secret%40x@db:5432/sms", "uri-Secret"},
        {"postgres://sp@db/sms?password=query-Secret", "query-Secret"},
        {"host=db dbname=sms user=sp password=kw-Secret", "kw-Secret"},
        {"host=db user=sp password='quoted Secret'", "quoted Secret"},
        {"Provider=SQLOLEDB.1;Password=ado-Secret;User ID=sa;Initial Catalog=SMS;Data Source=10.0.0.5", "ado-Secret"},
        {"DSN=sms;PWD=dsn-Secret", "dsn-Secret"},
        {"this is no connection string password=odd-Secret", "odd-Secret"},
    };
    for (const Case &c : cases) {
        const QString shown = console::shownValue(QStringLiteral("AdoConn"), QString::fromUtf8(c.adoConn), QStringLiteral("/tmp"));
        EXPECT_FALSE(shown.contains(QString::fromUtf8(c.secret))) << c.adoConn << " -> " << shown.toStdString();
        // Without this, a view that dropped the password or the whole value would pass; the reader
        // must see that something was hidden.
        EXPECT_TRUE(shown.contains(QStringLiteral("***"))) << c.adoConn << " -> " << shown.toStdString();
    }
    // With no password in it, the value shows no mask, and the relative database path is resolved
    // against the directory given as third argument.
    EXPECT_EQ(console::shownValue(QStringLiteral("AdoConn"), QStringLiteral("sqlite:CMPP2.db"), QStringLiteral("/home/sp")),
              QStringLiteral("sqlite:/home/sp/CMPP2.db"));
}

TEST(ConsoleSettingsView, ReadsGbkAndUtf8WithMarkAsTheProgramDoes)
{
    const QByteArray gbk = "[Option]\r\nNote=" + gbk::fromUnicode(QStringLiteral("网关")) + "\r\n";
    EXPECT_EQ(text(viewOf(gbk)), text({{"Note", QStringLiteral("网关")}}));
    // The leading EF BB BF is the UTF-8 byte order mark. It must not stick to "[Option]", or the
    // section would not be recognised. Bare \n line ends are accepted here as well.
    const QByteArray utf8 = "\xEF\xBB\xBF[Option]\nNote=" + QStringLiteral("网关").toUtf8() + "\n";
    EXPECT_EQ(text(viewOf(utf8)), text({{"Note", QStringLiteral("网关")}}));
}

TEST(ConsoleSamples, P99IsTheBoundOfTheBucketHoldingIt)
{
    // Cumulative counts: buckets[i] = observations <= Bounds[i].
    auto counts = [](std::initializer_list<std::pair<double, quint64>> observations) {
        // Runs every observation through a real histogram, so the bucket counts come from the
        // program's own bounds rather than from numbers copied here.
        LatencyHistogram h;
        for (const auto &[seconds, n] : observations)
            for (quint64 i = 0; i < n; ++i)
                h.observe(seconds);
        return h.counts();
    };
    const LatencyHistogram::Counts none = counts({});
    // Observations are in seconds, p99 in milliseconds, and -1 means no value. With 98 fast and 2
    // slow of 100, the 99th is a slow one of 40 ms, so the 50 ms bound is given; with 99 fast it
    // is still a fast one, giving 1. Three answers of 9 s give 2500, so that figure can stand for
    // anything slower. In the last case the 50 old answers of 200 ms are subtracted, leaving ten
    // of 3 ms under the 5 ms bound.
    struct Case {
        const char *what;
        LatencyHistogram::Counts before, after;
        double p99;
    } const cases[] = {
        {"nothing answered", none, none, -1},
        {"all fast", none, counts({{0.0005, 100}}), 1.0},
        {"98 fast, 2 slow", none, counts({{0.0005, 98}, {0.04, 2}}), 50.0},
        {"99 fast, 1 slow", none, counts({{0.0005, 99}, {0.04, 1}}), 1.0},
        {"beyond the last bound", none, counts({{9.0, 3}}), 2500.0},
        {"only what came in the second", counts({{0.2, 50}}), counts({{0.2, 50}, {0.003, 10}}), 5.0},
    };
    for (const Case &c : cases)
        EXPECT_DOUBLE_EQ(console::p99Between(c.before, c.after), c.p99) << c.what;
}

TEST(ConsoleSamples, ASampleIsWhatHappenedInItsSecond)
{
    console::Reading a;
    a.atMs = 1000;
    a.submitsSent = 100;
    a.submitsAnswered = 90;
    a.delivers = 7;
    a.throttleEpisodes = 2;
    // Copying a leaves the latency counts equal in both readings, which is why p99 comes out as -1
    // below.
    console::Reading b = a;
    b.atMs = 2000;
    b.submitsSent = 130;
    b.submitsAnswered = 125;
    b.delivers = 9;
    b.windowInUse = 5;
    b.windowSize = 16;
    b.throttled = true;
    b.throttleEpisodes = 3;
    const console::Sample s = console::sampleBetween(a, b);
    EXPECT_EQ(s.atMs, 2000);
    EXPECT_EQ(s.sent, 30u);
    // 125 - 90 = 35, more than the 30 sent: answers may belong to submits of an earlier second.
    EXPECT_EQ(s.answered, 35u);
    EXPECT_EQ(s.delivers, 2u);
    // The window and the throttled flag are states, taken from the later reading as they are, not
    // subtracted.
    EXPECT_EQ(s.window, 5);
    EXPECT_EQ(s.windowSize, 16);
    EXPECT_TRUE(s.throttled);
    EXPECT_EQ(s.pauses, 1u);
    EXPECT_EQ(s.p99Ms, -1);
    // The missing p99 turns into null, not -1, and throttled into 1. QJsonObject keeps its keys
    // sorted, so the exact text is stable.
    EXPECT_EQ(QJsonDocument(s.toJson()).toJson(QJsonDocument::Compact),
              R"({"answered":35,"delivers":2,"p99":null,"pauses":1,"sent":30,"t":2000,"throttled":1,"window":5,"windowSize":16})");
    // A total that went down (a counter replaced) shows nothing rather than a wrap.
    EXPECT_EQ(console::sampleBetween(b, a).sent, 0u);

    console::SampleRing ring;
    // Adds 605 samples stamped 0 to 604 to a ring of 600, so the five oldest, 0 to 4, fall out and
    // 5 becomes the front.
    for (int i = 0; i < console::SampleRing::Capacity + 5; ++i) {
        console::Sample x;
        x.atMs = i;
        ring.add(x);
    }
    ASSERT_EQ(ring.samples().size(), 600u);
    EXPECT_EQ(ring.samples().front().atMs, 5);
    EXPECT_EQ(ring.samples().back().atMs, 604);
}
