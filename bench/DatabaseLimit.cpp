// The database limit: the system's procedure calls for each message, one
// after the other on one connection, with nothing else in the way.
#include "bench/Baselines.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include "store/Jobs.h"
#include "store/Journal.h"

namespace bench {

// Works off a queue that must already hold at least n rows. A failing call ends the loop with its
// text in rate.error, and the rate then covers the rows finished until then.
Rate databaseSubmitLimit(const store::ConnectionSpec &spec, int n)
{
    Rate rate;
    auto db = store::Connection::open(spec, &rate.error, nullptr,
                                      store::Connection::OpenMode::MustExist);
    if (!db)
        return rate;

    const qint64 start = nowNs();
    // The fetch returns a page at a time (rows marked sent drop out of it),
    // as the engine's store thread reads it.
    while (rate.count < n) {
        // A page is worked through to its end before n is looked at again, so the count can finish
        // above n. The rate still holds, because it divides the rows really done by the time they
        // took.
        store::ResultSet queue;
        if (!db->callProcedure(QStringLiteral("CMPP2_GETMESSAGE"),
                               {{QStringLiteral("@MT_BaseFetchFlag"), 1}}, &queue, &rate.error))
            break;
        const int idColumn = queue.indexOf(QStringLiteral("ID"));
        // An empty page before n is reached has to end the run as an error, since fetching again
        // would loop without progress.
        if (queue.rows.isEmpty() || idColumn < 0) {
            rate.error = QStringLiteral("the fetch returned no rows after %1 of %2").arg(rate.count).arg(n);
            break;
        }
        bool ok = true;
        for (const auto &row : queue.rows) {
            // Counting up from 1 keeps the sequence id unique within the run, and it ties the two
            // calls made for one row together.
            const qint64 sequenceId = rate.count + 1;
            const qint64 id = row.at(idColumn).toLongLong();
            if (!db->callProcedure(QStringLiteral("CMPP2_UPDATESUBMIT"),
                                   {{QStringLiteral("@SubmitID"), id},
                                    {QStringLiteral("@MT_SequenceID"), sequenceId}},
                                   nullptr, &rate.error)) {
                ok = false;
                break;
            }
            // The made-up message id is a fixed base plus the sequence id, so no two rows share
            // one: row 1 gets 0x0123456700000001.
            const store::SubmitHistoryJob history{sequenceId, 0x0123456700000000LL + sequenceId};
            if (!history.run(*db, &rate.error)) {
                ok = false;
                break;
            }
            // A row counts only after both of its calls have succeeded.
            ++rate.count;
        }
        // The inner break leaves only the page, so the flag carries the failure out to the fetch
        // loop.
        if (!ok)
            break;
    }
    rate.seconds = secondsSince(start);
    return rate;
}

Rate databaseDeliverLimit(const store::ConnectionSpec &spec, int n, int reportPercent)
{
    Rate rate;
    auto db = store::Connection::open(spec, &rate.error, nullptr,
                                      store::Connection::OpenMode::MustExist);
    if (!db)
        return rate;

    // Records shaped as the simulator's burst: MO text "burst i" and
    // DELIVRD reports, spread the same way.
    store::DeliverJob mo;
    mo.Message.Dest_Id = "1065800";
    mo.Message.Service_Id = "MO";
    mo.Message.Msg_Fmt = 15;
    mo.Message.Src_terminal_Id = "13800138000";
    store::ReportJob report;
    report.Report.Dest_Id = "1065800";
    report.Report.Service_Id = "MO";
    report.Report.Src_terminal_Id = "13800138000";
    report.Report.Msg_Length = 60;
    report.Report.Stat = "DELIVRD";
    report.Report.Submit_time = "2401011200";
    report.Report.Done_time = "2401011201";
    report.Report.Dest_terminal_Id = "13800138000";

    // The fields that stay the same are filled in before the clock starts; the loop sets only what
    // differs from record to record.
    const qint64 start = nowNs();
    for (qint64 i = 0; i < n; ++i) {
        // A record is a report when the whole-number share steps up, which spreads the reports
        // evenly. With 30 percent, i = 3 goes from 90/100 = 0 to 120/100 = 1 and is a report, as
        // are 6 and 9: three in ten. 0 gives none and 100 makes every record one.
        const bool isReport = (i + 1) * reportPercent / 100 != i * reportPercent / 100;
        const qint64 msgId = 0x0765432100000000LL + i;
        bool ok;
        if (isReport) {
            report.Report.Msg_Id = msgId;
            report.Report.MT_Msg_Id = msgId + 1;
            report.Report.SMSC_sequence = quint32(i);
            ok = report.run(*db, &rate.error);
        } else {
            mo.Message.Msg_Id = msgId;
            mo.Message.Msg_Content = QStringLiteral("burst %1").arg(i + 1);
            // The text is plain ASCII, so its character count is also its byte count: "burst 12"
            // has 8.
            mo.Message.Msg_Length = quint8(mo.Message.Msg_Content.size());
            ok = mo.run(*db, &rate.error);
        }
        if (!ok)
            break;
        ++rate.count;
    }
    rate.seconds = secondsSince(start);
    return rate;
}

// The rate counts commits, not records: 100 commits of 50 records each give a count of 100.
Rate journalCommitLimit(const QString &path, int commits, int perCommit)
{
    Rate rate;
    // A journal left by an earlier run would add its old records to the file being measured.
    QFile::remove(path);
    auto journal = store::Journal::open(path, store::Journal::Role::Writer, &rate.error);
    if (!journal)
        return rate;
    store::DeliverJob mo;
    mo.Message.Dest_Id = "1065800";
    mo.Message.Src_terminal_Id = "13800138000";
    mo.Message.Msg_Content = QStringLiteral("burst 1");
    // Serialized once, ahead of the clock, so the time covers only begin, append and commit.
    const QByteArray payload = store::toBytes(mo);

    const qint64 start = nowNs();
    for (int c = 0; c < commits; ++c) {
        qint64 id = 0;
        if (!journal->begin(&rate.error))
            break;
        bool ok = true;
        for (int i = 0; i < perCommit && ok; ++i)
            ok = journal->append(int(store::JobKind::Deliver), payload, &id, &rate.error);
        // A failed append leaves its transaction uncommitted and uncounted.
        if (!ok || !journal->commit(&rate.error))
            break;
        ++rate.count;
    }
    rate.seconds = secondsSince(start);
    return rate;
}

} // namespace bench

