// Retention through CMPP2_PURGE, on SQLite and PostgreSQL: exactly the
// finished rows older than KeepDays leave, in slices; with an archive, what
// leaves is first in the archive files, column for column, and a crash
// between archive and delete leaves a row in both, never in neither.
#include <QDir>
#include <QFile>
#include <QSet>
#include <QSqlQuery>
#include <QSqlRecord>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "StoreFixture.h"
#include "store/Archive.h"
#include "store/Database.h"
#include "store/Purge.h"

using storetest::Db;
using storetest::Store;

namespace {

// The tables a purge touches, with their keys.
const QList<QPair<QString, QString>> kTables = {
    {"CMPP2_Report", "ID"}, {"CMPP2_Deliver", "ID"}, {"CMPP2_Submit_Error", "ErrorID"},
    {"CMPP2_Submit", "ID"}, {"CMPP2_SendQueue", "ID"}, {"CMPP2_Webhook_Event", "Event_Id"}};

// Rows in every state and age. Ages are days before the procedures' clock;
// KeepDays is 5 in the tests, so 10 is old and 1 is young.
struct Row {
    const char *what;
    const char *table;
    qint64 key;
    bool purged; // with KeepDays 5
};
const Row kRows[] = {
    {"finished, accepted, reported, all old", "CMPP2_SendQueue", 1, true},
    {"", "CMPP2_Submit", 1, true},
    {"its report", "CMPP2_Report", 1, true},
    {"finished and old, but its report came yesterday", "CMPP2_SendQueue", 2, false},
    {"", "CMPP2_Submit", 2, false},
    {"the young report", "CMPP2_Report", 2, false},
    {"queued for 10 days", "CMPP2_SendQueue", 3, false},
    {"sent 10 days ago, no answer yet", "CMPP2_SendQueue", 4, false},
    {"", "CMPP2_Submit", 4, false},
    {"finished, rejected, old", "CMPP2_SendQueue", 5, true},
    {"", "CMPP2_Submit", 5, true},
    {"its error copy", "CMPP2_Submit_Error", 1, true},
    {"rejected but still in the sent state (not expired yet)", "CMPP2_SendQueue", 6, false},
    {"", "CMPP2_Submit", 6, false},
    {"its error copy stops the resend: kept", "CMPP2_Submit_Error", 2, false},
    {"finished yesterday", "CMPP2_SendQueue", 7, false},
    {"", "CMPP2_Submit", 7, false},
    {"finished and old, no CMPP2_Submit row", "CMPP2_SendQueue", 8, true},
    {"old report that never found its submission", "CMPP2_Report", 3, false},
    {"old MO", "CMPP2_Deliver", 1, true},
    {"young MO", "CMPP2_Deliver", 2, false},
    {"old error copy of no submission", "CMPP2_Submit_Error", 3, true},
    {"webhook event accepted by the receiver, old", "CMPP2_Webhook_Event", 1, true},
    {"webhook event accepted yesterday", "CMPP2_Webhook_Event", 2, false},
    {"webhook event still pending, old", "CMPP2_Webhook_Event", 3, false},
    {"webhook event given up, old: kept for the operator", "CMPP2_Webhook_Event", 4, false},
};

class Purge : public ::testing::TestWithParam<Db> {
protected:
    void SetUp() override
    {
        if (GetParam() == Db::Postgres)
            SKIP_WITHOUT_POSTGRES();
        s = std::make_unique<Store>(GetParam());
        QString error;
        ASSERT_TRUE(s->setUp(&error)) << error.toStdString();
        fill();
    }

    // A time `days` before now, as SQL of the backend.
    QString ago(int days) const
    {
        return GetParam() == Db::Sqlite
                       ? QStringLiteral("datetime('now', 'localtime', '-%1 days')").arg(days)
                       : QStringLiteral("(localtimestamp(0) - interval '%1 days')").arg(days);
    }
    void sql(const QString &text) { ASSERT_TRUE(s->exec(text)) << text.toStdString(); }

