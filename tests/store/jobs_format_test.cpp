// Records travel through the journal as bytes: the CMPP 3.0 fields survive
// the trip, and bytes written before those fields existed still read.
#include <QDataStream>
#include <QIODevice>
#include <gtest/gtest.h>

#include "store/Jobs.h"
#include "tests/store/StoreFixture.h"

namespace {

// Packs deliver and report jobs into bytes, reads them back, and then runs such jobs against a
// database to see which columns they fill. toBytes and decodeJob are tried as a pair first, then
// decodeJob alone on bytes written by hand in format 1. VersionFieldsPerRow runs the same job
// types through a Store on each backend, once with the procedures the store sets up and once with
// a CMPP2_RECEIVEMESSAGE that lacks the two newer parameters. That replacement has to be in place
// before the fresh connection opens, because a connection keeps the parameter list it has read.
TEST(JobBytes, VersionFieldsSurviveTheJournal)
{
    store::DeliverJob mo;
    mo.Message.Msg_Id = 77;
    mo.Message.Src_terminal_Id = "8613800138000123456789012";
    mo.Message.Src_terminal_type = 1;
    mo.Message.LinkID = "LNK-1";
    mo.Message.Msg_Content = QStringLiteral("你好");
    store::DecodedJob out;
    ASSERT_TRUE(store::decodeJob(store::JobKind::Deliver, store::toBytes(mo), &out));
    EXPECT_EQ(out.deliver.Message.Src_terminal_type, 1);
    EXPECT_EQ(out.deliver.Message.LinkID, "LNK-1");
    EXPECT_EQ(out.deliver.Message.Msg_Content, QStringLiteral("你好"));

    store::ReportJob report;
    report.Report.MT_Msg_Id = 5;
    report.Report.Stat = "DELIVRD";
    // The top bit is set: 0x80000001 is 2147483649, just above the signed 32-bit maximum of
    // 2147483647, so a detour through a signed type would show.
    report.Report.SMSC_sequence = 0x80000001u;
    report.Report.Src_terminal_type = 1;
    report.Report.LinkID = "LNK-2";
    ASSERT_TRUE(store::decodeJob(store::JobKind::Report, store::toBytes(report), &out));
    EXPECT_EQ(out.report.Report.Src_terminal_type, 1);
    EXPECT_EQ(out.report.Report.LinkID, "LNK-2");
    EXPECT_EQ(out.report.Report.SMSC_sequence, 0x80000001u);
    EXPECT_EQ(out.report.Report.Stat, "DELIVRD");
}

// A journal left by the program before 3.0: format byte 1, the fields as
// they were then. Replayed after an upgrade, the records read with 3.0's
// fields at their defaults.
TEST(JobBytes, FormatOneBytesStillRead)
{
    QByteArray message;
    {
        QDataStream s(&message, QIODevice::WriteOnly);
        // The stream version is pinned because QDataStream's encoding of Qt types can depend on
        // it, and these bytes stand for a fixed old layout.
        s.setVersion(QDataStream::Qt_6_0);
        // QDataStream writes no field names or type tags, so the width and order of each value are
        // the format. One quint8 too many would shift everything behind it.
        s << quint8(1) << qint64(42) << QByteArray("1065800") << QByteArray("MO") << quint8(0) << quint8(0)
          << quint8(15) << QByteArray("13800138000") << quint8(0) << quint8(4) << QStringLiteral("你好");
    }
    store::DecodedJob out;
    ASSERT_TRUE(store::decodeJob(store::JobKind::Deliver, message, &out));
    EXPECT_EQ(out.deliver.Message.Msg_Id, 42);
    EXPECT_EQ(out.deliver.Message.Src_terminal_Id, "13800138000");
    EXPECT_EQ(out.deliver.Message.Msg_Content, QStringLiteral("你好"));
    EXPECT_EQ(out.deliver.Message.Src_terminal_type, 0);
    EXPECT_EQ(out.deliver.Message.LinkID, "");

    QByteArray report;
    {
        QDataStream s(&report, QIODevice::WriteOnly);
        s.setVersion(QDataStream::Qt_6_0);
        // Reports have no content text: after the 60 come their own fields, from the qint64 9 read
        // back as MT_Msg_Id to the quint32 7 read back as SMSC_sequence.
        s << quint8(1) << qint64(43) << QByteArray("1065800") << QByteArray("MO") << quint8(0) << quint8(0)
          << quint8(0) << QByteArray("13900139000") << quint8(1) << quint8(60) << qint64(9)
          << QByteArray("DELIVRD") << QByteArray("2403051407") << QByteArray("2403051408")
          << QByteArray("13900139000") << quint32(7);
    }
    ASSERT_TRUE(store::decodeJob(store::JobKind::Report, report, &out));
    EXPECT_EQ(out.report.Report.MT_Msg_Id, 9);
    EXPECT_EQ(out.report.Report.Dest_terminal_Id, "13900139000");
    EXPECT_EQ(out.report.Report.SMSC_sequence, 7u);
    EXPECT_EQ(out.report.Report.LinkID, "");

    // A format this program does not know is refused, not misread.
    QByteArray future = message;
    // The format number is the first byte written, so changing index 0 turns 1 into 9 and leaves
    // an otherwise readable record. The refusal can then come from nothing but the format.
    future[0] = char(9);
    EXPECT_FALSE(store::decodeJob(store::JobKind::Deliver, future, &out));
}

// The 3.0 fields reach a per-row procedure that declares them, and a
// procedure written before them (an SP's own) is called as it always was.
class VersionFieldsPerRow : public ::testing::TestWithParam<storetest::Db> {
protected:
    void SetUp() override
    {
        if (storetest::isPostgres(GetParam()))
            SKIP_WITHOUT_POSTGRES();
        QString error;
        ASSERT_TRUE(s.setUp(&error)) << error.toStdString();
    }
    storetest::Store s{GetParam()};
};

TEST_P(VersionFieldsPerRow, PassedOnlyWhereDeclared)
{
    store::DeliverJob mo;
    mo.Message.Msg_Id = 501;
    mo.Message.Src_terminal_Id = "8613800138000123456789012";
    mo.Message.Src_terminal_type = 1;
    mo.Message.LinkID = "LNK-MO";
    mo.Message.Msg_Content = QStringLiteral("你好");
    store::ReportJob report;
    report.Report.Msg_Id = 502;
    report.Report.MT_Msg_Id = 77;
    report.Report.Stat = "DELIVRD";
    report.Report.Src_terminal_type = 1;
    report.Report.LinkID = "LNK-RPT";
    QString error;
    ASSERT_TRUE(mo.run(s.conn(), &error)) << error.toStdString();
    ASSERT_TRUE(report.run(s.conn(), &error)) << error.toStdString();
    EXPECT_EQ(s.rows("SELECT Src_terminal_Id, Src_terminal_type, LinkID FROM CMPP2_Deliver"),
              (QList<QVariantList>{{"8613800138000123456789012", qint64(1), "LNK-MO"}}));
    EXPECT_EQ(s.rows("SELECT MT_Msg_Id, Src_terminal_type, LinkID FROM CMPP2_Report"),
              (QList<QVariantList>{{qint64(77), qint64(1), "LNK-RPT"}}));

    // A procedure of the parameters before 3.0.
    if (storetest::isPostgres(GetParam())) {
        // PostgreSQL tells functions apart by argument types, so creating the ten-parameter one
        // alone would add an overload beside the twelve-parameter one. Hence the drop by full
        // signature.
        ASSERT_TRUE(s.exec("DROP FUNCTION CMPP2_RECEIVEMESSAGE(bigint, text, text, bigint, bigint, bigint, text, "
                           "bigint, bigint, text, bigint, text)"));
        ASSERT_TRUE(s.exec(
            "CREATE FUNCTION CMPP2_RECEIVEMESSAGE(Msg_ID bigint, Dest_Id text, Service_Id text, "
            "TP_pid bigint, TP_udhi bigint, Msg_Fmt bigint, Src_terminal_Id text, Registered_Delivery bigint, "
            "Msg_Length bigint, Msg_Content text) RETURNS void LANGUAGE sql AS $$ "
            "INSERT INTO CMPP2_Deliver (Msg_Id, Src_terminal_Id, Msg_Content) SELECT $1, $7, $10 $$"));
    } else {
        // On SQLite the :names in a body are its parameters. Leaving out :Src_terminal_type and
        // :LinkID is what makes this a procedure from before 3.0.
        ASSERT_TRUE(s.exec("UPDATE CMPP2_Procedures SET body = ? WHERE name = 'CMPP2_RECEIVEMESSAGE'",
                           {QStringLiteral("INSERT INTO CMPP2_Deliver (Msg_Id, Dest_Id, Service_Id, TP_pid, "
                                           "TP_udhi, Msg_Fmt, Src_terminal_Id, Registered_Delivery, Msg_Length, "
                                           "Msg_Content) VALUES (:Msg_ID, :Dest_Id, :Service_Id, :TP_pid, "
                                           ":TP_udhi, :Msg_Fmt, :Src_terminal_Id, :Registered_Delivery, "
                                           ":Msg_Length, :Msg_Content)")}));
    }
    auto fresh = store::Connection::open(s.spec(), &error); // the catalog is read once per connection
    ASSERT_TRUE(fresh) << error.toStdString();
    mo.Message.Msg_Id = 503;
    ASSERT_TRUE(mo.run(*fresh, &error)) << error.toStdString();
    // The job still carries type 1 and "LNK-MO", so NULL in both columns shows that the values
    // were left out of the call and did not make it fail.
    EXPECT_EQ(s.rows("SELECT Msg_Id, Src_terminal_type, LinkID FROM CMPP2_Deliver WHERE Msg_Id = 503"),
              (QList<QVariantList>{{qint64(503), QVariant(), QVariant()}}));
}

INSTANTIATE_TEST_SUITE_P(, VersionFieldsPerRow,
                         ::testing::Values(storetest::Db::Sqlite, storetest::Db::Postgres, storetest::Db::Libpq),
                         storetest::dbName);

} // namespace
