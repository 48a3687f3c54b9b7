// Several program instances on one PostgreSQL database: each connection
// carries its instance name, which the store passes to every procedure that
// declares @InstanceID. The reference procedures split the queue by claims
// under a lease and tell colliding Sequence_Ids of two instances apart. A
// SQLite store records the instance and passes it to a body that names it.
#include <QTest>
#include <gtest/gtest.h>

#include "StoreFixture.h"
#include "store/Database.h"
#include "store/IgnoredMarksNotice.h"
#include "store/Jobs.h"
#include "store/Recorder.h"
#include "store/SqlText.h"
#include "../common/CommitWait.h"

using storetest::Db;
using storetest::Store;

namespace {

// One more connection to the test's database, as an instance of that name.
struct Instance {
    std::unique_ptr<store::Connection> db;

    Instance(const store::ConnectionSpec &base, const QString &name)
    {
        store::ConnectionSpec spec = base;
        spec.instanceId = name;
        QString error;
        db = store::Connection::open(spec, &error);
        EXPECT_TRUE(db) << error.toStdString();
    }
    bool call(const QString &proc, const store::ProcParams &params, store::ResultSet *rows = nullptr)
    {
        QString error;
        const bool ok = db->callProcedure(proc, params, rows, &error);
        EXPECT_TRUE(ok) << proc.toStdString() << ": " << error.toStdString();
        return ok;
    }
    QList<qint64> fetch(int flag = 1)
    {
        store::ResultSet rs;
        call("CMPP2_GETMESSAGE", {{"@MT_BaseFetchFlag", flag}}, &rs);
        QList<qint64> ids;
        for (const QVariantList &row : rs.rows)
            ids.append(row.at(rs.indexOf("ID")).toLongLong());
        return ids;
    }
    // The procedure's Ignored answer: 1 when another instance holds the row,
    // -1 when it gives none.
    qint64 mark(qint64 id, quint32 seq)
    {
        store::ResultSet rs;
        call("CMPP2_UPDATESUBMIT", {{"@SubmitID", QString::number(id)}, {"@MT_SequenceID", qint64(seq)}}, &rs);
        const int at = rs.indexOf("Ignored");
        return at < 0 || rs.rows.isEmpty() ? -1 : rs.rows.first().at(at).toLongLong();
    }
    void answer(quint32 seq, qint64 msgId)
    {
        call("CMPP2_SUBMITHISTORY", {{"@SequenceID", qint64(seq)}, {"@Msg_Id", msgId}});
    }
    qint64 expire(int flag = 1)
    {
        store::ResultSet rs;
        call("CMPP2_EXPIRESUBMIT", {{"@MT_BaseFetchFlag", flag}}, &rs);
        return rs.rows.isEmpty() ? -1 : rs.rows.first().at(0).toLongLong();
    }
};

class PgInstances : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_POSTGRES();
        QString error;
        ASSERT_TRUE(s.setUp(&error)) << error.toStdString();
        a = std::make_unique<Instance>(s.spec(), "A");
        b = std::make_unique<Instance>(s.spec(), "B");
    }
    QList<qint64> queueRows(int n, int flag = 1)
    {
        QList<qint64> ids;
        for (int i = 0; i < n; ++i)
            ids.append(s.queue(QStringLiteral("1380000%1").arg(i, 4, 10, QLatin1Char('0')),
                               QStringLiteral("row %1").arg(i), flag));
        return ids;
    }

    Store s{Db::Postgres};
    std::unique_ptr<Instance> a, b;
};

} // namespace