    void queue(qint64 id, int status, int days)
    {
        sql(QStringLiteral("INSERT INTO CMPP2_SendQueue (ID, Dest_terminal_Id, Msg_Content, MT_Status, "
                           "MT_SequenceID, MT_Date, MT_QueueDate) VALUES (%1, '1380013800%1', '内容%1', %2, %3, %4, %5)")
                .arg(id)
                .arg(status)
                .arg(status == 0 ? QStringLiteral("NULL") : QString::number(id))
                .arg(status == 0 ? QStringLiteral("NULL") : ago(days))
                .arg(ago(days)));
    }
    void submit(qint64 id, int days, const QString &msgId)
    {
        sql(QStringLiteral("INSERT INTO CMPP2_Submit (ID, MT_SequenceID, MT_SendCount, MT_Date, Msg_Id, "
                           "Dest_terminal_Id, Msg_Content, Stat, Stat_Date) VALUES (%1, %1, 1, %2, %3, "
                           "'1380013800%1', '内容%1', %4, %5)")
                .arg(id)
                .arg(ago(days), msgId, msgId == "NULL" ? "NULL" : "'DELIVRD'", msgId == "NULL" ? "NULL" : ago(days)));
    }
    void error(qint64 errorId, qint64 sequence, int days)
    {
        sql(QStringLiteral("INSERT INTO CMPP2_Submit_Error (ErrorID, MT_SequenceID, MT_Date, Dest_terminal_Id, "
                           "Msg_Content, ErrorCode, ErrorInfo) VALUES (%1, %2, %3, '1380013800%2', '', 13, "
                           "'拒绝, \"quoted\"')")
                .arg(errorId)
                .arg(sequence)
                .arg(ago(days)));
    }
    void report(qint64 id, qint64 mtMsgId, int days)
    {
        sql(QStringLiteral("INSERT INTO CMPP2_Report (ID, Msg_Id, MT_Msg_Id, Stat, Dest_terminal_Id, Recv_Date) "
                           "VALUES (%1, %1, %2, 'DELIVRD', NULL, %3)")
                .arg(id)
                .arg(mtMsgId)
                .arg(ago(days)));
    }
    void deliver(qint64 id, int days)
    {
        sql(QStringLiteral("INSERT INTO CMPP2_Deliver (ID, Msg_Id, Src_terminal_Id, Msg_Content, Recv_Date) "
                           "VALUES (%1, %1, '13900139000', 'TD\nline', %2)")
                .arg(id)
                .arg(ago(days)));
    }

    // Created: ms since the epoch, `days` before the procedures' clock.
    void event(qint64 id, int state, int days)
    {
        const QString created = GetParam() == Db::Sqlite
                ? QStringLiteral("CAST(strftime('%s', %1, 'utc') AS INTEGER) * 1000").arg(ago(days))
                : QStringLiteral("(EXTRACT(EPOCH FROM %1::timestamptz) * 1000)::bigint").arg(ago(days));
        sql(QStringLiteral("INSERT INTO CMPP2_Webhook_Event (Event_Id, Type, Source_Id, Payload, State, Tries, "
                           "Next_Try, Created) VALUES (%1, 'mo', %1, '{\"type\":\"mo\"}', %2, 1, 0, %3)")
                .arg(id)
                .arg(state)
                .arg(created));
    }

    // The rows of kRows, in that order.
    void fill()
    {
        queue(1, 2, 10), submit(1, 10, "101"), report(1, 101, 10);
        queue(2, 2, 10), submit(2, 10, "102"), report(2, 102, 1);
        queue(3, 0, 10);
        queue(4, 1, 10), submit(4, 10, "NULL");
        queue(5, 2, 10), submit(5, 10, "NULL"), error(1, 5, 10);
        queue(6, 1, 10), submit(6, 10, "NULL"), error(2, 6, 10);
        queue(7, 2, 1), submit(7, 1, "107");
        queue(8, 2, 10);
        report(3, 999, 10);
        deliver(1, 10), deliver(2, 1);
        error(3, 77, 10);
        event(1, 1, 10), event(2, 1, 1), event(3, 0, 10), event(4, 2, 10);
        // The two copies must share the send time their submission has.
        sql("UPDATE CMPP2_Submit_Error SET MT_Date = (SELECT MT_Date FROM CMPP2_Submit WHERE ID = "
            "CMPP2_Submit_Error.MT_SequenceID) WHERE MT_SequenceID IN (5, 6)");
        if (GetParam() == Db::Postgres)
            for (const char *seq : {"cmpp2_sendqueue_id_seq", "cmpp2_report_id_seq", "cmpp2_deliver_id_seq",
                                    "cmpp2_submit_error_errorid_seq"})
                sql(QStringLiteral("SELECT setval('%1', 100)").arg(QLatin1String(seq)));
    }

