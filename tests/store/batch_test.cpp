// Set-based recording. The same records, in many orders, applied by the
// batch procedures (on a database whose per-row recording procedures are
// gone, so that nothing can fall back to them) and by the per-row
// procedures alone (an SP's own database) leave the same rows, column by
// column. A batch with one bad record records the others and keeps retrying
// the bad one with its reason.
#include <QSignalSpy>
#include <QSqlError>
#include <QSqlRecord>
#include <QTest>
#include <functional>
#include <memory>
#include <gtest/gtest.h>
#include <random>

#include "StoreFixture.h"
#include "store/Batch.h"
#include "store/Recorder.h"
#include "../common/CommitWait.h"

using storetest::Db;
using storetest::Store;

namespace {

const QStringList kPerRowRecording = {"CMPP2_UPDATESUBMIT", "CMPP2_SUBMITHISTORY", "CMPP2_SUBMITRETRY",
                                      "CMPP2_RECEIVEREPORT", "CMPP2_RECEIVEMESSAGE"};

StatusReport report(qint64 mtMsgId, const QByteArray &stat, qint64 msgId = 0)
{
    StatusReport r;
    r.Msg_Id = msgId ? msgId : 9000 + (mtMsgId & 0xFFF);
    r.Dest_Id = "1065800";
    r.Service_Id = "HELP";
    r.Src_terminal_Id = "13800000001";
    r.Msg_Length = 60;
    r.MT_Msg_Id = mtMsgId;
    r.Stat = stat;
    r.Submit_time = "2401011200";
    r.Done_time = "2401011201";
    r.Dest_terminal_Id = "13800000001";
    r.SMSC_sequence = 0xFFFFFFF0u;
    return r;
}

InboundMessage message(qint64 msgId, const QByteArray &src, const QString &content)
{
    InboundMessage m;
    m.Msg_Id = msgId;
    m.Dest_Id = "1065800";
    m.Service_Id = "HELP";
    m.TP_pid = 1;
    m.Msg_Fmt = 8;
    m.Src_terminal_Id = src;
    m.Msg_Length = quint8(content.size() * 2);
    m.Msg_Content = content;
    return m;
}

// Queue rows, by index, as the stores number them.
using Rows = QList<qint64>;
using Step = std::function<void(store::Recorder &, const Rows &)>;
using Chain = QList<Step>; // the records of one submission, in the order handed in

Step mark(int row, quint32 seq)
{
    return [=](store::Recorder &r, const Rows &rows) { r.recordMark(QString::number(rows.at(row)), seq); };
}
Step markId(const QString &queueId, quint32 seq)
{
    return [=](store::Recorder &r, const Rows &) { r.recordMark(queueId, seq); };
}
Step history(quint32 seq, qint64 msgId)
{
    return [=](store::Recorder &r, const Rows &) { r.recordSubmitHistory(seq, msgId); };
}
Step refusal(quint32 seq)
{
    return [=](store::Recorder &r, const Rows &) { r.recordFlowControlRefusal(seq); };
}
Step rejected(quint32 seq, quint32 result)
{
    return [=](store::Recorder &r, const Rows &) { r.recordSubmitError(seq, result); };
}
Step givenUp(quint32 seq, qint64 code, const QString &text)
{
    return [=](store::Recorder &r, const Rows &) { r.recordSubmitFailure(seq, code, text); };
}
Step reported(const StatusReport &rep)
{
    return [=](store::Recorder &r, const Rows &) { r.recordReport(rep); };
}
Step delivered(const InboundMessage &m)
{
    return [=](store::Recorder &r, const Rows &) { r.recordDeliver(m); };
}

constexpr int kRows = 10;
constexpr int kForeignRow = 8; // claimed by another instance (on a server)
const qint64 kMsgA = qint64(0x8877665544332211ull);

// Every rule of the per-row procedures, one submission (or free record) per chain.
QList<Chain> scenario()
{
    QList<Chain> chains;
    chains << Chain{mark(0, 1), history(1, kMsgA)};
    chains << Chain{reported(report(kMsgA, "DELIVRD"))};
    // An answer replayed; two reports on it, the later one wins.
    chains << Chain{mark(1, 2), history(2, 202), history(2, 202)};
    chains << Chain{reported(report(202, "ACCEPTD"))} << Chain{reported(report(202, "DELIVRD", 9999))};
    // The same report twice is stored once.
    chains << Chain{reported(report(303, "EXPIRED"))} << Chain{reported(report(303, "EXPIRED"))};
    // A rejection replayed is copied once; a give-up of our own.
    chains << Chain{mark(2, 3), rejected(3, 3), rejected(3, 3)};
    chains << Chain{mark(3, 4), givenUp(4, -2, QStringLiteral("发送超时"))};
    // A refusal for flow control queues the row again; it goes out anew.
    chains << Chain{mark(4, 5), refusal(5), mark(4, 6), history(6, 606)};
    // The tenth refusal files the row as rejected (Result 8).
    Chain tenTimes;
    for (quint32 k = 0; k < 10; ++k)
        tenTimes << mark(5, 10 + k) << refusal(10 + k);
    chains << tenTimes;
    // A resend, and the late answer to the first send finds no row.
    chains << Chain{mark(6, 30), mark(6, 31), history(30, 3030), history(31, 3131)};
    // A report before its submission's answer.
    chains << Chain{reported(report(4040, "UNDELIV"))} << Chain{mark(7, 40), history(40, 4040)};
    // A row another instance holds; a row that is not there; an unknown answer.
    chains << Chain{mark(kForeignRow, 50), history(50, 5050)};
    chains << Chain{markId(QStringLiteral("999999"), 60), refusal(60)} << Chain{history(77, 7777)};
    // Inbound: a repeat is stored once, Msg_Id 0 never repeats, another
    // handset's same Msg_Id is no repeat.
    const InboundMessage hi = message(100, "13900000001", QStringLiteral("你好"));
    chains << Chain{delivered(hi)} << Chain{delivered(hi)};
    chains << Chain{delivered(message(0, "13900000002", "TD"))} << Chain{delivered(message(0, "13900000002", "TD"))};
    chains << Chain{delivered(message(100, "13900000003", QStringLiteral("你好")))};
    chains << Chain{delivered(message(101, "13900000004", QStringLiteral("引号\"与\\反斜杠\n")))};
    return chains;
}

// One order of the records: chains merged at random (seed > 0), keeping
// each chain's order; seed 0: chain after chain; seed -1: chains backwards.
QList<Step> order(QList<Chain> chains, int seed)
{
    QList<Step> steps;
    if (seed <= 0) {
        if (seed < 0)
            std::reverse(chains.begin(), chains.end());
        for (const Chain &c : chains)
            steps << c;
        return steps;
    }
    std::mt19937 random(seed);
    while (!chains.isEmpty()) {
        const int at = int(random() % chains.size());
        steps << chains[at].takeFirst();
        if (chains[at].isEmpty())
            chains.removeAt(at);
    }
    return steps;
}

const QStringList kTables = {"CMPP2_SendQueue", "CMPP2_Submit", "CMPP2_Submit_Error", "CMPP2_Deliver",
                             "CMPP2_Report"};

// A table's rows in ID order, with the column names first; times are
// compared only as set or not (two runs never share a clock).
QList<QVariantList> dump(Store &s, const QString &table)
{
    static const QStringList times = {"mt_date", "mt_queuedate", "stat_date", "error_date", "recv_date",
                                      "mt_leaseuntil"};
    QSqlQuery q(QSqlDatabase::database(s.conn().name()));
    q.setForwardOnly(true);
    EXPECT_TRUE(q.exec("SELECT * FROM " + table + " ORDER BY 1")) << q.lastError().text().toStdString();
    const QSqlRecord rec = q.record();
    QList<QVariantList> out;
    QVariantList names;
    for (int i = 0; i < rec.count(); ++i)
        names << rec.fieldName(i).toLower();
    out << names;
    while (q.next()) {
        QVariantList row;
        for (int i = 0; i < rec.count(); ++i)
            row << (times.contains(names.at(i).toString()) ? QVariant(!q.value(i).isNull()) : q.value(i));
        out << row;
    }
    return out;
}

class BatchTest : public ::testing::TestWithParam<Db> {
protected:
    void SetUp() override
    {
        if (GetParam() == Db::Postgres)
            SKIP_WITHOUT_POSTGRES();
    }