TEST_F(PgInstances, ProceduresDeclareTheInstanceAndTheStorePassesIt)
{
    for (const char *proc : {"CMPP2_GETMESSAGE", "CMPP2_UPDATESUBMIT", "CMPP2_SUBMITHISTORY", "CMPP2_SUBMITRETRY",
                             "CMPP2_EXPIRESUBMIT"}) {
        QString error;
        QStringList names;
        for (const QString &n : a->db->procedureParameters(proc, &error))
            names.append(store::normalizeParameterName(n));
        EXPECT_EQ(names.last(), "instanceid") << proc << " " << error.toStdString();
    }
    const qint64 id = s.queue("13800000001", "one");
    EXPECT_EQ(a->fetch(), QList<qint64>{id});
    EXPECT_EQ(s.rows("SELECT MT_InstanceID FROM CMPP2_SendQueue"), (QList<QVariantList>{{"A"}}));
    a->mark(id, 1);
    EXPECT_EQ(s.rows("SELECT q.MT_InstanceID, s.MT_InstanceID FROM CMPP2_SendQueue q JOIN CMPP2_Submit s "
                     "ON s.ID = q.ID"),
              (QList<QVariantList>{{"A", "A"}}));
}

TEST_F(PgInstances, AClaimedPageGoesToNoOtherInstanceUntilItsLeaseRunsOut)
{
    const QList<qint64> ids = queueRows(1500);
    const QList<qint64> first = a->fetch();
    ASSERT_EQ(first, ids.mid(0, 1000));
    EXPECT_EQ(b->fetch(), ids.mid(1000)); // the rest, none of A's
    EXPECT_EQ(a->fetch(), first);         // A's own claim, renewed
    EXPECT_EQ(b->fetch(), ids.mid(1000));
    Instance c(s.spec(), "C");
    EXPECT_TRUE(c.fetch().isEmpty());

    // The default lease is 120 s: well inside it the claims hold, past it the
    // unsent rows are anyone's.
    s.shiftClock(110);
    EXPECT_TRUE(c.fetch().isEmpty());
    s.shiftClock(121);
    EXPECT_EQ(c.fetch(), ids.mid(0, 1000));
    EXPECT_EQ(a->fetch(), ids.mid(1000)); // B's lapsed claim; C's new one is C's
}

// Each fetch renews the claim on every row the instance still holds, also
// when rows of lower ID have become free and would fill the page.
TEST_F(PgInstances, AFetchRenewsTheCallersWholeClaimFirst)
{
    const qint64 early = s.queue("13800000000", "early");
    ASSERT_EQ(b->fetch(), QList<qint64>{early});
    const QList<qint64> ids = queueRows(1000);
    ASSERT_EQ(a->fetch(), ids);
    ASSERT_TRUE(s.exec("UPDATE CMPP2_SendQueue SET MT_LeaseUntil = MT_LeaseUntil - interval '1 hour' "
                       "WHERE ID = ?", {early})); // B is gone
    EXPECT_EQ(a->fetch(), ids);
    Instance c(s.spec(), "C");
    EXPECT_EQ(c.fetch(), QList<qint64>{early});
}

TEST_F(PgInstances, TheLeaseLengthIsASetting)
{
    ASSERT_TRUE(s.exec("UPDATE CMPP2_Lease SET LeaseSeconds = 5"));
    const QList<qint64> ids = queueRows(2);
    EXPECT_EQ(a->fetch(), ids);
    s.shiftClock(2);
    EXPECT_TRUE(b->fetch().isEmpty());
    s.shiftClock(6);
    EXPECT_EQ(b->fetch(), ids);
}