    QSet<QString> keys()
    {
        QSet<QString> out;
        for (const auto &[table, key] : kTables)
            for (const QVariantList &row : s->rows(QStringLiteral("SELECT %1 FROM %2").arg(key, table)))
                out.insert(table + '/' + row.at(0).toString());
        return out;
    }
    static QSet<QString> expectedKeys(bool afterPurge)
    {
        QSet<QString> out;
        for (const Row &r : kRows)
            if (!afterPurge || !r.purged)
                out.insert(QLatin1String(r.table) + '/' + QString::number(r.key));
        return out;
    }
    // Every row of a table as text, by key: what the archive must hold.
    QMap<QString, QStringList> snapshot(const QString &table, const QString &key, QStringList *columns)
    {
        QSqlQuery q(QSqlDatabase::database(s->conn().name()));
        EXPECT_TRUE(q.exec(QStringLiteral("SELECT * FROM %1 ORDER BY %2").arg(table, key)));
        columns->clear();
        for (int i = 0; i < q.record().count(); ++i)
            columns->append(q.record().fieldName(i));
        QMap<QString, QStringList> out;
        while (q.next()) {
            QStringList values;
            for (int i = 0; i < q.record().count(); ++i)
                values << (q.value(i).isNull() ? QStringLiteral("<NULL>")
                           : q.value(i).typeId() == QMetaType::QDateTime
                                   ? q.value(i).toDateTime().toString("yyyy-MM-dd HH:mm:ss")
                                   : q.value(i).toString());
            out.insert(values.first(), values);
        }
        return out;
    }

    store::PurgeOutcome purge(int slice, const QString &archiveDir = {}, std::function<bool()> hook = {})
    {
        store::PurgeSettings settings;
        settings.keepDays = 5;
        settings.sliceRows = slice;
        settings.archiveDir = archiveDir;
        settings.afterArchive = std::move(hook);
        return store::purgeFinishedRows(s->conn(), settings, QDate(2026, 12, 15));
    }

    std::unique_ptr<Store> s;
};

// A minimal CSV reader for the archive: quoted fields with doubled quotes,
// an unquoted empty field is NULL.
QList<QStringList> readCsv(const QString &path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    const QString text = QString::fromUtf8(f.readAll());
    QList<QStringList> lines;
    QStringList fields;
    QString field;
    bool quoted = false, wasQuoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (quoted) {
            if (c == u'"' && i + 1 < text.size() && text.at(i + 1) == u'"')
                field += u'"', ++i;
            else if (c == u'"')
                quoted = false;
            else
                field += c;
        } else if (c == u'"') {
            quoted = wasQuoted = true;
        } else if (c == u',' || c == u'\n') {
            fields << (field.isEmpty() && !wasQuoted ? QStringLiteral("<NULL>") : field);
            field.clear();
            wasQuoted = false;
            if (c == u'\n')
                lines << fields, fields.clear();
        } else {
            field += c;
        }
    }
    return lines;
}

TEST_P(Purge, ExactlyTheFinishedOldRowsGoWhateverTheSlice)
{
    ASSERT_EQ(keys(), expectedKeys(false));
    for (int slice : {10000, 2}) {
        SCOPED_TRACE(slice);
        const store::PurgeOutcome out = purge(slice);
        ASSERT_EQ(out.state, store::PurgeOutcome::State::Done) << out.error.toStdString();
        EXPECT_EQ(keys(), expectedKeys(true));
        if (slice == 10000) {
            EXPECT_EQ(out.totalPurged(), 10);
            EXPECT_EQ(out.purged.value("CMPP2_SendQueue"), 3);
            EXPECT_EQ(out.purged.value("CMPP2_Submit"), 2);
            EXPECT_EQ(out.purged.value("CMPP2_Submit_Error"), 2);
            EXPECT_EQ(out.purged.value("CMPP2_Report"), 1);
            EXPECT_EQ(out.purged.value("CMPP2_Deliver"), 1);
            EXPECT_EQ(out.purged.value("CMPP2_Webhook_Event"), 1);
            // The oldest finished row kept: queue row 2 and its submission, 10 days.
            ASSERT_TRUE(out.oldestSeconds.has_value());
            EXPECT_NEAR(double(*out.oldestSeconds), 10 * 86400.0, 5.0);
        } else {
            EXPECT_EQ(out.totalPurged(), 0); // the first pass took them all
        }
    }
}

