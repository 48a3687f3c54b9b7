// A submission's history (its Msg_Id) and the status report on it are
// recorded by different pool threads, in either order: whichever comes second
// completes the CMPP2_Submit row. And an existing SQLite store gets the
// program's procedure bodies, except those its operator edited.
#include <QFile>
#include <QTest>
#include <gtest/gtest.h>

#include "StoreFixture.h"
#include "store/Recorder.h"
#include "store/SqliteUpgrade.h"
#include "../common/CommitWait.h"

using storetest::Db;
using storetest::Store;

namespace {

StatusReport report(qint64 mtMsgId, const QByteArray &stat)
{
    StatusReport r;
    r.Msg_Id = 9000 + (mtMsgId & 0xFFF);
    r.Dest_Id = "1065800";
    r.Service_Id = "HELP";
    r.Src_terminal_Id = "13800000001";
    r.Msg_Length = 60;
    r.MT_Msg_Id = mtMsgId;
    r.Stat = stat;
    r.Submit_time = "2401011200";
    r.Done_time = "2401011201";
    r.Dest_terminal_Id = "13800000001";
    return r;
}

store::ProcParams reportParams(const StatusReport &r)
{
    return {{"@Msg_ID", r.Msg_Id}, {"@Dest_Id", r.Dest_Id}, {"@Service_Id", r.Service_Id},
            {"@TP_pid", r.TP_pid}, {"@TP_udhi", r.TP_udhi}, {"@Msg_Fmt", r.Msg_Fmt},
            {"@Src_terminal_Id", r.Src_terminal_Id}, {"@Registered_Delivery", r.Registered_Delivery},
            {"@Msg_Length", r.Msg_Length}, {"@MT_Msg_Id", r.MT_Msg_Id}, {"@Stat", r.Stat},
            {"@Submit_time", r.Submit_time}, {"@Done_time", r.Done_time},
            {"@Dest_terminal_Id", r.Dest_terminal_Id}, {"@SMSC_sequence", r.SMSC_sequence}};
}

class ReportOrderTest : public ::testing::TestWithParam<Db> {
protected:
    void SetUp() override
    {
        if (storetest::isPostgres(GetParam()))
            SKIP_WITHOUT_POSTGRES();
        QString error;
        ASSERT_TRUE(s.setUp(&error)) << error.toStdString();
    }
    void call(const QString &proc, const store::ProcParams &params)
    {
        QString error;
        EXPECT_TRUE(s.conn().callProcedure(proc, params, nullptr, &error))
            << proc.toStdString() << ": " << error.toStdString();
    }
    qint64 sent(const QString &dest, quint32 seq)
    {
        const qint64 id = s.queue(dest, "text");
        call("CMPP2_UPDATESUBMIT", {{"@SubmitID", QString::number(id)}, {"@MT_SequenceID", qint64(seq)}});
        return id;
    }
    void history(quint32 seq, qint64 msgId)
    {
        call("CMPP2_SUBMITHISTORY", {{"@SequenceID", qint64(seq)}, {"@Msg_Id", msgId}});
    }
    QList<QVariantList> submitRow(qint64 id)
    {
        return s.rows("SELECT Msg_Id, Stat FROM CMPP2_Submit WHERE ID = ?", {id});
    }
    Store s{GetParam()};
};

TEST_P(ReportOrderTest, HistoryThenReport)
{
    const qint64 id = sent("13800000001", 11);
    const qint64 msgId = qint64(0x8877665544332211ull);
    history(11, msgId);
    call("CMPP2_RECEIVEREPORT", reportParams(report(msgId, "DELIVRD")));
    EXPECT_EQ(submitRow(id), (QList<QVariantList>{{msgId, "DELIVRD"}}));
    EXPECT_FALSE(s.scalar("SELECT Stat_Date FROM CMPP2_Submit WHERE ID = ?", {id}).isNull());
}

// The report first finds no row with its Msg_Id; the history brings the
// state, the latest report's, with the time that report was stored. A report
// on some other submission changes nothing here.
TEST_P(ReportOrderTest, ReportThenHistory)
{
    const qint64 id = sent("13800000001", 12);
    const qint64 other = sent("13800000002", 13);
    const qint64 msgId = 0x0102030405060708;
    call("CMPP2_RECEIVEREPORT", reportParams(report(msgId, "ACCEPTD")));
    StatusReport later = report(msgId, "DELIVRD");
    later.Msg_Id += 1;
    call("CMPP2_RECEIVEREPORT", reportParams(later));
    call("CMPP2_RECEIVEREPORT", reportParams(report(77, "UNDELIV")));
    EXPECT_EQ(submitRow(id), (QList<QVariantList>{{QVariant(), QVariant()}}));

    history(12, msgId);
    history(13, 78);
    EXPECT_EQ(submitRow(id), (QList<QVariantList>{{msgId, "DELIVRD"}}));
    EXPECT_EQ(s.scalar("SELECT Stat_Date FROM CMPP2_Submit WHERE ID = ?", {id}),
              s.scalar("SELECT MAX(Recv_Date) FROM CMPP2_Report WHERE MT_Msg_Id = ?", {msgId}));
    EXPECT_EQ(submitRow(other), (QList<QVariantList>{{qint64(78), QVariant()}}));
    // Recording the same history again (a replay) leaves the row as it is.
    history(12, msgId);
    EXPECT_EQ(submitRow(id), (QList<QVariantList>{{msgId, "DELIVRD"}}));
}

// Reports sent at once behind the SUBMIT_RESP: history and report of each
// submission reach the pool back to back and run on different threads at once.
TEST_P(ReportOrderTest, HistoryAndReportAtOnceOnThePool)
{
    constexpr int n = 300;
    QList<qint64> ids;
    for (int i = 1; i <= n; ++i)
        ids.append(sent(QStringLiteral("138%1").arg(i, 8, 10, QLatin1Char('0')), quint32(i)));
    {
        store::Recorder rec(s.spec(), 4, s.programDir());
        for (int i = 1; i <= n; ++i) {
            // Alternate the order they are handed in, too.
            if (i % 2) {
                rec.recordSubmitHistory(i, 5000 + i);
                rec.recordReport(report(5000 + i, "DELIVRD"));
            } else {
                rec.recordReport(report(5000 + i, "DELIVRD"));
                rec.recordSubmitHistory(i, 5000 + i);
            }
        }
        ASSERT_TRUE(rec.drain(60000)) << rec.pending() << " left";
    }
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM CMPP2_Submit WHERE Stat = 'DELIVRD'").toLongLong(), n);
}

// A report acknowledged while the database was down waits in the journal; at
// the next start it is replayed before the history of its submission arrives.
TEST_P(ReportOrderTest, ReportReplayedFromTheJournalBeforeItsHistory)
{
    const qint64 id = sent("13800000001", 21);
    const qint64 msgId = 4242;
    QString error;
    ASSERT_TRUE(s.stop(&error)) << error.toStdString();
    {
        store::Recorder first(s.spec(), 2, s.programDir());
        first.beginBatch();
        first.recordReport(report(msgId, "DELIVRD"));
        ASSERT_TRUE(testing_support::commitAndWait(first));
        EXPECT_FALSE(first.drain(200));
    }
    ASSERT_TRUE(s.restart(&error)) << error.toStdString();
    store::Recorder second(s.spec(), 2, s.programDir());
    EXPECT_EQ(second.replay(), 1);
    ASSERT_TRUE(second.drain(20000));
    EXPECT_EQ(s.count("CMPP2_Report"), 1);
    EXPECT_EQ(submitRow(id), (QList<QVariantList>{{QVariant(), QVariant()}}));

    second.recordSubmitHistory(21, msgId);
    ASSERT_TRUE(second.drain(20000));
    EXPECT_EQ(submitRow(id), (QList<QVariantList>{{msgId, "DELIVRD"}}));
}

INSTANTIATE_TEST_SUITE_P(Backends, ReportOrderTest, ::testing::Values(Db::Sqlite, Db::Postgres, Db::Libpq),
                         storetest::dbName);

// --- SQLite: the bodies of an existing store.

QString oldBody(const char *name)
{
    QFile f(QStringLiteral(CMPP2_SOURCE_DIR "/tests/store/data/procedures-2.0.0.6/%1.sql").arg(QLatin1String(name)));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

class SqliteUpgradeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QString error;
        ASSERT_TRUE(s.setUp(&error)) << error.toStdString();
        ASSERT_FALSE(oldBody("CMPP2_SUBMITHISTORY").isEmpty());
    }
    std::unique_ptr<store::Connection> reopen()
    {
        QString error;
        auto c = store::Connection::open(s.spec(), &error);
        EXPECT_NE(c, nullptr) << error.toStdString();
        return c;
    }
    QString body(const QString &name)
    {
        return s.scalar("SELECT body FROM CMPP2_Procedures WHERE name = ?", {name}).toString();
    }
    Store s{Db::Sqlite};
};