// Sequence_Ids start at 1 in every instance: answers, flow-control refusals
// and error copies find the sending instance's row, whatever the other sent.
TEST_F(PgInstances, CollidingSequenceIdsKeepTheirInstancesApart)
{
    const QList<qint64> ids = queueRows(4);
    ASSERT_EQ(a->fetch(), ids);
    // B sends rows A gave up, as after a lease ran out: here by hand, the
    // claim is what the fetch would have set.
    ASSERT_TRUE(s.exec("UPDATE CMPP2_SendQueue SET MT_InstanceID = 'B' WHERE ID IN (?, ?)", {ids[2], ids[3]}));
    a->mark(ids[0], 1);
    a->mark(ids[1], 2);
    s.shiftClock(1); // B's sends are the more recent ones
    b->mark(ids[2], 1);
    b->mark(ids[3], 2);

    a->answer(1, 1001);
    b->answer(1, 2001);
    b->answer(1, 2001); // a replay changes nothing
    EXPECT_EQ(s.rows("SELECT ID, MT_InstanceID, MT_SequenceID, Msg_Id FROM CMPP2_Submit ORDER BY ID"),
              (QList<QVariantList>{{ids[0], "A", qint64(1), qint64(1001)},
                                   {ids[1], "A", qint64(2), QVariant()},
                                   {ids[2], "B", qint64(1), qint64(2001)},
                                   {ids[3], "B", qint64(2), QVariant()}}));

    // Flow control for A's 2: A's row is queued again, B's stays sent.
    store::ResultSet rs;
    a->call("CMPP2_SUBMITRETRY", {{"@SequenceID", 2}}, &rs);
    EXPECT_EQ(rs.rows, (QList<QVariantList>{{qint64(1), qint64(1)}}));
    EXPECT_EQ(s.rows("SELECT ID, MT_Status FROM CMPP2_SendQueue WHERE ID IN (?, ?) ORDER BY ID", {ids[1], ids[3]}),
              (QList<QVariantList>{{ids[1], qint64(0)}, {ids[3], qint64(1)}}));
    EXPECT_EQ(a->fetch(), QList<qint64>{ids[1]});
    EXPECT_TRUE(b->fetch().isEmpty());

    // B's 2 rejected: the copy is of B's row, and says so.
    bool copied = false;
    QString error;
    ASSERT_TRUE(b->db->copySubmitToError(2, 45, "x", &copied, &error)) << error.toStdString();
    ASSERT_TRUE(copied);
    ASSERT_TRUE(b->db->copySubmitToError(2, 45, "x", &copied, &error)) << error.toStdString(); // replay
    EXPECT_EQ(s.rows("SELECT Msg_Content, MT_InstanceID, ErrorCode FROM CMPP2_Submit_Error"),
              (QList<QVariantList>{{"row 3", "B", qint64(45)}}));
}

// An instance killed with rows sent and unanswered: it would have sent them
// again after 60 s; the others do so once its lease (from the send) has run
// out, and the rows given up count against the instance that finds them.
TEST_F(PgInstances, ADeadInstancesUnansweredRowsAreResentByAnotherAfterTheLease)
{
    const QList<qint64> ids = queueRows(2);
    ASSERT_EQ(a->fetch(), ids);
    a->mark(ids[0], 1);
    a->mark(ids[1], 2);
    a->answer(2, 5002);

    s.shiftClock(61); // the resend is due, but A's lease holds it
    EXPECT_TRUE(b->fetch().isEmpty());
    EXPECT_EQ(b->expire(), 0);
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM CMPP2_SendQueue WHERE MT_Status = 2").toLongLong(), 0);

    s.shiftClock(121);
    EXPECT_EQ(b->fetch(), QList<qint64>{ids[0]});
    b->mark(ids[0], 1);
    EXPECT_EQ(s.rows("SELECT MT_InstanceID, MT_SendCount FROM CMPP2_Submit WHERE ID = ?", {ids[0]}),
              (QList<QVariantList>{{"B", qint64(2)}}));
    // A's answered row is finished by B's expiry.
    EXPECT_EQ(b->expire(), 0);
    EXPECT_EQ(s.rows("SELECT ID, MT_Status FROM CMPP2_SendQueue ORDER BY ID"),
              (QList<QVariantList>{{ids[0], qint64(1)}, {ids[1], qint64(2)}}));
}