TEST_P(Purge, SmallSlicesTakeEveryRowInSeveralCalls)
{
    const store::PurgeOutcome out = purge(2);
    ASSERT_EQ(out.state, store::PurgeOutcome::State::Done) << out.error.toStdString();
    EXPECT_EQ(keys(), expectedKeys(true));
    EXPECT_EQ(out.totalPurged(), 10);
    EXPECT_GE(out.slices, 5);
}

TEST_P(Purge, KeepDaysZeroDeletesNothing)
{
    store::PurgeSettings settings; // keepDays 0
    EXPECT_EQ(store::purgeFinishedRows(s->conn(), settings, QDate::currentDate()).state,
              store::PurgeOutcome::State::Off);
    // The procedure itself keeps everything too when asked with 0.
    QString why;
    ASSERT_TRUE(s->conn().callProcedure("CMPP2_PURGE", {{"@Before", 0}, {"@Limit", 10000}}, nullptr, &why))
        << why.toStdString();
    EXPECT_EQ(keys(), expectedKeys(false));
}

TEST_P(Purge, ArchivedRowsAreTheDeletedRowsColumnForColumn)
{
    QMap<QString, QMap<QString, QStringList>> before;
    QMap<QString, QStringList> columns;
    for (const auto &[table, key] : kTables)
        before[table] = snapshot(table, key, &columns[table]);

    storetest::ProgramDir archiveHome;
    const QString dir = archiveHome.file("archive/sub"); // made by the purge
    const store::PurgeOutcome out = purge(3, dir);
    ASSERT_EQ(out.state, store::PurgeOutcome::State::Done) << out.error.toStdString();
    EXPECT_EQ(keys(), expectedKeys(true));
    EXPECT_EQ(out.archived, out.purged);

    for (const auto &[table, key] : kTables) {
        SCOPED_TRACE(table.toStdString());
        QStringList ignored;
        const QMap<QString, QStringList> after = snapshot(table, key, &ignored);
        const QString path = QDir(dir).filePath(table + "-20261215.csv");
        QMap<QString, QStringList> archived;
        if (QFile::exists(path)) {
            struct stat st {};
            ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            const QList<QStringList> lines = readCsv(path);
            ASSERT_FALSE(lines.isEmpty());
            EXPECT_EQ(lines.first(), columns[table]); // the header
            for (const QStringList &line : lines.mid(1)) {
                EXPECT_FALSE(archived.contains(line.first())) << "archived twice: " << line.first().toStdString();
                archived.insert(line.first(), line);
            }
        }
        QMap<QString, QStringList> deleted;
        for (auto it = before[table].cbegin(); it != before[table].cend(); ++it)
            if (!after.contains(it.key()))
                deleted.insert(it.key(), it.value());
        EXPECT_EQ(archived, deleted);
    }
}

TEST_P(Purge, ACrashBetweenArchiveAndDeleteLeavesRowsInBothNeverInNeither)
{
    storetest::ProgramDir archiveHome;
    const QString dir = archiveHome.path();
    // The first slice is archived and synced; the process dies before the delete.
    const store::PurgeOutcome crashed = purge(3, dir, [] { return false; });
    ASSERT_EQ(crashed.state, store::PurgeOutcome::State::Stopped) << crashed.error.toStdString();
    EXPECT_GT(crashed.totalArchived(), 0);
    EXPECT_EQ(crashed.totalPurged(), 0);
    EXPECT_EQ(keys(), expectedKeys(false)); // all still in the store

    auto archivedKeys = [&] {
        QMultiMap<QString, QString> out;
        for (const auto &[table, key] : kTables) {
            const QString path = QDir(dir).filePath(table + "-20261215.csv");
            if (QFile::exists(path))
                for (const QStringList &line : readCsv(path).mid(1))
                    out.insert(table + '/' + line.first(), line.first());
        }
        return out;
    };
    EXPECT_EQ(qsizetype(archivedKeys().size()), crashed.totalArchived());

    // Started again, on a new connection as after a restart: the slice is
    // picked afresh, archived (again) and deleted.
    QString error;
    auto again = store::Connection::open(s->spec(), &error);
    ASSERT_TRUE(again) << error.toStdString();
    store::PurgeSettings settings;
    settings.keepDays = 5;
    settings.sliceRows = 3;
    settings.archiveDir = dir;
    const store::PurgeOutcome out = store::purgeFinishedRows(*again, settings, QDate(2026, 12, 15));
    ASSERT_EQ(out.state, store::PurgeOutcome::State::Done) << out.error.toStdString();
    EXPECT_EQ(keys(), expectedKeys(true));
    const QMultiMap<QString, QString> archived = archivedKeys();
    for (const Row &r : kRows) {
        if (r.purged) {
            EXPECT_TRUE(archived.contains(QLatin1String(r.table) + '/' + QString::number(r.key)))
                << r.table << ' ' << r.key << " is in neither place";
        }
    }
}