    // A store with the queue rows; batch: the batch procedures and none of
    // the per-row recording ones; otherwise the per-row ones alone.
    void prepare(Store &s, bool batch, Rows *rows)
    {
        if (!batch)
            s.withoutBatchForms();
        QString error;
        ASSERT_TRUE(s.setUp(&error)) << error.toStdString();
        if (batch) {
            for (const QString &name : kPerRowRecording)
                ASSERT_TRUE(s.kind() == Db::Sqlite
                                ? s.exec("DELETE FROM CMPP2_Procedures WHERE name = ?", {name})
                                : s.exec("DROP FUNCTION " + name))
                    << name.toStdString();
        }
        bool has = false;
        ASSERT_TRUE(store::hasBatchProcedures(s.conn(), &has, &error)) << error.toStdString();
        ASSERT_EQ(has, batch);
        for (int i = 0; i < kRows; ++i)
            rows->append(s.queue(QStringLiteral("1380000%1").arg(i, 4, 10, QLatin1Char('0')),
                                 QStringLiteral("第%1条").arg(i)));
        ASSERT_TRUE(s.kind() == Db::Sqlite
                        ? s.exec("UPDATE CMPP2_SendQueue SET MT_InstanceID = 'B' WHERE ID = ?",
                                 {rows->at(kForeignRow)})
                        : s.exec("UPDATE CMPP2_SendQueue SET MT_InstanceID = 'B', "
                                 "MT_LeaseUntil = CMPP2_Now() + interval '1 hour' WHERE ID = ?",
                                 {rows->at(kForeignRow)}));
    }

