// Both protocol versions end to end against the simulator speaking the same
// one, on each store: login, a SUBMIT and its answer, the report matched to
// its row, an MO, link tests both ways and Shut; then the version mismatch in
// both directions, rows a version cannot carry, and text GBK lacks.
#include <QSignalSpy>

#include "tests/core/MsgFixture.h"
#include "tests/core/StoreBackend.h"

using namespace msgtest;

namespace {

// What one protocol version needs in a run: iniValue is the text for the ini's Version line and
// also goes into the row's content, while the two numbers are as long as that version is meant to
// carry.
struct VersionCase {
    cmpp::Version version;
    const char *iniValue;
    QString dest;     // the handset the row goes to
    QByteArray moSrc; // the handset an MO comes from
};

// 3.0 numbers are up to 32 digits (pseudo codes): 25 digits cannot go in 2.0.
VersionCase caseOf(cmpp::Version v)
{
    if (v == cmpp::Version::V3_0)
        return {v, "3.0", QStringLiteral("8613912345678901234567890"), "8613800138000123456789012"};
    return {v, "2.0", QStringLiteral("13912345678"), "13800138000"};
}

// Builds the setup function that SimRig applies to its ini. The Version line is appended first,
// then the optional second function runs on the same MsgIni, so it can add settings. The closure
// holds version as a bare pointer, so pass a string that outlives the rig, such as a literal.
std::function<void(MsgIni &)> speaking(const char *version, std::function<void(MsgIni &)> more = {})
{
    return [version, more](MsgIni &i) {
        i.extra += QStringLiteral("Version=%1\r\n").arg(QLatin1String(version));
        if (more)
            more(i);
    };
}

} // namespace

// OnEachStore with the version beside the store.
class VersionOnStore : public ::testing::TestWithParam<std::tuple<cmpp::Version, storetest::Db>> {
protected:
    // SQLite needs no preparation and returns early. For PostgreSQL the database has to exist
    // before the test body asks adoConn() for its connection string; a fatal failure here keeps
    // googletest from running the body.
    void SetUp() override
    {
        if (!storetest::isPostgres(store()))
            return;
        SKIP_WITHOUT_POSTGRES();
        QString error;
        ASSERT_TRUE(m_pg.create(&error)) << error.toStdString();
    }
    cmpp::Version version() const { return std::get<0>(GetParam()); }
    storetest::Db store() const { return std::get<1>(GetParam()); }
    QString adoConn() const
    {
        return storetest::isPostgres(store()) ? m_pg.connectionString(store()) : QStringLiteral("sqlite:CMPP2.db");
    }

private:
    // Belongs to the fixture, so it outlives the SimRig that the test body makes as a local: the
    // rig is gone before its database is. It is never created in a SQLite run.
    storetest::PgDatabase m_pg;
};