// One call of the procedure as the program makes it; the rows it deleted.
qint64 purgeCall(store::Connection &db, int limit, int mode)
{
    store::ResultSet rows;
    QString why;
    EXPECT_TRUE(db.callProcedure("CMPP2_PURGE", {{"@Before", 5}, {"@Limit", limit}, {"@Archive", mode}}, &rows, &why))
        << why.toStdString();
    qint64 purged = 0;
    for (const QVariantList &row : rows.rows)
        purged += row.value(rows.indexOf("Purged")).toLongLong();
    return purged;
}

// Within a run each table's picks go on from where the last slice stopped,
// and a table that gave fewer rows than it had room for is not read again.
// A report that turns old after its table was done for the run (the cut
// moves with the clock) keeps its submission: both go in the next run, and
// the report is never left behind as one that found no submission.
TEST_P(Purge, AReportThatTurnsOldAfterItsTableWasDoneKeepsItsSubmissionUntilTheNextRun)
{
    purgeCall(s->conn(), 2, 3);
    EXPECT_EQ(purgeCall(s->conn(), 2, 0), 2); // report 1 and MO 1: no more reports in this run
    sql(QStringLiteral("UPDATE CMPP2_Report SET Recv_Date = %1 WHERE ID = 2").arg(ago(10)));
    int calls = 0;
    while (purgeCall(s->conn(), 2, 0) == 2)
        ASSERT_LT(++calls, 20);
    QSet<QString> expected = expectedKeys(true);
    expected += {"CMPP2_Report/2", "CMPP2_Submit/2", "CMPP2_SendQueue/2"};
    EXPECT_EQ(keys(), expected);

    const store::PurgeOutcome next = purge(2);
    ASSERT_EQ(next.state, store::PurgeOutcome::State::Done) << next.error.toStdString();
    expected -= {"CMPP2_Report/2", "CMPP2_Submit/2", "CMPP2_SendQueue/2"};
    EXPECT_EQ(keys(), expected);
}

// A run stopped half-way (Shut, a crash) leaves its marks; the next run,
// with an archive or without, starts from the first rows all the same.
TEST_P(Purge, ARunStoppedHalfWayDoesNotMakeTheNextOneStartWhereItStopped)
{
    for (const bool archived : {false, true}) {
        SCOPED_TRACE(archived ? "archive" : "no archive");
        for (const auto &[table, key] : kTables)
            sql(QStringLiteral("DELETE FROM %1").arg(table));
        fill();
        EXPECT_EQ(purgeCall(s->conn(), 2, 0), 2); // the reports are done for this run, which stops here
        sql(QStringLiteral("UPDATE CMPP2_Report SET Recv_Date = %1 WHERE ID = 2").arg(ago(10)));
        storetest::ProgramDir archiveHome;
        const store::PurgeOutcome out = purge(2, archived ? archiveHome.path() : QString());
        ASSERT_EQ(out.state, store::PurgeOutcome::State::Done) << out.error.toStdString();
        QSet<QString> expected = expectedKeys(true);
        expected -= {"CMPP2_Report/2", "CMPP2_Submit/2", "CMPP2_SendQueue/2"};
        EXPECT_EQ(keys(), expected);
    }
}