// A killed instance started again replays the marks of its journal: a row
// another instance has taken since is that instance's, and stays so.
TEST_F(PgInstances, ALateMarkOfARowAnotherInstanceTookIsIgnored)
{
    const QList<qint64> ids = queueRows(2);
    ASSERT_EQ(a->fetch(), ids);
    s.shiftClock(121);
    ASSERT_EQ(b->fetch(), ids);
    EXPECT_EQ(b->mark(ids[0], 9), 0);
    EXPECT_EQ(a->mark(ids[0], 1), 1); // sent by B already
    EXPECT_EQ(a->mark(ids[1], 2), 1); // B holds the claim
    // Not taken, but counted: A's SUBMIT went out too.
    EXPECT_EQ(s.rows("SELECT ID, MT_Status, MT_InstanceID, MT_SequenceID, MT_SendCount FROM CMPP2_SendQueue "
                     "ORDER BY ID"),
              (QList<QVariantList>{{ids[0], qint64(1), "B", qint64(9), qint64(2)},
                                   {ids[1], qint64(0), "B", QVariant(), qint64(1)}}));
    EXPECT_EQ(s.rows("SELECT ID, MT_InstanceID, MT_SequenceID, MT_SendCount FROM CMPP2_Submit"),
              (QList<QVariantList>{{ids[0], "B", qint64(9), qint64(2)}}));
    // A claim that lapsed with nobody taking the row: a later mark of A's is
    // taken, and its send counts with the one before.
    s.shiftClock(250);
    EXPECT_EQ(a->mark(ids[1], 3), 0);
    EXPECT_EQ(s.rows("SELECT MT_InstanceID, MT_SequenceID, MT_SendCount FROM CMPP2_Submit WHERE ID = ?", {ids[1]}),
              (QList<QVariantList>{{"A", qint64(3), qint64(2)}}));
}

// A lease shorter than an instance takes to send its page (here 1 s; clock
// skew or a slow campaign in service): the other instance takes the rows A
// has fetched and sends them too. Each row went out twice, and shows it
// whichever mark reaches the database first; A's marks are not taken, and
// say so.
TEST_F(PgInstances, ARowTakenOverAfterAShortLeaseCountsBothSends)
{
    ASSERT_TRUE(s.exec("UPDATE CMPP2_Lease SET LeaseSeconds = 1"));
    const QList<qint64> ids = queueRows(2);
    ASSERT_EQ(a->fetch(), ids);
    s.shiftClock(2); // A is still sending its page
    ASSERT_EQ(b->fetch(), ids);

    EXPECT_EQ(a->mark(ids[0], 1), 1); // A's mark first, while B holds the claim
    EXPECT_EQ(b->mark(ids[0], 1), 0);
    EXPECT_EQ(b->mark(ids[1], 2), 0);
    EXPECT_EQ(a->mark(ids[1], 2), 1); // A's mark after B's

    const QList<QVariantList> expected{{ids[0], "B", qint64(1), qint64(2)}, {ids[1], "B", qint64(2), qint64(2)}};
    EXPECT_EQ(s.rows("SELECT ID, MT_InstanceID, MT_SequenceID, MT_SendCount FROM CMPP2_SendQueue ORDER BY ID"),
              expected);
    EXPECT_EQ(s.rows("SELECT ID, MT_InstanceID, MT_SequenceID, MT_SendCount FROM CMPP2_Submit ORDER BY ID"),
              expected);
    // B's answers find B's rows; A's, whose rows B holds, find nothing.
    b->answer(1, 7001);
    a->answer(2, 7002);
    EXPECT_EQ(s.rows("SELECT ID, Msg_Id FROM CMPP2_Submit ORDER BY ID"),
              (QList<QVariantList>{{ids[0], qint64(7001)}, {ids[1], QVariant()}}));
}

