// SUBMITs and the journal's own thread: the marks of the SUBMITs that go out
// together are committed there, and nothing goes out before that commit is
// back saved.
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <optional>

#include "mt/Outbox.h"
#include "store/Recorder.h"
#include "tests/core/MsgFixture.h"

using namespace msgtest;

// While another program holds the journal's write lock the marks cannot be
// saved: no SUBMIT goes out and the rows go back to the buffer. Once the lock
// is gone each row goes out once and gets its answer.
TEST(JournalThread, RowsWhoseMarksCannotBeSavedStayUnsentThenGoOutOnce)
{
    SimRig rig([](MsgIni &i) { i.delayTime = -1; });
    ASSERT_TRUE(rig.startAndLogIn());

    const QString locker = QStringLiteral("journal-locker");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), locker);
        db.setDatabaseName(rig.home.file(QStringLiteral("Spool.db")));
        ASSERT_TRUE(db.open());
    }
    std::optional<QSqlQuery> lock(QSqlDatabase::database(locker));
    ASSERT_TRUE(lock->exec(QStringLiteral("BEGIN IMMEDIATE"))) << lock->lastError().text().toStdString();

    QList<QueuedRow> rows;
    for (int i = 0; i < 5; ++i) {
        QueuedRow r;
        r.dest = QStringLiteral("1380000000%1").arg(i);
        r.content = QStringLiteral("msg %1").arg(i);
        rows.append(r);
    }
    rig.db->queue(rows);
    // The commit of their marks has failed at least once (the recorder says why).
    ASSERT_TRUE(waitUntil([&] { return !rig.core->journalProblem().isEmpty(); })) << rig.log();
    EXPECT_TRUE(rig.sim.submits().isEmpty());
    EXPECT_EQ(rig.core->outbox().sentCount(), 0);

    lock->exec(QStringLiteral("ROLLBACK"));
    lock.reset();
    QSqlDatabase::database(locker).close();
    QSqlDatabase::removeDatabase(locker);

    ASSERT_TRUE(waitUntil([&] {
        return rig.db->count(QStringLiteral("CMPP2_Submit"), QStringLiteral("Msg_Id IS NOT NULL")) == 5;
    })) << rig.log();
    const QList<ismg::SubmitRecord> sent = rig.sim.submits();
    EXPECT_EQ(sent.size(), 5);
    EXPECT_EQ(rig.core->outbox().sentCount(), 5);
    EXPECT_TRUE(rig.core->journalProblem().isEmpty());
}
