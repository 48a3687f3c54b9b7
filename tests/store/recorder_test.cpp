// The recording pool and its journal: what each of the four jobs writes, an
// outage that loses nothing, replay after a crash, a journal that cannot be
// written, and a burst that stays within RecordThreads threads.
#include <QDir>
#include <QFile>
#include <QSqlError>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "StoreFixture.h"
#include "store/Journal.h"
#include "store/Recorder.h"
#include "../common/CommitWait.h"

using storetest::Db;
using storetest::Store;

namespace {

// Counts the recorder's signals on the main thread, as the program logs them.
struct SignalLog : QObject {
    // Both counters and the reason are touched only by the queued slots below and by the test
    // body, all on the thread that created this object, so they need no lock.
    int failed = 0;
    int recovered = 0;
    // Text of the latest failure only; each new recordingFailed overwrites it.
    QString reason;
    // Queued delivery means a signal is counted only when this thread's event loop runs. A test
    // therefore has to wait with waitFor before reading a counter, since reading it straight after
    // a drain may miss a signal still in the queue. Declared after the recorder in each test, the
    // log is destroyed first and its connections go with it.
    explicit SignalLog(store::Recorder &r)
    {
        connect(&r, &store::Recorder::recordingFailed, this,
                [this](const QString &why) { ++failed; reason = why; }, Qt::QueuedConnection);
        connect(&r, &store::Recorder::recordingRecovered, this, [this] { ++recovered; }, Qt::QueuedConnection);
    }
};

// qWaitFor processes events between checks of the condition, which is what lets queued signals,
// timers and commit callbacks arrive. It returns true as soon as the condition holds and false
// once msecs have passed without it.
bool waitFor(const std::function<bool()> &condition, int msecs)
{
    return QTest::qWaitFor(condition, msecs);
}

// Builds an inbound message in which only the id and the content vary, so two calls with the same
// arguments give the same record. The crash test relies on that to write a journalled message a
// second time.
InboundMessage message(qint64 msgId, const QString &content)
{
    InboundMessage m;
    m.Msg_Id = msgId;
    m.Dest_Id = "1065800";
    m.Service_Id = "HELP";
    m.TP_pid = 1;
    m.TP_udhi = 0;
    m.Msg_Fmt = 15;
    m.Src_terminal_Id = "13800138000";
    m.Registered_Delivery = 0;
    // Two bytes for each UTF-16 unit: "before" has 6 units and gives 12. The cast to quint8 wraps
    // above 255, so the length is right only for content of up to 127 units.
    m.Msg_Length = quint8(content.size() * 2);
    m.Msg_Content = content;
    return m;
}

// Gives a queued row its sequence number through the procedure, without a recorder, so later
// answers have a submission to find. The ASSERT returns from this helper only; the calling test
// goes on after a failure here.
void markSent(Store &s, qint64 id, quint32 seq)
{
    QString error;
    // Widened to 64 bits before it is bound, so a sequence of 2147483648 or more stays positive
    // instead of turning into a negative 32-bit number.
    ASSERT_TRUE(s.conn().callProcedure("CMPP2_UPDATESUBMIT",
                                       {{"@SubmitID", QString::number(id)}, {"@MT_SequenceID", qint64(seq)}},
                                       nullptr, &error))
        << error.toStdString();
}

// The database parameter picks the backend, and each test gets a fresh fixture. Recorders are
// locals of the test bodies, so they are destroyed before the store they write to.
class RecorderTest : public ::testing::TestWithParam<Db> {
protected:
    // The check for a PostgreSQL server comes before setUp, which would otherwise fail the test
    // where there is no server to use.
    void SetUp() override
    {
        if (storetest::isPostgres(GetParam()))
            SKIP_WITHOUT_POSTGRES();
        QString error;
        ASSERT_TRUE(s.setUp(&error)) << error.toStdString();
    }
    // GetParam can be read this early because googletest sets the parameter before it constructs
    // the fixture.
    Store s{GetParam()};
};

// Sequence numbers on both sides of the signed 32-bit limit are used on purpose: 2147483648 is the
// first value that no longer fits a qint32, and 7 and 8 are ordinary ones.
TEST_P(RecorderTest, EachJobWritesWhatItRecords)
{
    const qint64 high = s.queue("13800000001", "a");
    markSent(s, high, 2147483648u);
    const qint64 higher = s.queue("13800000002", "b");
    markSent(s, higher, 3000000000u);
    markSent(s, s.queue("13800000003", "c"), 7);
    markSent(s, s.queue("13800000004", "d"), 8);

    store::Recorder rec(s.spec(), 4, s.programDir());
    const qint64 msgId = 0x0102030405060708;
    rec.recordSubmitHistory(2147483648LL, msgId);
    // As a qint32, 3000000000 becomes 3000000000 - 4294967296 = -1294967296, and widening keeps
    // the minus sign. The recorder still has to find the row marked 3000000000, which is why 42 is
    // expected on it below.
    rec.recordSubmitHistory(qint64(qint32(3000000000u)), 42); // sign-extended by a careless caller
    // Code 14 is filed with an empty ErrorInfo and code 8 with a text. Sequence 99 matches no row:
    // it must leave no error row, and it must not stay pending either, or the drain below would
    // time out.
    rec.recordSubmitError(7, 14);
    rec.recordSubmitError(8, 8);
    rec.recordSubmitError(99, 1); // no such submission

    // A negative id checks that the 64-bit Msg_Id comes back with its sign.
    InboundMessage m = message(-5, QStringLiteral(u"你好，中文短信"));
    m.Src_terminal_Id = QByteArray("\xD6\xD0\xCE\xC4"); // "中文" in GBK
    m.TP_udhi = 1;
    // Replaces the 14 that message() worked out from 7 characters, so the stored length is seen to
    // be the message's own field and not one recomputed from the content.
    m.Msg_Length = 140;
    rec.recordDeliver(m);
    // The report finds its submission by the Msg_Id that recordSubmitHistory files. With four
    // threads it could otherwise run first, so everything handed in so far must be written before
    // the report is.
    ASSERT_TRUE(rec.drain(20000)) << rec.pending() << " left";

    // The report on the first submission, once its Msg_Id is filed.
    StatusReport r;
    // The report has an id of its own, 777; MT_Msg_Id is what ties it to the submission.
    r.Msg_Id = 777;
    r.Dest_Id = "1065800";
    r.Service_Id = "HELP";
    r.Src_terminal_Id = "13800000001";
    r.Msg_Length = 60;
    r.MT_Msg_Id = msgId;
    r.Stat = "DELIVRD";
    r.Submit_time = "2401011200";
    r.Done_time = "2401011201";
    r.Dest_terminal_Id = "13800000001";
    // The largest quint32: it has to come back as 4294967295 and not as -1.
    r.SMSC_sequence = 4294967295u;
    rec.recordReport(r);
    ASSERT_TRUE(rec.drain(20000));

    // Only the first submission has a Stat, set by the report that carried its Msg_Id. The second
    // has its Msg_Id but no report, so its Stat stays null.
    EXPECT_EQ(s.rows("SELECT MT_SequenceID, Msg_Id, Stat FROM CMPP2_Submit WHERE ID IN (?, ?) ORDER BY ID",
                     {high, higher}),
              (QList<QVariantList>{{qint64(2147483648LL), msgId, "DELIVRD"}, {qint64(3000000000LL), qint64(42), QVariant()}}));
    EXPECT_EQ(s.rows("SELECT MT_SequenceID, Dest_terminal_Id, ErrorCode, ErrorInfo FROM CMPP2_Submit_Error "
                     "ORDER BY MT_SequenceID"),
              (QList<QVariantList>{{qint64(7), "13800000003", qint64(14), ""},
                                   {qint64(8), "13800000004", qint64(8), QStringLiteral(u"流量控制错")}}));
    EXPECT_EQ(s.rows("SELECT Msg_Id, Dest_Id, Service_Id, TP_pid, TP_udhi, Msg_Fmt, Src_terminal_Id, "
                     "Registered_Delivery, Msg_Length, Msg_Content FROM CMPP2_Deliver"),
              (QList<QVariantList>{{qint64(-5), "1065800", "HELP", qint64(1), qint64(1), qint64(15),
                                    QStringLiteral(u"中文"), qint64(0), qint64(140), QStringLiteral(u"你好，中文短信")}}));
    // Registered_Delivery is expected as 1 although the test never assigns it on the report.
    EXPECT_EQ(s.rows("SELECT Msg_Id, MT_Msg_Id, Stat, Submit_time, Done_time, Dest_terminal_Id, SMSC_sequence, "
                     "Registered_Delivery, Msg_Length FROM CMPP2_Report"),
              (QList<QVariantList>{{qint64(777), msgId, "DELIVRD", "2401011200", "2401011201", "13800000001",
                                    qint64(4294967295LL), qint64(1), qint64(60)}}));
}

// Acknowledged records wait in the journal through the outage; one line when
// recording starts failing, one when it works again.
TEST_P(RecorderTest, DatabaseStoppedThenRestartedLosesNothing)
{
    // Five records are written while the database is up, so the pool has already worked once
    // before the outage begins.
    store::Recorder rec(s.spec(), 4, s.programDir());
    SignalLog log(rec);
    for (int i = 0; i < 5; ++i)
        rec.recordDeliver(message(i, "before"));
    ASSERT_TRUE(rec.drain(20000));

    QString error;
    ASSERT_TRUE(s.stop(&error)) << error.toStdString();
    // More than the pool keeps in memory: the rest is read back from the journal.
    const int during = 2000;
    for (int batch = 0; batch < during / 100; ++batch) {
        rec.beginBatch();
        for (int i = 0; i < 100; ++i)
            rec.recordDeliver(message(1000 + batch * 100 + i, "during"));
        // The commit succeeds with the database stopped because it answers for the journal, not
        // for the database. That is what allows a message to be acknowledged during an outage.
        ASSERT_TRUE(testing_support::commitAndWait(rec));
    }
    ASSERT_TRUE(waitFor([&] { return log.failed == 1; }, 20000));
    EXPECT_FALSE(log.reason.isEmpty());
    // pending() counts the records that wait only in the journal as well as those in memory, so it
    // shows all 2000.
    EXPECT_EQ(rec.pending(), during);

    ASSERT_TRUE(s.restart(&error)) << error.toStdString();
    // recordingRecovered tells that writing works again, not that the backlog is gone, hence the
    // separate drain after it.
    ASSERT_TRUE(waitFor([&] { return log.recovered == 1; }, 30000));
    ASSERT_TRUE(rec.drain(60000)) << rec.pending() << " left";
    // The two counts belong together: 2005 rows show that nothing was lost, and 2005 distinct ids
    // that no record was written twice to make up the number.
    EXPECT_EQ(s.count("CMPP2_Deliver"), 5 + during);
    EXPECT_EQ(s.scalar("SELECT COUNT(DISTINCT Msg_Id) FROM CMPP2_Deliver").toLongLong(), 5 + during);
    QTest::qWait(50); // any further signal would be queued by now
    EXPECT_EQ(log.failed, 1);
    EXPECT_EQ(log.recovered, 1);
}

// Collects marksApplied on the main thread.
struct MarkLog : QObject {
    QStringList ids;
    // One signal can carry several ids, as marks are applied in batches. They are appended in
    // order of arrival, which need not be the order of the rows, so a test sorts before it
    // compares.
    explicit MarkLog(store::Recorder &r)
    {
        connect(&r, &store::Recorder::marksApplied, this, [this](const QStringList &applied) { ids += applied; },
                Qt::QueuedConnection);
    }
};

// Queues n rows and returns their ids in queue order. The index is padded to four digits, so row 7
// goes to 13800000007, and numbers keep their 11 digits for n up to 10000.
QList<qint64> queueRows(Store &s, int n)
{
    QList<qint64> ids;
    for (int i = 0; i < n; ++i)
        ids.append(s.queue(QStringLiteral("1380000%1").arg(i, 4, 10, QLatin1Char('0')), QStringLiteral("m%1").arg(i)));
    return ids;
}

// Each row's mark, then its answer, handed in as the outbox does: four
// threads apply them in batches, and every answer finds its row marked.
TEST_P(RecorderTest, RecordsOfOneSubmissionKeepTheirOrderUnderFourThreads)
{
    const QList<qint64> ids = queueRows(s, 200);
    store::Recorder rec(s.spec(), 4, s.programDir());
    MarkLog marks(rec);
    // The inner loops run a full 50 rows without checking the end of the list, so the number of
    // rows has to stay a multiple of 50.
    for (int chunk = 0; chunk < ids.size(); chunk += 50) {
        rec.beginBatch();
        for (int i = chunk; i < chunk + 50; ++i)
            rec.recordMark(QString::number(ids.at(i)), quint32(1000 + i));
        // This waits for the journal only. The marks may still be on their way to the database
        // when the answers are handed in, and that overlap is what puts the ordering to the test.
        ASSERT_TRUE(testing_support::commitAndWait(rec));
        rec.beginBatch();
        for (int i = chunk; i < chunk + 50; ++i) {
            // Of every ten rows the first is refused by flow control, the second fails and the
            // other eight get a Msg_Id: 20, 20 and 160 of the 200. An answer that overtook its
            // mark would find no row with its sequence number.
            if (i % 10 == 0)
                rec.recordFlowControlRefusal(quint32(1000 + i));
            else if (i % 10 == 1)
                rec.recordSubmitFailure(quint32(1000 + i), -2, QStringLiteral(u"号码被拒"));
            else
                rec.recordSubmitHistory(1000 + i, 500000 + i);
        }
        ASSERT_TRUE(testing_support::commitAndWait(rec));
    }
    ASSERT_TRUE(rec.drain(60000)) << rec.pending() << " left";
    EXPECT_LE(rec.maxThreadsSeen(), 4);

    const QList<QVariantList> rows = s.rows("SELECT q.ID, q.MT_Status, s.MT_SequenceID, s.Msg_Id, s.MT_FlowRefusals "
                                            "FROM CMPP2_SendQueue q JOIN CMPP2_Submit s ON s.ID = q.ID ORDER BY q.ID");
    // An ASSERT, since the loop below indexes rows by position and would run past the end if any
    // were missing.
    ASSERT_EQ(rows.size(), ids.size());
    for (int i = 0; i < ids.size(); ++i) {
        // Worked through: row 10 is back at status 0 with one refusal and no Msg_Id, row 11 stays
        // at 1 with no Msg_Id, and row 12 stays at 1 with Msg_Id 500012.
        const QVariant msgId = i % 10 > 1 ? QVariant(qint64(500000 + i)) : QVariant();
        const qint64 status = i % 10 == 0 ? 0 : 1;
        EXPECT_EQ(rows.at(i), (QVariantList{ids.at(i), status, qint64(1000 + i), msgId, qint64(i % 10 == 0)})) << i;
    }
    // Only the 20 failures are filed as errors. A first flow control refusal requeues the row and
    // leaves nothing in this table.
    EXPECT_EQ(s.rows("SELECT COUNT(*), MIN(ErrorCode), MAX(ErrorInfo) FROM CMPP2_Submit_Error"),
              (QList<QVariantList>{{qint64(20), qint64(-2), QStringLiteral(u"号码被拒")}}));
    // The signals are queued to this thread, so a finished drain does not mean they have all been
    // heard.
    ASSERT_TRUE(waitFor([&] { return marks.ids.size() == ids.size(); }, 5000));
    QStringList expected;
    for (qint64 id : ids)
        expected.append(QString::number(id));
    // Both lists are sorted as text, not by number; that is enough here because both get the same
    // order.
    marks.ids.sort();
    expected.sort();
    EXPECT_EQ(marks.ids, expected);
}

// A record the database refuses for good holds up only the later records of
// its own submission, never the rest of its batch.
TEST_P(RecorderTest, OneFailingRecordHoldsUpOnlyItsOwnSubmission)
{
    const QList<qint64> ids = queueRows(s, 20);
    if (GetParam() == Db::Sqlite) {
        // The trigger must let the mark of sequence 13 through and refuse only its history. SQLite
        // does this by firing on updates of Msg_Id alone; the PostgreSQL trigger fires on any
        // update of the row, so its condition also asks for a Msg_Id that is not null.
        ASSERT_TRUE(s.exec("CREATE TRIGGER refuse BEFORE UPDATE OF Msg_Id ON CMPP2_Submit "
                           "WHEN NEW.MT_SequenceID = 13 BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    } else {
        ASSERT_TRUE(s.exec("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                           "$$ BEGIN RAISE EXCEPTION 'refused'; END $$"));
        ASSERT_TRUE(s.exec("CREATE TRIGGER refuse BEFORE UPDATE ON CMPP2_Submit FOR EACH ROW "
                           "WHEN (NEW.MT_SequenceID = 13 AND NEW.Msg_Id IS NOT NULL) EXECUTE FUNCTION refuse()"));
    }
    store::Recorder rec(s.spec(), 2, s.programDir());
    SignalLog log(rec);
    // One batch holds 20 marks, 20 histories and one failure, 41 records in all. Sequence 13 is
    // the row at index 12, whose history carries Msg_Id 112.
    rec.beginBatch();
    for (int i = 0; i < ids.size(); ++i)
        rec.recordMark(QString::number(ids.at(i)), quint32(i + 1));
    for (int i = 0; i < ids.size(); ++i)
        rec.recordSubmitHistory(i + 1, 100 + i);
    rec.recordSubmitFailure(13, -3, "after the refused history");
    ASSERT_TRUE(testing_support::commitAndWait(rec));

    // 39 of the 41 records get through. The two left are the refused history of sequence 13 and
    // the failure queued behind it; the other 19 histories must be written although they shared a
    // batch with the refused one.
    ASSERT_TRUE(waitFor([&] { return rec.pending() == 2; }, 30000)) << rec.pending() << " left";
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM CMPP2_Submit WHERE Msg_Id IS NOT NULL").toLongLong(), 19);
    EXPECT_EQ(s.count("CMPP2_Submit_Error"), 0) << "waits for the history before it";
    ASSERT_TRUE(waitFor([&] { return log.failed == 1; }, 5000));
    // The reason carries the message raised by the trigger, so the log shows what the database
    // objected to.
    EXPECT_TRUE(log.reason.contains("refused")) << log.reason.toStdString();

    // PostgreSQL needs the table name to drop a trigger, SQLite does not take one. Nothing is
    // handed in again afterwards: the recorder retries the two held records by itself, the history
    // first.
    ASSERT_TRUE(s.exec("DROP TRIGGER refuse" + QString(storetest::isPostgres(GetParam()) ? " ON CMPP2_Submit" : "")));
    ASSERT_TRUE(rec.drain(30000)) << rec.pending() << " left";
    EXPECT_EQ(s.scalar("SELECT Msg_Id FROM CMPP2_Submit WHERE MT_SequenceID = 13").toLongLong(), 112);
    EXPECT_EQ(s.count("CMPP2_Submit_Error"), 1);
    ASSERT_TRUE(waitFor([&] { return log.recovered == 1; }, 5000));
}

// Marks handed in while the database is away wait in the journal, and are
// applied, and announced, once it is back.
TEST_P(RecorderTest, MarksWhileTheDatabaseIsAwayAreAppliedWhenItReturns)
{
    // The rows are queued before the database is stopped, so the marks have something to apply to
    // once it is back.
    const QList<qint64> ids = queueRows(s, 30);
    store::Recorder rec(s.spec(), 4, s.programDir());
    SignalLog log(rec);
    MarkLog marks(rec);
    QString error;
    ASSERT_TRUE(s.stop(&error)) << error.toStdString();
    rec.beginBatch();
    for (int i = 0; i < ids.size(); ++i)
        rec.recordMark(QString::number(ids.at(i)), quint32(70 + i));
    ASSERT_TRUE(testing_support::commitAndWait(rec));
    ASSERT_TRUE(waitFor([&] { return log.failed == 1; }, 20000));
    // A mark is announced only when it is in the database. Being saved in the journal is not
    // enough.
    EXPECT_TRUE(marks.ids.isEmpty());
    EXPECT_EQ(rec.pending(), ids.size());

    ASSERT_TRUE(s.restart(&error)) << error.toStdString();
    ASSERT_TRUE(rec.drain(30000)) << rec.pending() << " left";
    ASSERT_TRUE(waitFor([&] { return marks.ids.size() == ids.size(); }, 5000));
    // A lowest status of 1 means no row was left unmarked, and a highest send count of 1 that no
    // mark was applied twice during the retries.
    EXPECT_EQ(s.rows("SELECT COUNT(*), MIN(MT_Status), MAX(MT_SendCount) FROM CMPP2_SendQueue"),
              (QList<QVariantList>{{qint64(ids.size()), qint64(1), qint64(1)}}));
}

// Result 8: the row goes back to the queue; refused for the tenth time, or
// without the procedure (an SP's own database), it is filed as today.
TEST_P(RecorderTest, FlowControlRefusalRequeuesOrFilesTheRejection)
{
    const QList<qint64> ids = queueRows(s, 3);
    store::Recorder rec(s.spec(), 2, s.programDir());
    rec.beginBatch();
    for (int i = 0; i < 3; ++i)
        rec.recordMark(QString::number(ids.at(i)), quint32(i + 1));
    ASSERT_TRUE(testing_support::commitAndWait(rec));
    // The marks must be in the database before the next statement, which edits the rows they
    // create directly.
    ASSERT_TRUE(rec.drain(20000));
    // Nine refusals already counted make the next one the tenth, without sending the row round
    // nine times.
    ASSERT_TRUE(s.exec("UPDATE CMPP2_Submit SET MT_FlowRefusals = 9 WHERE ID = ?", {ids.at(1)}));

    rec.recordFlowControlRefusal(1);
    rec.recordFlowControlRefusal(2);
    // Drained before the procedure is removed, so that refusals 1 and 2 are sure to be handled
    // with it still in place.
    ASSERT_TRUE(rec.drain(20000));
    // In the SQLite store a procedure is a row in CMPP2_Procedures, so deleting the row removes
    // it; in PostgreSQL it is a function, dropped by its signature.
    if (GetParam() == Db::Sqlite)
        ASSERT_TRUE(s.exec("DELETE FROM CMPP2_Procedures WHERE name = 'CMPP2_SUBMITRETRY'"));
    else
        ASSERT_TRUE(s.exec("DROP FUNCTION CMPP2_SUBMITRETRY(bigint, text)"));
    rec.recordFlowControlRefusal(3);
    ASSERT_TRUE(rec.drain(20000)) << rec.pending() << " left";

    // Only the first row returns to status 0 and will be sent again. The second had its tenth
    // refusal and the third had no procedure to requeue it, so both stay at 1 and get an error row
    // with code 8.
    EXPECT_EQ(s.rows("SELECT ID, MT_Status FROM CMPP2_SendQueue ORDER BY ID"),
              (QList<QVariantList>{{ids.at(0), qint64(0)}, {ids.at(1), qint64(1)}, {ids.at(2), qint64(1)}}));
    EXPECT_EQ(s.rows("SELECT MT_SequenceID, ErrorCode, ErrorInfo FROM CMPP2_Submit_Error ORDER BY MT_SequenceID"),
              (QList<QVariantList>{{qint64(2), qint64(8), QStringLiteral(u"流量控制错")},
                                   {qint64(3), qint64(8), QStringLiteral(u"流量控制错")}}));
}

// Runs each TEST_P above once per backend, with dbName supplying the suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Backends, RecorderTest, ::testing::Values(Db::Sqlite, Db::Postgres, Db::Libpq), storetest::dbName);

// Counts the records still in the journal file over a connection of its own. It returns -1 if the
// file cannot be opened or has no Pending table, so a missing journal is not mistaken for an empty
// one.
qint64 journalCount(const QString &programDir)
{
    qint64 n = -1;
    {
        // The inner block ends the query and the database handle before removeDatabase; Qt warns
        // that the connection is still in use if either is alive at that point.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "journal-check");
        db.setDatabaseName(QDir(programDir).filePath("Spool.db"));
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec("SELECT COUNT(*) FROM Pending") && q.next())
                n = q.value(0).toLongLong();
        }
    }
    QSqlDatabase::removeDatabase("journal-check");
    return n;
}

// Records of a run that ended before the database could take them (a store
// that did not exist yet) are replayed in the order handed in: each answer
// after its row's mark, whichever of four threads takes it.
TEST(RecorderJournal, ReplayKeepsTheOrderOfEachSubmission)
{
    storetest::ProgramDir home;
    // The directory "later" does not exist yet, so every attempt to open the database fails until
    // the test creates it.
    const store::ConnectionSpec spec = store::parseConnectionString("sqlite:later/CMPP2.db", home.path());
    const int rows = 150;
    {
        store::Recorder first(spec, 4, home.path());
        SignalLog log(first);
        // Each mark is a batch of its own, while all the histories share one. The order therefore
        // has to survive across batches, with 150 records between a mark and its answer.
        for (int i = 1; i <= rows; ++i) {
            first.beginBatch();
            first.recordMark(QString::number(i), quint32(i));
            ASSERT_TRUE(testing_support::commitAndWait(first));
        }
        first.beginBatch();
        for (int i = 1; i <= rows; ++i)
            first.recordSubmitHistory(i, 9000 + i);
        ASSERT_TRUE(testing_support::commitAndWait(first));
        ASSERT_TRUE(waitFor([&] { return log.failed == 1; }, 20000));
    }
    // The first recorder is gone by now, so the records exist only in the journal, and opening a
    // connection here creates the store they were meant for.
    ASSERT_TRUE(QDir(home.path()).mkdir("later"));
    QString error;
    auto db = store::Connection::open(spec, &error);
    ASSERT_NE(db, nullptr) << error.toStdString();
    QSqlQuery q(QSqlDatabase::database(db->name()));
    // Fills the queue with one statement. The table is new, so the rows get ids 1 to 150, the very
    // ids the marks were journalled for before any such row existed.
    ASSERT_TRUE(q.exec(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                                      "INSERT INTO CMPP2_SendQueue (Dest_terminal_Id) SELECT '13800000000' FROM n")
                           .arg(rows)));
    store::Recorder second(spec, 4, home.path());
    // 150 marks and 150 histories make 300 records.
    EXPECT_EQ(second.replay(), 2 * rows);
    ASSERT_TRUE(second.drain(30000)) << second.pending() << " left";
    // A row counts only if it got its own mark and its own answer: row 5 must have sequence 5 and
    // Msg_Id 9005. An answer applied before its mark would leave its row out of the count.
    ASSERT_TRUE(q.exec("SELECT COUNT(*) FROM CMPP2_Submit WHERE Msg_Id = 9000 + MT_SequenceID AND ID = MT_SequenceID")
                && q.next());
    EXPECT_EQ(q.value(0).toInt(), rows);
}

// A run ends with records not yet written (the database was unreachable) and
// one of them written but not yet removed from the journal (a crash between
// the call and the removal): the next run writes each of them once.
TEST(RecorderJournal, ReplayAfterCrashStoresEachRecordOnce)
{
    storetest::ProgramDir home;
    const store::ConnectionSpec spec = store::parseConnectionString("sqlite:later/CMPP2.db", home.path());
    {
        store::Recorder first(spec, 2, home.path());
        SignalLog log(first);
        first.beginBatch();
        for (int i = 1; i <= 3; ++i)
            first.recordDeliver(message(i, QStringLiteral(u"第%1条").arg(i)));
        ASSERT_TRUE(testing_support::commitAndWait(first));
        ASSERT_TRUE(waitFor([&] { return log.failed == 1; }, 20000));
        EXPECT_TRUE(log.reason.contains("later")) << log.reason.toStdString();
        // With no time to wait, drain just reports that records are left; it neither discards them
        // nor makes them less pending.
        EXPECT_FALSE(first.drain(0));
        EXPECT_EQ(first.pending(), 3);
    }
    // Destroying the recorder leaves the unwritten records in the journal.
    EXPECT_EQ(journalCount(home.path()), 3);
    // The pool never creates a store of its own where it found none.
    EXPECT_FALSE(QDir(home.file("later")).exists());

    ASSERT_TRUE(QDir(home.path()).mkdir("later"));
    QString error;
    auto db = store::Connection::open(spec, &error);
    ASSERT_NE(db, nullptr) << error.toStdString();
    const InboundMessage two = message(2, QStringLiteral(u"第2条"));
    // Plays the part of the run that crashed: message 2 is written with the values its journal
    // record has, while that record stays in the journal. The next run will therefore write it a
    // second time.
    ASSERT_TRUE(db->callProcedure("CMPP2_RECEIVEMESSAGE",
                                  {{"@Msg_ID", two.Msg_Id}, {"@Dest_Id", two.Dest_Id}, {"@Service_Id", two.Service_Id},
                                   {"@TP_pid", two.TP_pid}, {"@TP_udhi", two.TP_udhi}, {"@Msg_Fmt", two.Msg_Fmt},
                                   {"@Src_terminal_Id", two.Src_terminal_Id},
                                   {"@Registered_Delivery", two.Registered_Delivery},
                                   {"@Msg_Length", two.Msg_Length}, {"@Msg_Content", two.Msg_Content}},
                                  nullptr, &error))
        << error.toStdString();

    store::Recorder second(spec, 2, home.path());
    // Three records are taken up, including the one already in the database. The second call finds
    // 0, as records already taken up are not handed out again.
    EXPECT_EQ(second.replay(), 3);
    EXPECT_EQ(second.replay(), 0);
    ASSERT_TRUE(second.drain(20000)) << second.pending() << " left";
    QSqlQuery q(QSqlDatabase::database(db->name()));
    ASSERT_TRUE(q.exec("SELECT Msg_Id, Msg_Content FROM CMPP2_Deliver ORDER BY Msg_Id"));
    QList<QVariantList> rows;
    while (q.next())
        rows.append({q.value(0), q.value(1)});
    // Message 2 appears once although it was written both directly and by the replay.
    EXPECT_EQ(rows, (QList<QVariantList>{{qint64(1), QStringLiteral(u"第1条")},
                                         {qint64(2), QStringLiteral(u"第2条")},
                                         {qint64(3), QStringLiteral(u"第3条")}}));
    q.finish();
    // Records leave the journal once written, and so does the one that added no new row.
    EXPECT_EQ(journalCount(home.path()), 0);
}

// Never acknowledge what was not saved: a batch the journal cannot take is
// refused whole (the gateway will deliver it again), but answers to our own
// submissions, which come once, are still recorded.
TEST(RecorderJournal, JournalThatCannotBeCreatedRefusesTheBatch)
{
    Store s(Db::Sqlite);
    QString error;
    ASSERT_TRUE(s.setUp(&error)) << error.toStdString();
    markSent(s, s.queue("13800000001", "a"), 11);
    // A plain file stands where the recorder's directory would need a parent, so no directory or
    // file can be created below it, whatever the permissions.
    QFile plain(QDir(s.programDir()).filePath("not-a-directory"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();

    store::Recorder rec(s.spec(), 2, plain.fileName() + "/home"); // even root cannot create Spool.db there
    // The batch mixes both kinds of record: the inbound message goes down with the refused batch,
    // while the answer to submission 11 is written all the same.
    rec.beginBatch();
    rec.recordDeliver(message(1, "refused"));
    rec.recordSubmitHistory(11, 1111);
    EXPECT_FALSE(testing_support::commitAndWait(rec));
    EXPECT_FALSE(rec.journalError().isEmpty());

    // Outside a batch nobody is waiting for a promise that the record was saved, so it is taken
    // without a journal.
    rec.recordDeliver(message(2, "alone, from memory"));
    ASSERT_TRUE(rec.drain(20000));
    // Message 1 is missing because its batch was refused. Writing it as well would store it twice
    // once the gateway sends it again.
    EXPECT_EQ(s.rows("SELECT Msg_Id FROM CMPP2_Deliver"), (QList<QVariantList>{{qint64(2)}}));
    EXPECT_EQ(s.scalar("SELECT Msg_Id FROM CMPP2_Submit WHERE MT_SequenceID = 11").toLongLong(), 1111);
}

TEST(RecorderJournal, LockedJournalRefusesTheBatchThenWorksAgain)
{
    Store s(Db::Sqlite);
    QString error;
    ASSERT_TRUE(s.setUp(&error)) << error.toStdString();
    store::Recorder rec(s.spec(), 2, s.programDir());
    // A first batch goes through before the lock, so Spool.db exists and the recorder has already
    // used it when the journal becomes unavailable.
    rec.beginBatch();
    rec.recordDeliver(message(1, "first"));
    ASSERT_TRUE(testing_support::commitAndWait(rec));
    ASSERT_TRUE(rec.drain(20000));

    {
        QSqlDatabase other = QSqlDatabase::addDatabase("QSQLITE", "journal-lock");
        other.setDatabaseName(QDir(s.programDir()).filePath("Spool.db"));
        ASSERT_TRUE(other.open());
        QSqlQuery lock(other);
        // An exclusive transaction on a second connection keeps the recorder from writing to the
        // journal until the ROLLBACK.
        ASSERT_TRUE(lock.exec("BEGIN EXCLUSIVE")) << lock.lastError().text().toStdString();
        rec.beginBatch();
        rec.recordDeliver(message(2, "refused"));
        EXPECT_FALSE(testing_support::commitAndWait(rec));
        ASSERT_TRUE(lock.exec("ROLLBACK"));
    }
    QSqlDatabase::removeDatabase("journal-lock");

    // The same recorder is used again: one refused batch must not put it out of action.
    rec.beginBatch();
    rec.recordDeliver(message(3, "third"));
    EXPECT_TRUE(testing_support::commitAndWait(rec));
    ASSERT_TRUE(rec.drain(20000));
    // Message 2 was dropped with its batch and is not written later, when the journal is free
    // again.
    EXPECT_EQ(s.rows("SELECT Msg_Id FROM CMPP2_Deliver ORDER BY Msg_Id"),
              (QList<QVariantList>{{qint64(1)}, {qint64(3)}}));
}

// A read event that carried no record (an active test, part of a packet)
// commits an empty batch: it is answered without waking the journal's
// thread, yet in its place among the batches around it, and it fails with
// an earlier batch of its own that could not be saved.
TEST(RecorderJournal, EmptyBatchLeavesTheJournalAloneAndKeepsItsPlace)
{
    Store s(Db::Sqlite);
    QString error;
    ASSERT_TRUE(s.setUp(&error)) << error.toStdString();
    store::Recorder rec(s.spec(), 1, s.programDir());
    // Names and results in the order the callbacks ran, so a comparison checks the order as well
    // as the outcome. The callbacks write to it by reference, so each group of commits is waited
    // for before the list is cleared.
    QList<std::pair<QString, bool>> heard;
    auto commit = [&](const QString &name) {
        rec.commitBatch([&heard, name](bool saved) { heard.append({name, saved}); });
    };

    // Counts the batches the journal has dealt with; it is compared before and after to show that
    // an empty batch is not one of them.
    const quint64 before = rec.journalBatches();
    rec.beginBatch();
    commit("alone");
    EXPECT_TRUE(heard.isEmpty()); // later, as for any batch
    ASSERT_TRUE(waitFor([&] { return heard.size() == 1; }, 5000));
    EXPECT_EQ(heard, (QList<std::pair<QString, bool>>{{"alone", true}}));
    EXPECT_EQ(rec.journalBatches(), before);

    heard.clear();
    // The three batches are committed without waiting in between. If the empty one were answered
    // at once it would come before A.
    rec.beginBatch();
    rec.recordDeliver(message(1, "first"));
    commit("A");
    rec.beginBatch();
    commit("empty");
    rec.beginBatch();
    rec.recordDeliver(message(2, "second"));
    commit("C");
    ASSERT_TRUE(waitFor([&] { return heard.size() == 3; }, 20000));
    EXPECT_EQ(heard, (QList<std::pair<QString, bool>>{{"A", true}, {"empty", true}, {"C", true}}));
    // Two more, for A and C; the empty batch between them added none.
    EXPECT_EQ(rec.journalBatches(), before + 2);

    // Behind a batch the journal refuses, the empty one is refused too.
    heard.clear();
    {
        QSqlDatabase other = QSqlDatabase::addDatabase("QSQLITE", "journal-lock-empty");
        other.setDatabaseName(QDir(s.programDir()).filePath("Spool.db"));
        ASSERT_TRUE(other.open());
        QSqlQuery lock(other);
        ASSERT_TRUE(lock.exec("BEGIN EXCLUSIVE")) << lock.lastError().text().toStdString();
        rec.beginBatch();
        rec.recordDeliver(message(3, "refused"));
        commit("refused");
        rec.beginBatch();
        commit("empty behind it");
        // The lock is held until both answers are in. Released earlier, it could let the first
        // batch be saved after all.
        ASSERT_TRUE(waitFor([&] { return heard.size() == 2; }, 30000));
        ASSERT_TRUE(lock.exec("ROLLBACK"));
    }
    QSqlDatabase::removeDatabase("journal-lock-empty");
    EXPECT_EQ(heard, (QList<std::pair<QString, bool>>{{"refused", false}, {"empty behind it", false}}));

    // The failure does not stick: with no unsaved batch ahead of it, an empty batch is answered
    // with true again.
    heard.clear();
    rec.beginBatch();
    commit("empty again");
    ASSERT_TRUE(waitFor([&] { return heard.size() == 1; }, 5000));
    EXPECT_EQ(heard, (QList<std::pair<QString, bool>>{{"empty again", true}}));
    ASSERT_TRUE(rec.drain(20000));
    EXPECT_EQ(s.rows("SELECT Msg_Id FROM CMPP2_Deliver ORDER BY Msg_Id"),
              (QList<QVariantList>{{qint64(1)}, {qint64(2)}}));
}

// What the inbox keeps with a batch (parts of long messages) is saved or
// dropped with the batch's records; a batch the caller abandons is dropped
// whole and reported as not saved. A new recorder on the same journal reads
// the saved parts back.
TEST(RecorderJournal, BatchPartsAreSavedWithTheBatchAndAbandonDropsBoth)
{
    Store s(Db::Sqlite);
    QString error;
    ASSERT_TRUE(s.setUp(&error)) << error.toStdString();
    {
        store::Recorder rec(s.spec(), 2, s.programDir());
        // The part store can be reached only while a batch is open; the same null is expected
        // again after a commit and after an abandon.
        EXPECT_EQ(rec.batchParts(), nullptr);

        bool added = false;
        rec.beginBatch();
        ASSERT_NE(rec.batchParts(), nullptr);
        ASSERT_TRUE(rec.batchParts()->keepPart("kept", 1, 100, "one", &added, &error)) << error.toStdString();
        EXPECT_TRUE(testing_support::commitAndWait(rec)); // parts alone, no record: still saved
        EXPECT_EQ(rec.batchParts(), nullptr);

        rec.beginBatch();
        ASSERT_TRUE(rec.batchParts()->keepPart("abandoned", 1, 100, "two", &added, &error));
        rec.recordDeliver(message(1, "abandoned"));
        rec.abandonBatch();
        EXPECT_EQ(rec.batchParts(), nullptr);
        // An abandoned batch is still closed by a commit, here without a new beginBatch, and that
        // commit is what reports it as not saved.
        EXPECT_FALSE(testing_support::commitAndWait(rec));

        // Parts are read inside a batch too, as batchParts() is null otherwise. This batch adds
        // nothing and only looks at what the two before it left behind.
        rec.beginBatch();
        QList<store::PartStore::Part> parts;
        ASSERT_TRUE(rec.batchParts()->parts("kept", &parts, &error));
        EXPECT_EQ(parts.size(), 1);
        parts.clear();
        ASSERT_TRUE(rec.batchParts()->parts("abandoned", &parts, &error));
        EXPECT_TRUE(parts.isEmpty());
        EXPECT_TRUE(testing_support::commitAndWait(rec));
        ASSERT_TRUE(rec.drain(20000));
        // The inbound record that shared the abandoned batch must not reach the database either.
        EXPECT_EQ(s.rows("SELECT Msg_Id FROM CMPP2_Deliver"), QList<QVariantList>{});
    }
    // The first recorder has been destroyed, so what this one finds can only come from the journal
    // file.
    store::Recorder again(s.spec(), 2, s.programDir());
    again.beginBatch();
    QList<store::PartStore::Part> parts;
    ASSERT_TRUE(again.batchParts()->parts("kept", &parts, &error));
    ASSERT_EQ(parts.size(), 1);
    EXPECT_EQ(parts[0].payload, QByteArray("one"));
    EXPECT_EQ(parts[0].arrivedAt, 100);
    parts.clear();
    ASSERT_TRUE(again.batchParts()->parts("abandoned", &parts, &error));
    EXPECT_TRUE(parts.isEmpty());
    // Closes the batch that was opened just for reading; it has nothing to save, so no callback is
    // passed.
    again.commitBatch();
}

// Linux lists one directory per thread of the process here. Where there is no such path the list
// is empty and the result is 0.
int threadCount()
{
    return QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

TEST(RecorderPool, BurstOfTenThousandStaysWithinRecordThreads)
{
    Store s(Db::Sqlite);
    QString error;
    ASSERT_TRUE(s.setUp(&error)) << error.toStdString();
    // Taken before the recorder exists, so threads already running in the test process are not
    // counted against it.
    const int baseline = threadCount();
    int most = baseline;
    QTimer sampler;
    // The timer fires only while this thread's event loop runs, which is also why "most" needs no
    // lock. It takes samples about every millisecond, so a very short peak can go unseen.
    QObject::connect(&sampler, &QTimer::timeout, [&] { most = std::max(most, threadCount()); });
    sampler.start(1);

    const int recordThreads = 4;
    store::Recorder rec(s.spec(), recordThreads, s.programDir());
    // 100 batches of 100 with ids 0 to 9999. Each is saved before the next is handed in, so the
    // pool is already writing while the rest arrives.
    for (int batch = 0; batch < 100; ++batch) {
        rec.beginBatch();
        for (int i = 0; i < 100; ++i)
            rec.recordDeliver(message(batch * 100 + i, "burst"));
        ASSERT_TRUE(testing_support::commitAndWait(rec));
    }
    // Waits with waitFor because it runs the event loop, and the sampler must keep firing while
    // the backlog is written.
    ASSERT_TRUE(waitFor([&] { return rec.pending() == 0; }, 120000)) << rec.pending() << " left";
    EXPECT_EQ(s.count("CMPP2_Deliver"), 10000);
    EXPECT_GE(rec.maxThreadsSeen(), 1);
    EXPECT_LE(rec.maxThreadsSeen(), recordThreads);
    // A check independent of the recorder's own count: it covers every thread the process has
    // gained, whatever it was started for.
    EXPECT_LE(most - baseline, recordThreads);
}

} // namespace

namespace {

// The reason goes to the operator's log: the driver's message, never the password.
TEST(RecorderPool, FailureReasonCarriesNoPassword)
{
    storetest::ProgramDir home;
    // Nothing is expected to listen on port 1 of this host, so the driver refuses at once and has
    // a message to report, with a password in the connection string that could slip into it.
    const store::ConnectionSpec spec = store::parseConnectionString(
        "Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=1;Database=sms;Uid=sp;Pwd=Pa55-S3cret;", home.path());
    store::Recorder rec(spec, 1, home.path());
    SignalLog log(rec);
    rec.recordSubmitHistory(1, 2);
    ASSERT_TRUE(waitFor([&] { return log.failed == 1; }, 20000));
    // Looked for first, so that the next check is made on the driver's real message; an empty
    // reason would contain no password either.
    EXPECT_TRUE(log.reason.contains("Connection refused")) << log.reason.toStdString();
    EXPECT_FALSE(log.reason.contains("Pa55-S3cret")) << log.reason.toStdString();
    // The record is still pending: a failed attempt does not throw it away.
    EXPECT_FALSE(rec.drain(0));
}

} // namespace
