// Records travel through the journal as bytes: the CMPP 3.0 fields survive
// the trip, and bytes written before those fields existed still read.
#include <QDataStream>
#include <QIODevice>
#include <gtest/gtest.h>

#include "store/Jobs.h"

namespace {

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
        s.setVersion(QDataStream::Qt_6_0);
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
    future[0] = char(9);
    EXPECT_FALSE(store::decodeJob(store::JobKind::Deliver, future, &out));
}

} // namespace