// A store made by the previous release: its bodies are the ones that release
// stored, one procedure went missing. Opening brings every body up to date,
// silently; the report-first case then works on it.
TEST_F(SqliteUpgradeTest, OldStoreGetsTheCurrentBodies)
{
    s.exec("UPDATE CMPP2_Procedures SET body = ? WHERE name = 'CMPP2_SUBMITHISTORY'",
           {oldBody("CMPP2_SUBMITHISTORY")});
    s.exec("UPDATE CMPP2_Procedures SET body = ? WHERE name = 'CMPP2_RECEIVEREPORT'",
           {oldBody("CMPP2_RECEIVEREPORT")});
    s.exec("DELETE FROM CMPP2_Procedures WHERE name = 'CMPP2_RECEIVEMESSAGE'");
    ASSERT_TRUE(store::isShippedSqliteBody("CMPP2_SUBMITHISTORY", body("CMPP2_SUBMITHISTORY")));

    auto c = reopen();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->notices(), QStringList());
    for (const QString &name : store::sqliteProcedureNames())
        EXPECT_EQ(body(name), store::bundledSql("sqlite/" + name + ".sql")) << name.toStdString();

    const qint64 id = s.queue("13800000001", "x");
    QString error;
    ASSERT_TRUE(c->callProcedure("CMPP2_UPDATESUBMIT", {{"@SubmitID", id}, {"@MT_SequenceID", 5}}, nullptr, &error));
    ASSERT_TRUE(c->callProcedure("CMPP2_RECEIVEREPORT", reportParams(report(99, "DELIVRD")), nullptr, &error));
    ASSERT_TRUE(c->callProcedure("CMPP2_SUBMITHISTORY", {{"@SequenceID", 5}, {"@Msg_Id", 99}}, nullptr, &error));
    EXPECT_EQ(s.scalar("SELECT Stat FROM CMPP2_Submit WHERE ID = ?", {id}).toString(), "DELIVRD");
}