// The recorder hears a mark the database ignored and tells the program, once
// per batch with how many; a mark that was taken, or one of a procedure that
// answers nothing (an SP's own), is no such news.
TEST_F(PgInstances, TheRecorderReportsMarksTheDatabaseIgnored)
{
    ASSERT_TRUE(s.exec("UPDATE CMPP2_Lease SET LeaseSeconds = 1"));
    QList<qint64> ids = queueRows(2);
    ASSERT_EQ(a->fetch(), ids);
    // B's claim outlasts the test however slow the machine: A's marks must
    // find the rows B's.
    ASSERT_TRUE(s.exec("UPDATE CMPP2_Lease SET LeaseSeconds = 3600"));
    s.shiftClock(2);
    ASSERT_EQ(b->fetch(), ids);
    ids.append(s.queue("13800000009", "A's own"));
    ASSERT_EQ(a->fetch(), QList<qint64>{ids[2]});

    store::ConnectionSpec spec = s.spec();
    spec.instanceId = "A";
    store::Recorder recorder(spec, 1, s.programDir());
    QList<int> told;
    QObject::connect(&recorder, &store::Recorder::marksIgnored, &recorder, [&](int n) { told.append(n); },
                     Qt::QueuedConnection);
    recorder.beginBatch();
    for (int i = 0; i < 3; ++i)
        recorder.recordMark(QString::number(ids[i]), quint32(i + 1));
    ASSERT_TRUE(testing_support::commitAndWait(recorder));
    ASSERT_TRUE(recorder.drain(20000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !told.isEmpty(); }, 20000));
    QTest::qWait(50); // nothing more is to come
    EXPECT_EQ(told, QList<int>{2});
    EXPECT_EQ(s.rows("SELECT ID, MT_Status, MT_InstanceID, MT_SendCount FROM CMPP2_SendQueue ORDER BY ID"),
              (QList<QVariantList>{{ids[0], qint64(0), "B", qint64(1)},
                                   {ids[1], qint64(0), "B", qint64(1)},
                                   {ids[2], qint64(1), "A", qint64(1)}}));

    // An SP's own mark procedure, which returns nothing: the mark is made,
    // nothing is reported.
    ASSERT_TRUE(s.exec("DROP FUNCTION CMPP2_UPDATESUBMIT(bigint, bigint, text)"));
    ASSERT_TRUE(s.exec("CREATE FUNCTION CMPP2_UPDATESUBMIT(SubmitID bigint, MT_SequenceID bigint) RETURNS void "
                       "LANGUAGE sql AS $$ UPDATE CMPP2_SendQueue SET MT_Status = 1, MT_SequenceID = $2, "
                       "MT_SendCount = MT_SendCount + 1 WHERE ID = $1 $$"));
    Instance own(s.spec(), "A");
    store::JobNotes notes;
    notes.markIgnored = true;
    QString error;
    EXPECT_EQ(store::runJob(store::JobKind::SubmitMark, store::toBytes(store::SubmitMark{QString::number(ids[0]), 9}),
                            *own.db, &error, &notes),
              store::JobResult::Done)
        << error.toStdString();
    EXPECT_FALSE(notes.markIgnored);
    EXPECT_EQ(s.scalar("SELECT MT_SequenceID FROM CMPP2_SendQueue WHERE ID = ?", {ids[0]}).toLongLong(), 9);
}

// The log line: at once for the first, then at most one per interval with
// the sum of what came meanwhile; what is left is told on the way out.
TEST(IgnoredMarksNotice, OneLineAtOnceThenAtMostOnePerInterval)
{
    QStringList lines;
    {
        store::IgnoredMarksNotice notice(nullptr, 300);
        QObject::connect(&notice, &store::IgnoredMarksNotice::line, [&](const QString &l) { lines.append(l); });
        notice.add(2);
        EXPECT_EQ(lines, QStringList{QStringLiteral(
                             u"2条短信的发送标记被忽略:该短信已由其他实例取走,可能重复发送(租约CMPP2_Lease.LeaseSeconds过短?).")});
        notice.add(3);
        notice.add(0);
        notice.add(4);
        EXPECT_EQ(lines.size(), 1); // within the interval: held
        ASSERT_TRUE(QTest::qWaitFor([&] { return lines.size() == 2; }, 5000));
        EXPECT_TRUE(lines.last().startsWith(QStringLiteral(u"7条短信的发送标记被忽略"))) << lines.last().toStdString();
        // A quiet interval passes without a line; the next mark is told at once.
        QTest::qWait(700);
        EXPECT_EQ(lines.size(), 2);
        notice.add(1);
        ASSERT_EQ(lines.size(), 3);
        EXPECT_TRUE(lines.last().startsWith(QStringLiteral(u"1条"))) << lines.last().toStdString();
        notice.add(5);
        EXPECT_EQ(lines.size(), 3);
    }
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines.last().startsWith(QStringLiteral(u"5条"))) << lines.last().toStdString();
}