// The age of the oldest finished row kept comes with the run's last call:
// the one that deletes a short slice, or a pick that finds nothing (as every
// hourly run with an archive but nothing due ends).
TEST_P(Purge, TheOldestRowKeptIsToldByEveryRunWithOrWithoutAnArchive)
{
    storetest::ProgramDir archiveHome;
    for (const bool archived : {true, false})
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(testing::Message() << (archived ? "archive" : "no archive") << ", run " << run);
            const store::PurgeOutcome out = purge(archived ? 2 : 10000, archived ? archiveHome.path() : QString());
            ASSERT_EQ(out.state, store::PurgeOutcome::State::Done) << out.error.toStdString();
            ASSERT_TRUE(out.oldestSeconds.has_value());
            EXPECT_NEAR(double(*out.oldestSeconds), 10 * 86400.0, 5.0); // queue row 2 and its submission
        }
}

INSTANTIATE_TEST_SUITE_P(Backends, Purge, ::testing::Values(Db::Sqlite, Db::Postgres), storetest::dbName);

TEST(PurgeSqlite, AStoreWithoutTheProcedurePurgesNothing)
{
    Store s(Db::Sqlite);
    QString error;
    ASSERT_TRUE(s.setUp(&error)) << error.toStdString();
    ASSERT_TRUE(s.exec("INSERT INTO CMPP2_Deliver (Msg_Id, Recv_Date) VALUES (1, '2001-01-01 00:00:00')"));
    ASSERT_TRUE(s.exec("DELETE FROM CMPP2_Procedures WHERE name = 'CMPP2_PURGE'"));
    store::PurgeSettings settings;
    settings.keepDays = 1;
    // An SP's own store: the program opens it without touching its procedures.
    ASSERT_TRUE(s.exec("DROP TABLE CMPP2_SendQueue"));
    EXPECT_EQ(store::purgeFinishedRows(s.conn(), settings, QDate::currentDate()).state,
              store::PurgeOutcome::State::NoProcedure);
    EXPECT_EQ(s.count("CMPP2_Deliver"), 1);
}

TEST(PurgeSqlite, AnOlderStoreGetsTheProcedureAndItsTableWhenOpened)
{
    Store s(Db::Sqlite);
    QString error;
    ASSERT_TRUE(s.setUp(&error)) << error.toStdString();
    ASSERT_TRUE(s.exec("DELETE FROM CMPP2_Procedures WHERE name = 'CMPP2_PURGE'"));
    ASSERT_TRUE(s.exec("DROP TABLE CMPP2_PurgeSlice"));
    ASSERT_TRUE(s.exec("INSERT INTO CMPP2_Deliver (Msg_Id, Recv_Date) VALUES (1, '2001-01-01 00:00:00')"));
    auto reopened = store::Connection::open(s.spec(), &error);
    ASSERT_TRUE(reopened) << error.toStdString();
    store::PurgeSettings settings;
    settings.keepDays = 1;
    const store::PurgeOutcome out = store::purgeFinishedRows(*reopened, settings, QDate::currentDate());
    ASSERT_EQ(out.state, store::PurgeOutcome::State::Done) << out.error.toStdString();
    EXPECT_EQ(out.purged.value("CMPP2_Deliver"), 1);
    EXPECT_EQ(s.count("CMPP2_Deliver"), 0);
}