// The message procedure of the previous release stored one message per
// Msg_Id and content: an old store gets the one that tells handsets apart.
TEST_F(SqliteUpgradeTest, OldStoreGetsTheMessageProcedureThatTellsHandsetsApart)
{
    ASSERT_FALSE(oldBody("CMPP2_RECEIVEMESSAGE").isEmpty());
    s.exec("UPDATE CMPP2_Procedures SET body = ? WHERE name = 'CMPP2_RECEIVEMESSAGE'",
           {oldBody("CMPP2_RECEIVEMESSAGE")});
    ASSERT_TRUE(store::isShippedSqliteBody("CMPP2_RECEIVEMESSAGE", body("CMPP2_RECEIVEMESSAGE")));

    auto c = reopen();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->notices(), QStringList());
    EXPECT_EQ(body("CMPP2_RECEIVEMESSAGE"), store::bundledSql("sqlite/CMPP2_RECEIVEMESSAGE.sql"));
    for (const char *handset : {"13800000001", "13800000002"}) {
        QString error;
        ASSERT_TRUE(c->callProcedure("CMPP2_RECEIVEMESSAGE",
                                     {{"@Msg_ID", 77}, {"@Dest_Id", "1065800"}, {"@Service_Id", "HELP"},
                                      {"@TP_pid", 0}, {"@TP_udhi", 0}, {"@Msg_Fmt", 15},
                                      {"@Src_terminal_Id", handset}, {"@Registered_Delivery", 0},
                                      {"@Msg_Length", 2}, {"@Msg_Content", "TD"}},
                                     nullptr, &error))
            << error.toStdString();
    }
    EXPECT_EQ(s.rows("SELECT Src_terminal_Id FROM CMPP2_Deliver ORDER BY ID"),
              (QList<QVariantList>{{"13800000001"}, {"13800000002"}}));
}

// One character changed in a shipped body makes it the operator's: kept, and
// named in one notice per open; the other bodies are still brought up to date.
TEST_F(SqliteUpgradeTest, EditedBodyIsKeptWithANotice)
{
    const QString edited = oldBody("CMPP2_SUBMITHISTORY").replace("the most recent", "the newest");
    s.exec("UPDATE CMPP2_Procedures SET body = ? WHERE name = 'CMPP2_SUBMITHISTORY'", {edited});
    s.exec("UPDATE CMPP2_Procedures SET body = ? WHERE name = 'CMPP2_RECEIVEREPORT'",
           {oldBody("CMPP2_RECEIVEREPORT")});

    auto c = reopen();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->notices(), QStringList{QStringLiteral(u"数据库过程CMPP2_SUBMITHISTORY已被修改,保留原过程.")});
    EXPECT_EQ(body("CMPP2_SUBMITHISTORY"), edited);
    EXPECT_EQ(body("CMPP2_RECEIVEREPORT"), store::bundledSql("sqlite/CMPP2_RECEIVEREPORT.sql"));

    // A store already up to date says nothing more than that.
    auto again = reopen();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->notices().size(), 1);
}

} // namespace