TEST_P(VersionOnStore, LoginSubmitReportMoLinkTestAndShut)
{
    const VersionCase c = caseOf(version());
    const bool v3 = version() == cmpp::Version::V3_0;
    // adoConn() is evaluated here, in the capture, so the setup function carries the finished
    // string and needs nothing from the fixture. The 300 ms link test interval makes our own link
    // tests turn up within the test's waits.
    SimRig rig(speaking(c.iniValue, [conn = adoConn()](MsgIni &i) {
        i.adoConn = conn;
        i.linkTestMs = 300;
    }));
    // The simulator has to speak the row's version before the login, or the start ends as in
    // VersionMismatch below. DELIVRD is the Stat that the first wait looks for on the submitted
    // row.
    rig.configure([&](ismg::IsmgConfig &g) {
        g.version = c.version;
        g.reportDelayMs = 100;
        g.reportStat = "DELIVRD";
    });
    // The spies are connected before the start, so a signal that comes while the test waits for
    // something else is still counted.
    QSignalSpy answers(&rig.sim, &ismg::IsmgGateway::deliverRespChecked);
    QSignalSpy ourLinkTests(&rig.sim, &ismg::IsmgGateway::activeTestReceived);
    QSignalSpy theirLinkTestsAnswered(&rig.sim, &ismg::IsmgGateway::activeTestRespReceived);
    QSignalSpy terminated(&rig.sim, &ismg::IsmgGateway::terminateReceived);

    QueuedRow row;
    row.dest = c.dest;
    row.registeredDelivery = 1;
    row.content = QStringLiteral("你好 v%1").arg(QLatin1String(c.iniValue));
    rig.db->queue({row});
    // Set before the start, so the first fetch already sees these values. Only 3.0 gets them: a
    // row with a LinkID is refused in 2.0 with error -119, as RowsTheVersionCannotCarryAreRefused
    // shows.
    if (v3)
        rig.db->exec(QStringLiteral("UPDATE CMPP2_SendQueue SET Fee_terminal_type = 1, Dest_terminal_type = 1, "
                                    "LinkID = 'LNK-0042'"));
    ASSERT_TRUE(rig.startAndLogIn()) << rig.log();

    // The SUBMIT in the version's layout, its answer read, its report matched.
    ASSERT_TRUE(waitUntil([&] {
        // Stat comes from the report, so once it is on the row the SUBMIT has gone out and the
        // simulator's record of it can be read without a further wait.
        return rig.db->count(QStringLiteral("CMPP2_Submit"), QStringLiteral("Stat = 'DELIVRD'")) == 1;
    })) << rig.log();
    ASSERT_EQ(rig.sim.submits().size(), 1);
    const ismg::SubmitRecord &s = rig.sim.submits()[0];
    EXPECT_EQ(s.decodeResult, 0) << s.decodeProblem.toStdString();
    // Header 12, fixed fields up to the count of destinations, one destination, the length byte,
    // the content, then LinkID (20) or Reserve (8). 3.0 has 129 fixed bytes against 117, because
    // the fee number grows from 21 to 32 and gains a type byte; its destination also has a type
    // byte. With the 9 GBK bytes of "你好 v3.0" that makes 12 + 162 + 1 + 9 + 20 = 204; 2.0 gives 12
    // + 138 + 1 + 9 + 8 = 168.
    EXPECT_EQ(s.totalLength, quint32(12 + (v3 ? 129 + 32 + 1 : 117 + 21) + 1 + s.msgLength + (v3 ? 20 : 8)));
    EXPECT_EQ(s.dest(), c.dest.toLatin1());
    EXPECT_EQ(s.feeTerminalId, c.dest.toLatin1());
    EXPECT_EQ(s.msgFmt, 15);
    EXPECT_EQ(s.feeTerminalType, v3 ? 1 : 0);
    EXPECT_EQ(s.destTerminalType, v3 ? 1 : 0);
    EXPECT_EQ(s.linkId, v3 ? QByteArray("LNK-0042") : QByteArray());
    // The stores keep Msg_Id as an integer whose least significant byte is the first one on the
    // wire. The submitted row and the report must both hold this same number, which is what ties
    // them together.
    const qint64 msgId = littleEndian(s.msgId);
    const QVariantMap submitted = rig.db->rows(QStringLiteral(
        "SELECT Msg_Id, Dest_terminal_Id, Fee_terminal_type, Dest_terminal_type, LinkID FROM CMPP2_Submit")).value(0);
    // PostgreSQL folds unquoted column names to lower case and SQLite does not, so a plain
    // subscript with the mixed-case name would not do for each store here.
    EXPECT_EQ(column(submitted, QStringLiteral("Msg_Id")).toLongLong(), msgId);
    EXPECT_EQ(column(submitted, QStringLiteral("Dest_terminal_Id")).toString(), c.dest);
    EXPECT_EQ(column(submitted, QStringLiteral("Fee_terminal_type")).toInt(), v3 ? 1 : 0);
    EXPECT_EQ(column(submitted, QStringLiteral("Dest_terminal_type")).toInt(), v3 ? 1 : 0);
    // QString() compares equal to an empty string, so in 2.0 a NULL and an empty LinkID both pass.
    EXPECT_EQ(column(submitted, QStringLiteral("LinkID")).toString(), v3 ? QStringLiteral("LNK-0042") : QString());
    const QVariantMap report = rig.db->rows(QStringLiteral(
        "SELECT MT_Msg_Id, Stat, Dest_terminal_Id, Src_terminal_Id FROM CMPP2_Report")).value(0);
    EXPECT_EQ(column(report, QStringLiteral("MT_Msg_Id")).toLongLong(), msgId);
    EXPECT_EQ(column(report, QStringLiteral("Dest_terminal_Id")).toString(), c.dest); // 32-byte field in 3.0
    EXPECT_EQ(column(report, QStringLiteral("Src_terminal_Id")).toString(), c.dest);
    EXPECT_EQ(rig.linesWith(QStringLiteral("Submit OK,ID:")), 1) << rig.log();

    // An MO with the version's own fields.
    ismg::DeliverFields mo;
    mo.destId = "1065800";
    mo.serviceId = "MO";
    mo.msgFmt = 15;
    mo.srcTerminalId = c.moSrc;
    mo.srcTerminalType = v3 ? 1 : 0;
    mo.content = QByteArray::fromHex("C4E3BAC3"); // 你好 in GBK
    mo.linkId = v3 ? QByteArray("MO-LINK-7") : QByteArray();
    // A return of 0 is taken as the DELIVER not having been sent; stopping here avoids waiting for
    // a row that cannot come.
    ASSERT_NE(rig.sim.sendDeliver(mo), 0u);
    ASSERT_TRUE(waitUntil([&] { return rig.db->count(QStringLiteral("CMPP2_Deliver")) == 1; })) << rig.log();
    const QVariantMap stored = rig.db->rows(QStringLiteral(
        "SELECT Src_terminal_Id, Msg_Content, Src_terminal_type, LinkID FROM CMPP2_Deliver")).value(0);
    EXPECT_EQ(column(stored, QStringLiteral("Src_terminal_Id")).toString(), QString::fromLatin1(c.moSrc));
    EXPECT_EQ(column(stored, QStringLiteral("Msg_Content")).toString(), QStringLiteral("你好"));
    EXPECT_EQ(column(stored, QStringLiteral("Src_terminal_type")).toInt(), v3 ? 1 : 0);
    EXPECT_EQ(column(stored, QStringLiteral("LinkID")).toString(), v3 ? QStringLiteral("MO-LINK-7") : QString());

    // Both DELIVERs (report and MO) answered in the version's size, Result 0.
    ASSERT_TRUE(waitUntil([&] { return answers.size() >= 2; })) << rig.log();
    // The arguments are those of deliverRespChecked: 1 is the Result, 2 the verdict on the
    // answer's form, 3 the text that explains a bad verdict.
    for (const QList<QVariant> &a : std::as_const(answers)) {
        EXPECT_EQ(a.at(1).toInt(), 0);
        EXPECT_TRUE(a.at(2).toBool()) << a.at(3).toString().toStdString();
    }

    // Link tests: ours answered by the gateway, the gateway's answered by us.
    ASSERT_TRUE(ourLinkTests.size() > 0 || ourLinkTests.wait(5000)) << rig.log();
    rig.sim.sendActiveTest();
    ASSERT_TRUE(theirLinkTestsAnswered.size() > 0 || theirLinkTestsAnswered.wait(5000)) << rig.log();

    rig.core->shut();
    ASSERT_TRUE(terminated.size() > 0 || terminated.wait(5000)) << rig.log();
    // Read last, so it covers the whole session: login, both DELIVERs, the link tests and the
    // closing.
    EXPECT_EQ(rig.sim.stats().brokenStreams, 0u);
}