namespace bench {
namespace {

// Writes the error only on failure, so a later statement that succeeds does not wipe out an
// earlier message.
bool run(QSqlQuery &q, const QString &sql, QString *error)
{
    if (q.exec(sql))
        return true;
    *error = q.lastError().text();
    return false;
}

} // namespace

Rate batchInsertLimit(const store::ConnectionSpec &spec, int n, int perTransaction)
{
    Rate rate;
    auto db = store::Connection::open(spec, &rate.error, nullptr, store::Connection::OpenMode::MustExist);
    if (!db)
        return rate;
    // Looking the connection up by name gives the query the same one that db holds, so its
    // statements fall inside the transactions db begins. Being declared after db, the query is
    // also released before it.
    QSqlQuery q(QSqlDatabase::database(db->name()));
    // Clears away a table left by a run that stopped midway.
    if (!run(q, QStringLiteral("DROP TABLE IF EXISTS Bench_Insert"), &rate.error)
        || !run(q, QStringLiteral("CREATE TABLE Bench_Insert (ID bigint, Dest_terminal_Id varchar(21), "
                                  "Msg_Id bigint, Msg_Content text)"),
                &rate.error))
        return rate;
    // Goes into the SQL text as it stands, so it must not contain a single quote.
    const QString text = QStringLiteral("您的验证码是246810，五分钟内有效，请勿泄露给他人。【基准测试】");
    const qint64 start = nowNs();
    while (rate.count < n) {
        // The last batch takes only what is left: 1000 rows at 300 a transaction go as 300, 300,
        // 300 and 100.
        const int rows = qMin(perTransaction, int(n - rate.count));
        QString sql = QStringLiteral("INSERT INTO Bench_Insert VALUES ");
        for (int i = 0; i < rows; ++i) {
            const qint64 id = rate.count + i + 1;
            // The id is padded to eight digits to make an eleven-digit number: id 42 gives
            // 13800000042.
            sql += QStringLiteral("%1(%2, '138%3', %4, '%5')")
                       .arg(i ? QStringLiteral(",") : QString())
                       .arg(id)
                       .arg(id, 8, 10, QLatin1Char('0'))
                       .arg(0x0123456700000000LL + id)
                       .arg(text);
        }
        // All rows of a batch go in one statement and one transaction, and they count only after
        // the commit.
        if (!db->beginTransaction(&rate.error) || !run(q, sql, &rate.error)
            || !db->commitTransaction(&rate.error))
            break;
        rate.count += rows;
    }
    // Taken before the table is dropped, so that the clean-up is not timed.
    rate.seconds = secondsSince(start);
    run(q, QStringLiteral("DROP TABLE IF EXISTS Bench_Insert"), &rate.error);
    return rate;
}

// No transaction is begun here, so each INSERT is committed by itself, unlike the batches above.
Rate syncedCommitLimit(const store::ConnectionSpec &spec, int commits)
{
    Rate rate;
    auto db = store::Connection::open(spec, &rate.error, nullptr, store::Connection::OpenMode::MustExist);
    if (!db)
        return rate;
    QSqlQuery q(QSqlDatabase::database(db->name()));
    if (!run(q, QStringLiteral("DROP TABLE IF EXISTS Bench_Commit"), &rate.error)
        || !run(q, QStringLiteral("CREATE TABLE Bench_Commit (N bigint)"), &rate.error))
        return rate;
    const qint64 start = nowNs();
    // The count is also the loop variable; the break skips its increment, so a failed insert is
    // not counted.
    for (; rate.count < commits; ++rate.count)
        if (!run(q, QStringLiteral("INSERT INTO Bench_Commit VALUES (%1)").arg(rate.count), &rate.error))
            break;
    rate.seconds = secondsSince(start);
    run(q, QStringLiteral("DROP TABLE IF EXISTS Bench_Commit"), &rate.error);
    return rate;
}

} // namespace bench