    // Hands each turn in as one batch of the journal and waits until it is
    // recorded before the next; one recorder for all turns, or a new one
    // for each (as after a restart: it knows no earlier mark).
    void recordInTurns(Store &s, const Rows &rows, const QList<QList<Step>> &turns, bool newRecorderEachTurn)
    {
        store::ConnectionSpec spec = s.spec();
        spec.instanceId = QStringLiteral("A");
        std::unique_ptr<store::Recorder> rec;
        for (const QList<Step> &turn : turns) {
            if (!rec || newRecorderEachTurn) {
                rec.reset();
                rec = std::make_unique<store::Recorder>(spec, 1, s.programDir());
            }
            rec->beginBatch();
            for (const Step &step : turn)
                step(*rec, rows);
            EXPECT_TRUE(testing_support::commitAndWait(*rec));
            EXPECT_TRUE(rec->drain(60000)) << rec->pending() << " left";
        }
    }

    // Hands the steps in as one batch of the journal and waits until all
    // are recorded; returns how many marks found their row another's.
    int record(Store &s, const Rows &rows, const QList<Step> &steps)
    {
        store::ConnectionSpec spec = s.spec();
        spec.instanceId = QStringLiteral("A");
        store::Recorder rec(spec, 1, s.programDir());
        QSignalSpy ignored(&rec, &store::Recorder::marksIgnored);
        rec.beginBatch();
        for (const Step &step : steps)
            step(rec, rows);
        EXPECT_TRUE(testing_support::commitAndWait(rec));
        EXPECT_TRUE(rec.drain(60000)) << rec.pending() << " left";
        // The pool signals right after its last record: wait for what a
        // server database says (one row held by another instance).
        int count = 0;
        EXPECT_TRUE(QTest::qWaitFor([&] {
            count = 0;
            for (const QList<QVariant> &args : ignored)
                count += args.at(0).toInt();
            return count >= (s.kind() == Db::Postgres ? 1 : 0);
        }, 5000));
        return count;
    }
};

TEST_P(BatchTest, SameRowsAsThePerRowProceduresInEveryOrder)
{
    for (const int seed : {0, -1, 1, 2, 3, 4}) {
        SCOPED_TRACE("order " + std::to_string(seed));
        const QList<Step> steps = order(scenario(), seed);
        Store batch(GetParam()), perRow(GetParam());
        Rows batchRows, perRowRows;
        ASSERT_NO_FATAL_FAILURE(prepare(batch, true, &batchRows));
        ASSERT_NO_FATAL_FAILURE(prepare(perRow, false, &perRowRows));
        ASSERT_EQ(batchRows, perRowRows);
        const int ignoredBatch = record(batch, batchRows, steps);
        const int ignoredPerRow = record(perRow, perRowRows, steps);
        EXPECT_EQ(ignoredBatch, ignoredPerRow);
        EXPECT_EQ(ignoredBatch, GetParam() == Db::Postgres ? 1 : 0);
        for (const QString &table : kTables)
            EXPECT_EQ(dump(batch, table), dump(perRow, table)) << table.toStdString();
    }
}

// The scenario's rules hold on the batch path itself, in literal values.
TEST_P(BatchTest, BatchPathKeepsEachRule)
{
    Store s(GetParam());
    Rows rows;
    ASSERT_NO_FATAL_FAILURE(prepare(s, true, &rows));
    record(s, rows, order(scenario(), 3));
    auto submit = [&](int row) {
        return s.rows("SELECT MT_SequenceID, MT_SendCount, Msg_Id, Stat, MT_FlowRefusals FROM CMPP2_Submit "
                      "WHERE ID = ?",
                      {rows.at(row)});
    };
    EXPECT_EQ(submit(0), (QList<QVariantList>{{qint64(1), qint64(1), kMsgA, "DELIVRD", qint64(0)}}));
    EXPECT_EQ(submit(1).value(0).value(3), "DELIVRD");
    EXPECT_EQ(submit(4), (QList<QVariantList>{{qint64(6), qint64(2), qint64(606), QVariant(), qint64(1)}}));
    EXPECT_EQ(submit(5), (QList<QVariantList>{{qint64(19), qint64(10), QVariant(), QVariant(), qint64(10)}}));
    EXPECT_EQ(submit(6), (QList<QVariantList>{{qint64(31), qint64(2), qint64(3131), QVariant(), qint64(0)}}));
    EXPECT_EQ(submit(7), (QList<QVariantList>{{qint64(40), qint64(1), qint64(4040), "UNDELIV", qint64(0)}}));
    EXPECT_EQ(s.rows("SELECT MT_SequenceID, ErrorCode, ErrorInfo FROM CMPP2_Submit_Error ORDER BY MT_SequenceID"),
              (QList<QVariantList>{{qint64(3), qint64(3), "消息序号重复"},
                                   {qint64(4), qint64(-2), QStringLiteral("发送超时")},
                                   {qint64(19), qint64(8), "流量控制错"}}));
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM CMPP2_Report WHERE MT_Msg_Id = 303").toLongLong(), 1);
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM CMPP2_Deliver WHERE Msg_Id = 100").toLongLong(), 2);
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM CMPP2_Deliver WHERE Msg_Id = 0").toLongLong(), 2);
    EXPECT_EQ(s.scalar("SELECT Msg_Content FROM CMPP2_Deliver WHERE Msg_Id = 101").toString(),
              QStringLiteral("引号\"与\\反斜杠\n"));
    EXPECT_EQ(s.scalar("SELECT MT_Status FROM CMPP2_SendQueue WHERE ID = ?", {rows.at(5)}).toLongLong(), 1);
}

// A row's mark recorded in an earlier batch; then, in one batch, the late
// answer (or refusal) to that send and the mark of the row's resend, in that
// order. Every record names its own Sequence_Id, so only the queue row ties
// them: the answer must still be applied before the resend's mark, also
// when the recorder did not see the first mark (a restart in between).
TEST_P(BatchTest, LateAnswerAndTheResendOfItsRowKeepTheirOrder)
{
    const QList<QList<Step>> turns = {
            {mark(6, 30), mark(4, 5), mark(2, 3)},
            {history(30, 3030), mark(6, 31), history(31, 3131),
             refusal(5), mark(4, 6), history(6, 606),
             rejected(3, 3), mark(2, 7)}};
    for (const bool newRecorder : {false, true}) {
        SCOPED_TRACE(newRecorder ? "a new recorder for the second batch" : "one recorder");
        Store batch(GetParam()), perRow(GetParam());
        Rows rows, perRowRows;
        ASSERT_NO_FATAL_FAILURE(prepare(batch, true, &rows));
        ASSERT_NO_FATAL_FAILURE(prepare(perRow, false, &perRowRows));
        recordInTurns(batch, rows, turns, newRecorder);
        recordInTurns(perRow, perRowRows, turns, newRecorder);
        for (const QString &table : kTables)
            EXPECT_EQ(dump(batch, table), dump(perRow, table)) << table.toStdString();
        auto submit = [&](int row) {
            return batch.rows("SELECT MT_SequenceID, MT_SendCount, Msg_Id, MT_FlowRefusals FROM CMPP2_Submit "
                              "WHERE ID = ?",
                              {rows.at(row)});
        };
        // The late answer gave the row its Msg_Id; the resend's own answer
        // then found it answered.
        EXPECT_EQ(submit(6), (QList<QVariantList>{{qint64(31), qint64(2), qint64(3030), qint64(0)}}));
        // The refusal queued the row again before its resend went out.
        EXPECT_EQ(submit(4), (QList<QVariantList>{{qint64(6), qint64(2), qint64(606), qint64(1)}}));
        // The rejection was filed against the first send.
        EXPECT_EQ(batch.rows("SELECT MT_SequenceID, ErrorCode FROM CMPP2_Submit_Error"),
                  (QList<QVariantList>{{qint64(3), qint64(3)}}));
    }
}

// One record the database refuses (a trigger stands in for any bad value):
// the rest of its batch is recorded, the bad one is retried with its reason
// until the database takes it.
TEST_P(BatchTest, OneBadRecordHoldsUpNoOther)
{
    Store s(GetParam());
    Rows rows;
    ASSERT_NO_FATAL_FAILURE(prepare(s, true, &rows));
    // The per-row procedures are back for the fallback.
    if (GetParam() == Db::Sqlite) {
        ASSERT_TRUE(s.exec("DELETE FROM CMPP2_Procedures"));
        Store fresh(Db::Sqlite);
        QString error;
        ASSERT_TRUE(fresh.setUp(&error));
        for (const QVariantList &p : fresh.rows("SELECT name, body FROM CMPP2_Procedures"))
            ASSERT_TRUE(s.exec("INSERT INTO CMPP2_Procedures (name, body) VALUES (?, ?)", p));
        ASSERT_TRUE(s.exec("CREATE TRIGGER refuse BEFORE INSERT ON CMPP2_Deliver WHEN NEW.Msg_Content = 'bad' "
                           "BEGIN SELECT RAISE(ABORT, 'bad row refused'); END"));
    } else {
        QString error;
        ASSERT_TRUE(s.conn().runScript(store::bundledSql("postgresql/schema.sql"), &error)) << error.toStdString();
        ASSERT_TRUE(s.exec("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                           "IF NEW.Msg_Content = 'bad' THEN RAISE EXCEPTION 'bad row refused'; END IF; "
                           "RETURN NEW; END $$"));
        ASSERT_TRUE(s.exec("CREATE TRIGGER refuse BEFORE INSERT ON CMPP2_Deliver FOR EACH ROW "
                           "EXECUTE FUNCTION refuse()"));
    }

    store::Recorder rec(s.spec(), 1, s.programDir());
    QString reason;
    QObject::connect(&rec, &store::Recorder::recordingFailed, &rec, [&](const QString &why) { reason = why; },
                     Qt::DirectConnection);
    rec.beginBatch();
    for (int i = 0; i < 4; ++i) {
        rec.recordMark(QString::number(rows.at(i)), quint32(i + 1));
        rec.recordSubmitHistory(i + 1, 500 + i);
    }
    rec.recordDeliver(message(7, "13900000001", "good"));
    rec.recordDeliver(message(8, "13900000001", "bad"));
    rec.recordDeliver(message(9, "13900000001", "also good"));
    ASSERT_TRUE(testing_support::commitAndWait(rec));
    ASSERT_TRUE(QTest::qWaitFor([&] { return rec.pending() == 1; }, 30000)) << rec.pending() << " left";
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM CMPP2_Submit WHERE Msg_Id IS NOT NULL").toLongLong(), 4);
    EXPECT_EQ(s.rows("SELECT Msg_Id, Msg_Content FROM CMPP2_Deliver ORDER BY Msg_Id"),
              (QList<QVariantList>{{qint64(7), "good"}, {qint64(9), "also good"}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !reason.isEmpty(); }, 10000));
    EXPECT_NE(reason.indexOf("bad row refused"), -1) << reason.toStdString();

    ASSERT_TRUE(s.exec("DROP TRIGGER refuse" + QString(GetParam() == Db::Postgres ? " ON CMPP2_Deliver" : "")));
    ASSERT_TRUE(rec.drain(30000)) << rec.pending() << " left";
    EXPECT_EQ(s.count("CMPP2_Deliver"), 3);
}

INSTANTIATE_TEST_SUITE_P(Backends, BatchTest, ::testing::Values(Db::Sqlite, Db::Postgres), storetest::dbName);

} // namespace
