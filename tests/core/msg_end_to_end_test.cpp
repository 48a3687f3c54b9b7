// Outbound and inbound together: the simulator, the core and the message store
// (the report and MO cases on SQLite and on PostgreSQL through ODBC).
#include "tests/core/MsgFixture.h"
#include "tests/core/StoreBackend.h"

using namespace msgtest;

class EndToEndStore : public OnEachStore {};

// A message asking for a report: its Msg_Id filed by the history, the report
// filed with that Msg_Id as MT_Msg_Id, and the submission marked with the Stat.
TEST_P(EndToEndStore, StatusReportMatchesTheSubmissionItReportsOn)
{
    SimRig rig(onThisStore());
    rig.configure([](ismg::IsmgConfig &c) {
        c.reportDelayMs = 200;
        c.reportStat = "DELIVRD";
    });
    QueuedRow row;
    row.dest = QStringLiteral("13912345678");
    row.registeredDelivery = 1;
    rig.db->queue({row});
    ASSERT_TRUE(rig.startAndLogIn()) << rig.log();

    ASSERT_TRUE(waitUntil([&] {
        return rig.db->count(QStringLiteral("CMPP2_Submit"), QStringLiteral("Stat = 'DELIVRD'")) == 1;
    })) << rig.log();
    ASSERT_EQ(rig.sim.submits().size(), 1);
    const qint64 msgId = littleEndian(rig.sim.submits()[0].msgId);
    EXPECT_EQ(rig.db->scalar(QStringLiteral("SELECT Msg_Id FROM CMPP2_Submit")).toLongLong(), msgId);
    const QVariantMap report = rig.db->rows(QStringLiteral(
        "SELECT MT_Msg_Id, Stat, Src_terminal_Id, Dest_terminal_Id FROM CMPP2_Report")).value(0);
    EXPECT_EQ(column(report, QStringLiteral("MT_Msg_Id")).toLongLong(), msgId);
    EXPECT_EQ(column(report, QStringLiteral("Stat")).toString(), QStringLiteral("DELIVRD"));
    EXPECT_EQ(column(report, QStringLiteral("Dest_terminal_Id")).toString(), QStringLiteral("13912345678"));
    EXPECT_EQ(rig.linesWith(QStringLiteral("收到{13912345678}状态报告:DELIVRD")), 1);
    EXPECT_EQ(rig.core->reportCount(), 1);
    EXPECT_EQ(rig.core->panelText(4), QStringLiteral("状态报告 1 条"));
}

// MO in GBK (15), UCS-2 (8, with a character GBK lacks) and ASCII (0).
TEST_P(EndToEndStore, InboundMessagesInThreeCodingsKeepTheirText)
{
    SimRig rig(onThisStore());
    ASSERT_TRUE(rig.startAndLogIn()) << rig.log();
    rig.sim.sendMo(1, 0, ismg::MoCoding::Gbk, QStringLiteral("你好，世界"));
    rig.sim.sendMo(1, 0, ismg::MoCoding::Ucs2, QStringLiteral("Hi 😀 ok"));
    rig.sim.sendMo(1, 0, ismg::MoCoding::Ascii, QStringLiteral("hello world"));

    ASSERT_TRUE(waitUntil([&] { return rig.db->count(QStringLiteral("CMPP2_Deliver")) == 3; }))
        << rig.log();
    QMap<int, QString> byFormat;
    QMap<int, int> lengths;
    for (const QVariantMap &m : rig.db->rows(QStringLiteral(
             "SELECT Msg_Fmt, Msg_Length, Msg_Content FROM CMPP2_Deliver"))) {
        const int fmt = column(m, QStringLiteral("Msg_Fmt")).toInt();
        byFormat[fmt] = column(m, QStringLiteral("Msg_Content")).toString();
        lengths[fmt] = column(m, QStringLiteral("Msg_Length")).toInt();
    }
    EXPECT_EQ(byFormat.value(15), QStringLiteral("你好，世界"));
    EXPECT_EQ(byFormat.value(8), QStringLiteral("Hi 😀 ok"));
    EXPECT_EQ(byFormat.value(0), QStringLiteral("hello world"));
    EXPECT_EQ(lengths.value(15), 10);
    EXPECT_EQ(lengths.value(8), 16);
    EXPECT_EQ(lengths.value(0), 11);
    EXPECT_EQ(rig.linesWith(QStringLiteral("收到{13800138000}短信{10}.")), 1);
    EXPECT_EQ(rig.linesWith(QStringLiteral("收到{13800138000}短信{16}.")), 1);
    EXPECT_EQ(rig.linesWith(QStringLiteral("收到{13800138000}短信{11}.")), 1);
    EXPECT_EQ(rig.core->deliverCount(), 3);
    EXPECT_EQ(rig.core->panelText(3), QStringLiteral("收到短信 3 条"));
}

// Empty prefix: the cases read EndToEndStore.<test>/Sqlite and .../Postgres.
INSTANTIATE_TEST_SUITE_P(, EndToEndStore, ::testing::Values(Db::Sqlite, Db::Postgres, Db::Libpq), storetest::dbName);

// 10,000 DELIVERs, half of them reports, as fast as they are answered: every
// one answered with Result 0 and recorded, on no more than RecordThreads threads.
TEST(EndToEnd, BurstOfTenThousandDeliversAllAnsweredAndRecorded)
{
    SimRig rig([](MsgIni &i) { i.recordThreads = 3; });
    ASSERT_TRUE(rig.startAndLogIn());
    QSignalSpy finished(&rig.sim, &ismg::IsmgGateway::burstFinished);
    ASSERT_TRUE(rig.sim.startBurst(10000, 16, 50));
    ASSERT_TRUE(finished.wait(240000));

    const ismg::BurstStats b = rig.sim.burstStats();
    EXPECT_EQ(b.sent, 10000u);
    EXPECT_EQ(b.answered, 10000u);
    EXPECT_EQ(b.nonZero, 0u);
    EXPECT_EQ(b.bad, 0u);
    EXPECT_EQ(b.unanswered, 0u);
    EXPECT_EQ(rig.core->deliverCount() + rig.core->reportCount(), 10000);

    ASSERT_TRUE(rig.core->recorder()->drain(120000));
    EXPECT_EQ(rig.db->count(QStringLiteral("CMPP2_Deliver")) +
                  rig.db->count(QStringLiteral("CMPP2_Report")),
              10000);
    EXPECT_LE(rig.core->recorder()->maxThreadsSeen(), 3);
    EXPECT_GE(rig.core->recorder()->maxThreadsSeen(), 1);
}
