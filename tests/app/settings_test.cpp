// CMPP2.ini: the reader's rules on literal file bytes.
#include <gtest/gtest.h>

#include <functional>

#include "app/Settings.h"
#include "tests/common/TempDir.h"

namespace {

// One row of the table: the bytes of the file and a check that receives what all three readers
// made of them.
struct IniCase {
    const char *name;
    QByteArray bytes; // file content; empty name of file = no file at all
    std::function<void(const LoadedSettings &, const GatewayAddress &, const QString &adoConn)> check;
};

// The built-in values, shared by the tests for an absent, empty or unreadable file and for the
// shipped sample. A default changed in the reader has to be changed here too.
void expectDefaults(const LoadedSettings &s)
{
    EXPECT_EQ(s.params.DelayTime, 20);
    EXPECT_EQ(s.params.MaxRecCount, 500);
    EXPECT_EQ(s.params.ClearInfoLineCount, 1000);
    EXPECT_EQ(s.params.SPCode, QString());
    EXPECT_EQ(s.params.SPCorpID, QString());
    EXPECT_EQ(s.params.Passwd, QString());
    EXPECT_FALSE(s.params.CanWriteLog);
    EXPECT_FALSE(s.params.CanPackBadWord);
    EXPECT_EQ(s.params.BaseFetchFlag, QStringLiteral("1"));
    // Not a default of its own: without InstanceId the text of BaseFetchFlag is used.
    EXPECT_EQ(s.instanceId, QStringLiteral("1"));
    EXPECT_EQ(s.loopTime, 1000);
    EXPECT_EQ(s.checkTime, 60000);
    EXPECT_EQ(s.recordThreads, 4);
    EXPECT_FALSE(s.joinLongMO);
    EXPECT_EQ(s.longMOTimeout, 600);
    EXPECT_EQ(protocolVersion(s.version), cmpp::Version::V2_0);
}

} // namespace