// Two versions by three stores give six runs. The prefix is empty, so the name function alone has
// to keep them apart, for example V20_ or V30_ followed by the store's name.
INSTANTIATE_TEST_SUITE_P(, VersionOnStore,
                         ::testing::Combine(::testing::Values(cmpp::Version::V2_0, cmpp::Version::V3_0),
                                            ::testing::Values(storetest::Db::Sqlite, storetest::Db::Postgres,
                                                              storetest::Db::Libpq)),
                         [](const ::testing::TestParamInfo<std::tuple<cmpp::Version, storetest::Db>> &i) {
                             // dbName takes the TestParamInfo of a plain store parameter, so the
                             // store is taken out of the pair and wrapped in one again.
                             return std::string(std::get<0>(i.param) == cmpp::Version::V3_0 ? "V30_" : "V20_")
                                    + storetest::dbName(::testing::TestParamInfo<storetest::Db>(
                                        std::get<1>(i.param), i.index));
                         });

// Each side speaking the other version: one line naming both, and no login.
TEST(VersionMismatch, OneLineNamingBothAndTheStartFails)
{
    const struct {
        const char *ours;
        cmpp::Version theirs;
        const char *line;
    } cases[] = {
        {"3.0", cmpp::Version::V2_0, "网关使用CMPP 2.0协议,本端使用CMPP 3.0,协议版本不符,登陆未成功."},
        {"2.0", cmpp::Version::V3_0, "网关使用CMPP 3.0协议,本端使用CMPP 2.0,协议版本不符,登陆未成功."},
    };
    for (const auto &c : cases) {
        // A new rig for each case starts with an empty log, so the count of 1 below belongs to
        // this case alone.
        SimRig rig(speaking(c.ours));
        rig.configure([&](ismg::IsmgConfig &g) { g.version = c.theirs; });
        // Both spies come before start(): an abort raised inside that call would otherwise go
        // unseen and the wait would run to its end.
        QSignalSpy aborted(rig.core.get(), &Controller::startAborted);
        QSignalSpy accepted(rig.core.get(), &Controller::loginAccepted);
        rig.core->start();
        ASSERT_TRUE(aborted.size() > 0 || aborted.wait(10000)) << c.ours << "\n" << rig.log();
        EXPECT_EQ(rig.linesWith(QString::fromUtf8(c.line)), 1) << c.ours << "\n" << rig.log();
        EXPECT_EQ(accepted.size(), 0) << c.ours;
        EXPECT_FALSE(rig.core->loggedInOnThisConnection()) << c.ours;
    }
}