TEST(ArchiveFormat, OneLinePerRowTextQuotedNullEmpty)
{
    struct Case {
        const char *what;
        QVariantList values;
        QByteArray line;
    };
    const Case cases[] = {
        {"numbers bare, text quoted", {qint64(42), QStringLiteral("TD")}, "42,\"TD\"\n"},
        {"NULL is an empty field, empty text two quotes", {QVariant(), QString("")}, ",\"\"\n"},
        {"quotes doubled, comma and line feed kept inside quotes",
         {QStringLiteral("a\"b,c\nd")}, "\"a\"\"b,c\nd\"\n"},
        {"Chinese in UTF-8", {QStringLiteral("退订")}, "\"\xE9\x80\x80\xE8\xAE\xA2\"\n"},
        {"a time as the store writes it", {QDateTime(QDate(2026, 1, 5), QTime(8, 9, 7))},
         "\"2026-01-05 08:09:07\"\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(store::ArchiveWriter::csvLine(c.values), c.line) << c.what;
    EXPECT_EQ(store::ArchiveWriter::headerLine({"ID", "Msg_Id"}), "ID,Msg_Id\n");
}

} // namespace

// A store made while the purge kept its slices another way: its procedure is
// one the program stored, so opening the store brings the current one, and
// the purge archives and deletes on it.
TEST(PurgeSqlite, AStoreWithTheEarlierProcedureGetsTheCurrentOneWhenOpened)
{
    Store s(Db::Sqlite);
    QString error;
    ASSERT_TRUE(s.setUp(&error)) << error.toStdString();
    QFile earlier(QStringLiteral(CMPP2_SOURCE_DIR "/tests/store/data/purge-before-slices/CMPP2_PURGE.sql"));
    ASSERT_TRUE(earlier.open(QIODevice::ReadOnly));
    ASSERT_TRUE(s.exec("UPDATE CMPP2_Procedures SET body = ? WHERE name = 'CMPP2_PURGE'",
                       {QString::fromUtf8(earlier.readAll())}));
    ASSERT_TRUE(s.exec("INSERT INTO CMPP2_Deliver (Msg_Id, Recv_Date) VALUES (1, '2001-01-01 00:00:00')"));
    auto reopened = store::Connection::open(s.spec(), &error);
    ASSERT_TRUE(reopened) << error.toStdString();
    EXPECT_EQ(reopened->notices(), QStringList());
    EXPECT_EQ(s.scalar("SELECT body FROM CMPP2_Procedures WHERE name = 'CMPP2_PURGE'").toString(),
              store::bundledSql("sqlite/CMPP2_PURGE.sql"));

    storetest::ProgramDir archiveHome;
    store::PurgeSettings settings;
    settings.keepDays = 1;
    settings.archiveDir = archiveHome.path();
    const store::PurgeOutcome out = store::purgeFinishedRows(*reopened, settings, QDate(2026, 12, 15));
    ASSERT_EQ(out.state, store::PurgeOutcome::State::Done) << out.error.toStdString();
    EXPECT_EQ(out.purged.value("CMPP2_Deliver"), 1);
    EXPECT_EQ(out.archived.value("CMPP2_Deliver"), 1);
    EXPECT_EQ(s.count("CMPP2_Deliver"), 0);
    EXPECT_EQ(s.count("CMPP2_PurgeSlice"), 0); // the slice left with its rows
}

// The archive's bytes for awkward values, as written from the store: quotes
// doubled, commas and line feeds inside quotes, an empty text told from a
// NULL, Chinese as UTF-8, numbers bare. Fixed bytes, not our own encoder.
TEST_P(Purge, ArchiveLineBytesForAwkwardValues)
{
    storetest::ProgramDir archiveHome;
    ASSERT_TRUE(s->exec("DELETE FROM CMPP2_Deliver"));
    ASSERT_TRUE(s->exec(QStringLiteral(
            "INSERT INTO CMPP2_Deliver (ID, Msg_Id, Dest_Id, Service_Id, TP_pid, TP_udhi, Msg_Fmt, Src_terminal_Id, "
            "Registered_Delivery, Msg_Length, Msg_Content, Recv_Date) VALUES (41, 9007199254740993, NULL, '', 0, "
            "NULL, 15, '13800138000', 0, 7, ?, '2001-01-01 00:00:00')"),
                        {QStringLiteral("say \"hi\", then\nbye 退订;DROP")}));
    store::PurgeSettings settings;
    settings.keepDays = 5;
    settings.archiveDir = archiveHome.path();
    const store::PurgeOutcome out = store::purgeFinishedRows(s->conn(), settings, QDate(2026, 12, 15));
    ASSERT_EQ(out.state, store::PurgeOutcome::State::Done) << out.error.toStdString();
    QFile f(QDir(archiveHome.path()).filePath("CMPP2_Deliver-20261215.csv"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    const qsizetype header = bytes.indexOf('\n');
    ASSERT_GT(header, 0);
    EXPECT_EQ(bytes.left(header).toLower(),
              QByteArray("id,msg_id,dest_id,service_id,tp_pid,tp_udhi,msg_fmt,src_terminal_id,registered_delivery,"
                         "msg_length,msg_content,recv_date,src_terminal_type,linkid"));
    EXPECT_EQ(bytes.mid(header + 1),
              QByteArray("41,9007199254740993,,\"\",0,,15,\"13800138000\",0,7,"
                         "\"say \"\"hi\"\", then\nbye \xe9\x80\x80\xe8\xae\xa2;DROP\",\"2001-01-01 00:00:00\",,\n"));
}