TEST(Settings, MissingFileGivesEveryDefault)
{
    TestHome home;
    const QString ini = iniFilePath(home.path());
    EXPECT_EQ(ini, home.path() + QStringLiteral("/CMPP2.ini"));
    // An absent file is no failure for the caller: each of the three readers falls back to its
    // defaults.
    expectDefaults(loadSettings(ini));
    const GatewayAddress a = readGatewayAddress(ini);
    EXPECT_EQ(a.ip, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(a.port, 7890);
    EXPECT_EQ(readAdoConn(ini), QString());
}

TEST(Settings, ReaderRulesTable)
{
    // Longer than the 2047 characters a value may have, to show the cut.
    const QByteArray longValue(3000, 'x');
    // Worked values: 0x1ED2 is 4096 + 3584 + 208 + 2 = 7890, 0X10 is 16 and 0x3C is 60. Of
    // DelayTime=1 and DelayTime=2 the first counts, and LoopTime in a second [OPTION] section is
    // not read, so it stays 1000. A semicolon starts a comment line, before the section as well as
    // inside it.
    const IniCase cases[] = {
        {"empty file", "",
         [](auto &s, auto &a, auto &) { expectDefaults(s); EXPECT_EQ(a.port, 7890); }},
        {"keys outside [Option] are not read", "[Other]\r\nDelayTime=5\r\nPort=1\r\n",
         [](auto &s, auto &a, auto &) { EXPECT_EQ(s.params.DelayTime, 20); EXPECT_EQ(a.port, 7890); }},
        {"not a number gives the default", "[Option]\r\nDelayTime=abc\r\nLoopTime=12a\r\nCheckTime=0x\r\n",
         [](auto &s, auto &, auto &) {
             // A text must be a number from end to end: 12a does not count as 12, nor 0x as 0.
             EXPECT_EQ(s.params.DelayTime, 20);
             EXPECT_EQ(s.loopTime, 1000);
             EXPECT_EQ(s.checkTime, 60000);
         }},
        {"hex with 0x", "[Option]\r\nPort=0x1ED2\r\n",
         [](auto &, auto &a, auto &) { EXPECT_EQ(a.port, 7890); }},
        {"hex with $ and lower case", "[Option]\r\nPort=$1ed2\r\nDelayTime=0X10\r\n",
         [](auto &s, auto &a, auto &) { EXPECT_EQ(a.port, 7890); EXPECT_EQ(s.params.DelayTime, 16); }},
        {"signed decimal", "[Option]\r\nPort=-5\r\nDelayTime=+7\r\n",
         [](auto &s, auto &a, auto &) { EXPECT_EQ(a.port, -5); EXPECT_EQ(s.params.DelayTime, 7); }},
        {"32-bit range", "[Option]\r\nDelayTime=2147483647\r\nMaxRecCount=2147483648\r\n"
                         "LoopTime=-2147483648\r\nCheckTime=$FFFFFFFF\r\n",
         [](auto &s, auto &, auto &) {
             // The largest 32-bit value is accepted, and one more is refused and gives the default
             // 500, with no wrapping.
             EXPECT_EQ(s.params.DelayTime, 2147483647);
             EXPECT_EQ(s.params.MaxRecCount, 500);
             // Written as a subtraction because 2147483648 doesn't fit an int, so the minus sign
             // would be applied to a wider type.
             EXPECT_EQ(s.loopTime, -2147483647 - 1);
             // Hex is taken as a 32-bit pattern, so eight F digits mean -1, although the same
             // number in decimal would be out of range.
             EXPECT_EQ(s.checkTime, -1);
         }},
        {"empty value gives the default", "[Option]\r\nClearInfoLineCount=\r\nIP=\r\nBaseFetchFlag=\r\n",
         [](auto &s, auto &a, auto &) {
             // For an integer, an empty value counts as not a number.
             EXPECT_EQ(s.params.ClearInfoLineCount, 1000);
             // An empty text value is a value: only integers fall back.
             EXPECT_EQ(a.ip, QString());
             // The default "1" is for an absent key; here the key is present and its empty text is
             // kept.
             EXPECT_EQ(s.params.BaseFetchFlag, QString());
         }},
        {"blanks and tabs around names and values", "[Option]\r\n  SPCorpID \t=\t 901234 \t\r\n"
                                                    "\tDelayTime = 35 \r\nIP= 10.1.2.3\t\r\n",
         [](auto &s, auto &a, auto &) {
             // Blanks and tabs go on both sides of the name as well as of the value.
             EXPECT_EQ(s.params.SPCorpID, QStringLiteral("901234"));
             EXPECT_EQ(s.params.DelayTime, 35);
             EXPECT_EQ(a.ip, QStringLiteral("10.1.2.3"));
         }},
        {"SPCode, SPCorpID and Passwd lose control characters too",
         "[Option]\r\nSPCode=\x01" "1234\x1f\r\nSPCorpID=\x0b" "901234\x0b\r\nPasswd=\x02pw d\x03\r\n"
         "BaseFetchFlag=\x01" "2\r\n",
         [](auto &s, auto &, auto &) {
             // The control characters stand at the ends of the values. The literals are split
             // after \x01 because a hex escape would otherwise swallow the digits that follow.
             EXPECT_EQ(s.params.SPCode, QStringLiteral("1234"));
             EXPECT_EQ(s.params.SPCorpID, QStringLiteral("901234"));
             // The blank inside the password stays; trimming works on the ends.
             EXPECT_EQ(s.params.Passwd, QStringLiteral("pw d"));
             EXPECT_EQ(s.params.BaseFetchFlag, QStringLiteral("\x01" "2")); // other texts as read
         }},
        {"names without regard to case", "[option]\r\ncanwritelog=1\r\nCANPACKBADWORD=1\r\nadoconn=sqlite:x.db\r\n",
         [](auto &s, auto &, auto &ado) {
             // The section name is in lower case too, so this covers sections as well as keys.
             EXPECT_TRUE(s.params.CanWriteLog);
             EXPECT_TRUE(s.params.CanPackBadWord);
             EXPECT_EQ(ado, QStringLiteral("sqlite:x.db"));
         }},
        {"first key and first section win", "[Option]\r\nDelayTime=1\r\nDelayTime=2\r\n"
                                           "[Other]\r\n[OPTION]\r\nLoopTime=3\r\n",
         [](auto &s, auto &, auto &) { EXPECT_EQ(s.params.DelayTime, 1); EXPECT_EQ(s.loopTime, 1000); }},
        {"LF and CR line ends, comment lines", "; DelayTime=9\n[Option]\rDelayTime=4\n;LoopTime=8\nLoopTime=5",
         [](auto &s, auto &, auto &) { EXPECT_EQ(s.params.DelayTime, 4); EXPECT_EQ(s.loopTime, 5); }},
        {"value cut at 2047 characters", "[Option]\r\nAdoConn=" + longValue + "\r\n",
         [](auto &, auto &, auto &ado) { EXPECT_EQ(ado, QString(2047, u'x')); }},
        {"GBK text", "[Option]\r\nSPCode=\xd6\xd0\xce\xc4\r\nBaseFetchFlag=\xcd\xf8\xb9\xd8\r\n",
         [](auto &s, auto &, auto &) {
             // Without a byte-order mark the bytes are read as GBK, two for each of these
             // characters. The next row has the mark and is read as UTF-8, and the mark must not
             // spoil the section name behind it.
             EXPECT_EQ(s.params.SPCode, QStringLiteral("中文"));
             EXPECT_EQ(s.params.BaseFetchFlag, QStringLiteral("网关"));
         }},
        {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF[Option]\r\nSPCode=\xe4\xb8\xad\xe6\x96\x87\r\n",
         [](auto &s, auto &, auto &) { EXPECT_EQ(s.params.SPCode, QStringLiteral("中文")); }},
        {"InstanceId names the instance", "[Option]\r\nInstanceId= north-1 \r\nBaseFetchFlag=3\r\n",
         [](auto &s, auto &, auto &) { EXPECT_EQ(s.instanceId, QStringLiteral("north-1")); }},
        {"InstanceId absent or empty: the BaseFetchFlag text", "[Option]\r\nInstanceId=\r\nBaseFetchFlag=\xcd\xf8\r\n",
         [](auto &s, auto &, auto &) { EXPECT_EQ(s.instanceId, QString::fromUtf8("\xe7\xbd\x91")); }},
        {"RecordThreads", "[Option]\r\nRecordThreads=8\r\n",
         [](auto &s, auto &, auto &) { EXPECT_EQ(s.recordThreads, 8); }},
        {"Connections", "[Option]\r\nConnections=4\r\n",
         [](auto &s, auto &, auto &) { EXPECT_EQ(s.connections, 4); }},
        {"Connections absent", "[Option]\r\n",
         [](auto &s, auto &, auto &) { EXPECT_EQ(s.connections, 1); }},
        {"long inbound messages", "[Option]\r\nJoinLongMO=1\r\nLongMOTimeout=0x3C\r\n",
         [](auto &s, auto &, auto &) {
             // This flag takes a plain 1, while the timeout beside it follows the integer rules,
             // hex included.
             EXPECT_TRUE(s.joinLongMO);
             EXPECT_EQ(s.longMOTimeout, 60);
         }},
    };
    for (const IniCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each row, so no file is left over from the row before.
        TestHome home;
        home.write(QStringLiteral("CMPP2.ini"), c.bytes);
        const QString ini = iniFilePath(home.path());
        // The three readers are called separately on the same path, as each can be used without
        // the others.
        c.check(loadSettings(ini), readGatewayAddress(ini), readAdoConn(ini));
    }
}

// Flags are read once into booleans: only exactly "1" (after trimming)
// switches one on, and every flag follows the same rule.
TEST(Settings, FlagsAreOnOnlyForExactlyOne)
{
    // The value is compared as text, not as a number: 01 and 0x1 are both one, yet they leave the
    // flag off. " 1\t" is on because blanks are trimmed first, while "1 # on" shows that there are
    // no comments behind a value.
    const struct { QByteArray value; bool on; } cases[] = {
        {"1", true}, {" 1\t", true}, {"yes", false}, {"true", false}, {"2", false},
        {"0", false}, {"11", false}, {"1 # on", false}, {"", false}, {"0x1", false}, {"01", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value.constData());
        TestHome home;
        // The same value goes to all three flags, so one that followed a rule of its own would
        // stand out.
        home.write(QStringLiteral("CMPP2.ini"), "[Option]\r\nCanWriteLog=" + c.value + "\r\nCanPackBadWord="
                           + c.value + "\r\nJoinLongMO=" + c.value + "\r\n");
        const LoadedSettings s = loadSettings(iniFilePath(home.path()));
        EXPECT_EQ(s.params.CanWriteLog, c.on);
        EXPECT_EQ(s.params.CanPackBadWord, c.on);
        EXPECT_EQ(s.joinLongMO, c.on);
    }
}

// The shipped sample is read as documented, its comments included.
TEST(Settings, ShippedSampleFile)
{
    // Read from the source tree, so an edit to the sample is tested without installing it.
    const QString ini = QStringLiteral(CMPP2_SOURCE_DIR "/app/CMPP2.ini");
    ASSERT_TRUE(QFile::exists(ini));
    const LoadedSettings s = loadSettings(ini);
    // The sample has to agree with the built-in defaults, so changing one means changing the
    // other.
    expectDefaults(s);
    // The exception: the sample names a database, while the built-in default is an empty text.
    EXPECT_EQ(readAdoConn(ini), QStringLiteral("sqlite:CMPP2.db"));
    const GatewayAddress a = readGatewayAddress(ini);
    EXPECT_EQ(a.ip, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(a.port, 7890);
}

// The caller learns why every value is a default: no file, or a file that
// cannot be read (a folder in its place fails even for root).
TEST(Settings, FileErrorNamesAMissingOrUnreadableFile)
{
    TestHome home;
    const QString ini = iniFilePath(home.path());
    // The text includes the path, so the user can see where the file was expected.
    EXPECT_EQ(loadSettings(ini).fileError, QStringLiteral("CMPP2.ini not found: ") + ini);
    EXPECT_EQ(readGatewayAddress(ini).fileError, QStringLiteral("CMPP2.ini not found: ") + ini);
    EXPECT_TRUE(readGatewayAddress(ini).isValid()); // the defaults are still dialled

    ASSERT_TRUE(QDir(home.path()).mkdir(QStringLiteral("CMPP2.ini")));
    const LoadedSettings s = loadSettings(ini);
    expectDefaults(s);
    // Only the part up to the colon is compared, since the reason behind it may differ between
    // systems.
    EXPECT_TRUE(s.fileError.startsWith(QStringLiteral("CMPP2.ini cannot be read: ") + ini + u':'))
        << s.fileError.toStdString();

    // The folder has to go first, or the file of the same name could not be written.
    QDir(home.path()).rmdir(QStringLiteral("CMPP2.ini"));
    home.write(QStringLiteral("CMPP2.ini"), "");
    // An empty file gives the same defaults but no error, which is how a caller tells the two
    // cases apart.
    EXPECT_EQ(loadSettings(ini).fileError, QString()); // empty, but read
}

// A 16-bit socket port would wrap 99999 to 34463: such a port is refused.
TEST(Settings, PortOutsideTheTcpRangeIsInvalid)
{
    // The port is kept as a signed 32-bit number, so a value out of range reaches the check
    // unchanged. "abc" is valid because it is not a number and gives the default 7890.
    struct {
        const char *value;
        qint32 port;
        bool valid;
    } const cases[] = {
        {"1", 1, true},           {"65535", 65535, true},   {"0xFFFF", 65535, true},
        {"0", 0, false},          {"65536", 65536, false},  {"99999", 99999, false},
        {"-7890", -7890, false},  {"$FFFFFFFF", -1, false}, {"abc", 7890, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        TestHome home;
        home.write(QStringLiteral("CMPP2.ini"), QByteArray("[Option]\r\nPort=") + c.value + "\r\n");
        const GatewayAddress a = readGatewayAddress(iniFilePath(home.path()));
        EXPECT_EQ(a.port, c.port);
        EXPECT_EQ(a.isValid(), c.valid);
        if (!c.valid) {
            // The message shows the number as it was understood, not the text of the file:
            // $FFFFFFFF is reported as Port=-1.
            EXPECT_EQ(a.error, QStringLiteral("Port=%1 is outside 1-65535").arg(c.port));
        }
    }
}

TEST(Settings, MetricsKeys)
{
    TestHome home;
    const QString ini = iniFilePath(home.path());
    // The section is there but has no keys, so these are the defaults: port 0 and the loopback
    // address.
    home.write(QStringLiteral("CMPP2.ini"), "[Option]\r\n");
    LoadedSettings s = loadSettings(ini);
    EXPECT_EQ(s.metricsPort, 0);
    EXPECT_EQ(s.metricsAddress, QStringLiteral("127.0.0.1"));
    // The new keys follow the general rules: case doesn't matter and blanks around the equals sign
    // are dropped.
    home.write(QStringLiteral("CMPP2.ini"), "[Option]\r\nmetricsport=9464\r\nMetricsAddress = 0.0.0.0\r\n");
    s = loadSettings(ini);
    EXPECT_EQ(s.metricsPort, 9464);
    EXPECT_EQ(s.metricsAddress, QStringLiteral("0.0.0.0"));
}

// The file is read once, when the reader is made: every later lookup answers
// from memory (one read of a large file, not one per key).
TEST(Settings, ReaderReadsTheFileOnce)
{
    TestHome home;
    const QString path = iniFilePath(home.path());
    home.write(QStringLiteral("CMPP2.ini"), "[Option]\r\nDelayTime=5\r\nIP=10.0.0.9\r\n");
    // The constructor does the reading, so the object answers for the file as it was at this
    // moment.
    const IniFile ini(path);
    // With the file gone, a lookup that went back to the disk would return the default 20 instead
    // of 5.
    ASSERT_TRUE(QFile::remove(path));
    EXPECT_EQ(ini.readInteger(QStringLiteral("Option"), QStringLiteral("DelayTime"), 20), 5);
    EXPECT_EQ(ini.readString(QStringLiteral("option"), QStringLiteral("ip"), QString()), QStringLiteral("10.0.0.9"));
    // The removal must not show up as an error later on.
    EXPECT_EQ(ini.error(), QString());
    // Settings can be loaded from a reader already made, which spares a second read.
    EXPECT_EQ(loadSettings(ini).params.DelayTime, 5);
}

// CheckTime's floors: link tests no closer than 10 s, a failed headless Start
// retried no sooner than 1 s; 0 (or less) keeps its meaning.
TEST(Settings, CheckTimeFloors)
{
    // 9999 shows that the floors are separate: the link test is raised to 10000, while the retry
    // stays at 9999. From 10000 on both follow CheckTime. For 0 and -1 the link test period is 0,
    // but a failed Start is still retried, after 30000 ms.
    const struct {
        qint32 checkTime;
        qint32 linkTest;
        qint32 retry;
    } cases[] = {
        {1, 10000, 1000}, {999, 10000, 1000}, {1000, 10000, 1000}, {9999, 10000, 9999},
        {10000, 10000, 10000}, {60000, 60000, 60000}, {0, 0, 30000}, {-1, 0, 30000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.checkTime);
        EXPECT_EQ(linkTestPeriodMs(c.checkTime), c.linkTest);
        EXPECT_EQ(startRetryMs(c.checkTime), c.retry);
    }
}

// Version names one of the two versions exactly; the rest is no version.
TEST(Settings, VersionTexts)
{
    // The trimmed text has to match exactly and is not read as a number, so 3 and 30 are refused
    // although they look close. An empty text gives no version either; the caller has to deal with
    // that case.
    const struct {
        const char *text;
        std::optional<cmpp::Version> version;
    } cases[] = {
        {"2.0", cmpp::Version::V2_0}, {" 3.0\t", cmpp::Version::V3_0}, {"3", std::nullopt},
        {"0x30", std::nullopt},       {"30", std::nullopt},             {"", std::nullopt},
        {"3.0.0", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(protocolVersion(QString::fromLatin1(c.text)), c.version) << c.text;
    // The line quotes the refused text and says that the program was not started, so a wrong
    // version is not replaced by a default.
    EXPECT_EQ(badVersionLine(QStringLiteral("2.5")), QStringLiteral("CMPP2.ini: Version=2.5 不是2.0或3.0,程序未启动."));
}