// A Version that names neither: Start says so and stops before the gateway.
TEST(VersionSetting, UnknownVersionStopsStartWithItsLine)
{
    // "3" is refused although it equals 3.0 as a number: the setting has to be written out as 2.0
    // or 3.0, and the log line repeats it as it was given.
    for (const char *bad : {"2.5", "3", "CMPP3"}) {
        SimRig rig(speaking(bad));
        QSignalSpy aborted(rig.core.get(), &Controller::startAborted);
        QSignalSpy connected(&rig.sim, &ismg::IsmgGateway::clientConnected);
        rig.core->start();
        ASSERT_TRUE(aborted.size() > 0 || aborted.wait(5000)) << bad;
        EXPECT_EQ(rig.linesWith(QStringLiteral("CMPP2.ini: Version=%1 不是2.0或3.0,程序未启动.")
                                    .arg(QLatin1String(bad))),
                  1)
            << bad << "\n" << rig.log();
        // Gives a connection that is already under way the chance to be reported, so that the zero
        // below does not just mean its event was still waiting.
        QCoreApplication::processEvents();
        EXPECT_EQ(connected.size(), 0) << bad;
    }
}

// Numbers and LinkIDs that do not fit the version spoken are refused with
// their reason and never sent; what fits goes.
TEST(VersionRows, RowsTheVersionCannotCarryAreRefused)
{
    const QString digits25 = QStringLiteral("8613912345678901234567890");
    const QString digits33 = QStringLiteral("861391234567890123456789012345678");
    // The cases sit around the limits: 25 digits fail in 2.0 (21) but pass in 3.0 (32), where 33
    // fail; a LinkID of 21 bytes fails and one of 20 passes. After the colon stands the actual
    // length, except for the LinkID in 2.0, which is quoted itself.
    const struct {
        const char *version;
        QString dest;
        const char *linkId;
        int errorCode; // 0: sent
        const char *info;
    } cases[] = {
        {"2.0", digits25, "", -101, "Dest_terminal_Id超过21位:25"},
        {"2.0", QStringLiteral("13912345678"), "LNK", -119, "LinkID在CMPP 2.0中无法发送:LNK"},
        {"3.0", digits33, "", -101, "Dest_terminal_Id超过32位:33"},
        {"3.0", QStringLiteral("13912345678"), "123456789012345678901", -119, "LinkID超过20字节:21"},
        {"3.0", digits25, "12345678901234567890", 0, ""},
    };
    for (const auto &c : cases) {
        SimRig rig(speaking(c.version));
        rig.configure([&](ismg::IsmgConfig &g) {
            // Wrapped in QByteArray to compare the text; == on two const char pointers would
            // compare addresses.
            g.version = QByteArray(c.version) == "3.0" ? cmpp::Version::V3_0 : cmpp::Version::V2_0;
        });
        QueuedRow row;
        row.dest = c.dest;
        rig.db->queue({row});
        rig.db->exec(QStringLiteral("UPDATE CMPP2_SendQueue SET LinkID = ?"), {QString::fromLatin1(c.linkId)});
        ASSERT_TRUE(rig.startAndLogIn()) << rig.log();
        if (c.errorCode == 0) {
            ASSERT_TRUE(waitUntil([&] { return rig.sim.submits().size() == 1; })) << rig.log();
            EXPECT_EQ(rig.sim.submits()[0].dest(), c.dest.toLatin1());
            EXPECT_EQ(rig.sim.submits()[0].linkId, QByteArray(c.linkId));
            continue;
        }
        ASSERT_TRUE(waitUntil([&] { return rig.db->count(QStringLiteral("CMPP2_Submit_Error")) == 1; }))
            << c.version << " " << c.info << "\n" << rig.log();
        const QVariantMap e = rig.db->rows(QStringLiteral("SELECT ErrorCode, ErrorInfo FROM CMPP2_Submit_Error")).value(0);
        EXPECT_EQ(column(e, QStringLiteral("ErrorCode")).toInt(), c.errorCode) << c.info;
        EXPECT_EQ(column(e, QStringLiteral("ErrorInfo")).toString(), QString::fromUtf8(c.info));
        // The error row is already stored at this point, so the row has been dealt with and an
        // empty list means it was refused, not that it is still to be sent.
        EXPECT_TRUE(rig.sim.submits().isEmpty()) << c.info;
    }
}