TEST_F(PgInstances, ExpiryTouchesOnlyTheCallersRowsWhileTheOthersLeaseHolds)
{
    const QList<qint64> ids = queueRows(2);
    ASSERT_EQ(a->fetch(), ids);
    // Both sent three times without an answer, the last send 60 s ago.
    ASSERT_TRUE(s.exec("UPDATE CMPP2_SendQueue SET MT_InstanceID = 'B' WHERE ID = ?", {ids[1]}));
    a->mark(ids[0], 1);
    b->mark(ids[1], 1);
    ASSERT_TRUE(s.exec("UPDATE CMPP2_Submit SET MT_SendCount = 3"));
    s.shiftClock(60);
    EXPECT_EQ(a->expire(), 1);
    EXPECT_EQ(a->expire(), 0);
    EXPECT_EQ(s.rows("SELECT MT_InstanceID, ErrorCode FROM CMPP2_Submit_Error"),
              (QList<QVariantList>{{"A", qint64(-1)}}));
    EXPECT_EQ(b->expire(), 1);
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM CMPP2_SendQueue WHERE MT_Status = 2").toLongLong(), 2);
}

TEST_F(PgInstances, FetchFlagPartitionsStillApply)
{
    const qint64 one = s.queue("13800000001", "flag 1", 1);
    const qint64 two = s.queue("13800000002", "flag 2", 2);
    EXPECT_EQ(a->fetch(1), QList<qint64>{one});
    EXPECT_EQ(b->fetch(2), QList<qint64>{two});
    EXPECT_TRUE(b->fetch(1).isEmpty());
}

// An SP's own procedure without the parameter is called as before, next to
// reference procedures that take it.
TEST_F(PgInstances, AProcedureWithoutTheInstanceIsCalledWithoutIt)
{
    ASSERT_TRUE(s.exec("DROP FUNCTION CMPP2_SUBMITHISTORY(bigint, bigint, text)"));
    ASSERT_TRUE(s.exec("CREATE FUNCTION CMPP2_SUBMITHISTORY(SequenceID bigint, Msg_Id bigint) RETURNS void "
                       "LANGUAGE sql AS $$ UPDATE CMPP2_Submit SET Msg_Id = $2 WHERE MT_SequenceID = $1 $$"));
    Instance fresh(s.spec(), "A"); // the catalog is read once per connection
    const qint64 id = s.queue("13800000001", "one");
    EXPECT_EQ(fresh.fetch(), QList<qint64>{id});
    fresh.mark(id, 7);
    fresh.answer(7, 4242);
    EXPECT_EQ(s.rows("SELECT MT_InstanceID, Msg_Id FROM CMPP2_Submit"), (QList<QVariantList>{{"A", qint64(4242)}}));
}

// A database made by the previous script: rerunning the current one adds the
// columns, and the rows already sent belong to the instance named after their
// fetch flag, the default InstanceId, so their answers still find them.
TEST_F(PgInstances, AnEarlierDatabaseIsUpgradedByTheScript)
{
    for (const char *sql : {"DROP FUNCTION CMPP2_GETMESSAGE(bigint, text)",
                            "CREATE FUNCTION CMPP2_GETMESSAGE(MT_BaseFetchFlag bigint) RETURNS SETOF bigint "
                            "LANGUAGE sql AS $$ SELECT 1::bigint $$",
                            "ALTER TABLE CMPP2_SendQueue DROP COLUMN MT_InstanceID",
                            "ALTER TABLE CMPP2_SendQueue DROP COLUMN MT_LeaseUntil",
                            "ALTER TABLE CMPP2_Submit DROP COLUMN MT_InstanceID",
                            "ALTER TABLE CMPP2_Submit_Error DROP COLUMN MT_InstanceID"})
        ASSERT_TRUE(s.exec(sql));
    const qint64 sent = s.queue("13800000001", "sent", 2);
    const qint64 queued = s.queue("13800000002", "queued", 2);
    ASSERT_TRUE(s.exec("UPDATE CMPP2_SendQueue SET MT_Status = 1, MT_SequenceID = 3 WHERE ID = ?", {sent}));
    ASSERT_TRUE(s.exec("INSERT INTO CMPP2_Submit (ID, MT_SequenceID, MT_BaseFetchFlag, MT_Date) "
                       "VALUES (?, 3, 2, localtimestamp(0))", {sent}));

    QString error;
    ASSERT_TRUE(s.conn().runScript(store::bundledSql("postgresql/schema.sql"), &error)) << error.toStdString();
    ASSERT_TRUE(s.conn().runScript(store::bundledSql("postgresql/schema.sql"), &error)) << error.toStdString();
    EXPECT_EQ(s.rows("SELECT ID, MT_InstanceID, MT_LeaseUntil FROM CMPP2_SendQueue ORDER BY ID"),
              (QList<QVariantList>{{sent, "2", QVariant()}, {queued, QVariant(), QVariant()}}));
    Instance two(s.spec(), "2");
    two.answer(3, 99);
    EXPECT_EQ(s.rows("SELECT MT_InstanceID, Msg_Id FROM CMPP2_Submit"), (QList<QVariantList>{{"2", qint64(99)}}));
    EXPECT_EQ(two.fetch(2), QList<qint64>{queued});
}

// A SQLite store serves one program: the instance is recorded with each send
// and reaches any body that names :InstanceID.
TEST(SqliteInstance, TheSendRecordsTheInstanceAndABodyMayAskForIt)
{
    Store s{Db::Sqlite};
    QString error;
    ASSERT_TRUE(s.setUp(&error)) << error.toStdString();
    Instance one(s.spec(), "north");
    const qint64 id = s.queue("13800000001", "one");
    EXPECT_EQ(one.fetch(), QList<qint64>{id});
    one.mark(id, 1);
    EXPECT_EQ(s.rows("SELECT q.MT_InstanceID, s.MT_InstanceID FROM CMPP2_SendQueue q JOIN CMPP2_Submit s "
                     "ON s.ID = q.ID"),
              (QList<QVariantList>{{"north", "north"}}));
    bool copied = false;
    ASSERT_TRUE(one.db->copySubmitToError(1, 45, "x", &copied, &error)) << error.toStdString();
    EXPECT_EQ(s.rows("SELECT MT_InstanceID FROM CMPP2_Submit_Error"), (QList<QVariantList>{{"north"}}));

    ASSERT_TRUE(s.exec("INSERT INTO CMPP2_Procedures (name, body) VALUES ('WHOAMI', 'SELECT :InstanceID AS Me')"));
    store::ResultSet rs;
    one.call("WHOAMI", {}, &rs);
    EXPECT_EQ(rs.rows, (QList<QVariantList>{{"north"}}));
    // Without an instance the parameter is NULL, as any parameter not given.
    s.conn().callProcedure("WHOAMI", {}, &rs, &error);
    ASSERT_EQ(rs.rows.size(), 1);
    EXPECT_TRUE(rs.rows.first().first().isNull());
}