// A Msg_Fmt 15 row with an emoji goes out as UCS-2 (Msg_Fmt 8) with the
// emoji's surrogate pair, and the outbox says so once for the row.
TEST(VersionRows, TextGbkLacksGoesAsUcs2WithOneLine)
{
    for (const char *version : {"2.0", "3.0"}) {
        SimRig rig(speaking(version));
        rig.configure([&](ismg::IsmgConfig &g) {
            g.version = QByteArray(version) == "3.0" ? cmpp::Version::V3_0 : cmpp::Version::V2_0;
        });
        QueuedRow row;
        row.content = QStringLiteral("Hi 😀");
        row.msgFmt = 15;
        rig.db->queue({row});
        ASSERT_TRUE(rig.startAndLogIn()) << rig.log();
        ASSERT_TRUE(waitUntil([&] { return rig.sim.submits().size() == 1; })) << rig.log();
        const ismg::SubmitRecord &s = rig.sim.submits()[0];
        EXPECT_EQ(s.msgFmt, 8) << version;
        // Five UTF-16 units, high byte first, make 10 bytes. The emoji is U+1F600: less 0x10000
        // that leaves 0xF600, whose upper ten bits give D83D and lower ten bits DE00.
        EXPECT_EQ(s.content.toHex(' '), QByteArray("00 48 00 69 00 20 d8 3d de 00")) << version;
        // submitCount rises with an accepted answer, not with the send, so the log is counted only
        // after the full round trip.
        ASSERT_TRUE(waitUntil([&] { return rig.core->submitCount() == 1; })) << rig.log();
        EXPECT_EQ(rig.linesWith(QStringLiteral("短信内容含GBK无法表示的字符,已改用UCS-2(Msg_Fmt=8)发送.")), 1)
            << version << "\n" << rig.log();
    }
}
