// The DELIVERs of one read event are saved together before any of them is
// answered: Result 0 when the journal took them, 9 when it could not (the
// gateway then keeps them and delivers them again).
#include <gtest/gtest.h>

#include <QDir>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include "store/Recorder.h"
#include "tests/core/CoreFixture.h"

using namespace coretest;

namespace {

// An MO message "你好" (GBK) from 13800138000 to 1065800, Msg_Id as given.
QByteArray moDeliver(quint32 seq, const QByteArray &msgId)
{
    const QByteArray body = msgId + QByteArray("1065800").leftJustified(21, '\0')
            + QByteArray("MO").leftJustified(10, '\0') + hex("00 00 0F")
            + QByteArray("13800138000").leftJustified(21, '\0') + hex("00 04") + hex("C4 E3 BA C3")
            + QByteArray(8, '\0');
    return packet(0x00000005, seq, body);
}

} // namespace

TEST(LinkReplies, DeliversOfOneReadAreAnsweredAfterSaving)
{
    struct Case {
        bool journalWritable;
        QStringList replies;
        QStringList lines;
    } cases[] = {
            {true,
             {"00 00 00 15 80 00 00 05 00 00 00 21 01 02 03 04 05 06 07 08 00",
              "00 00 00 15 80 00 00 05 00 00 00 22 11 12 13 14 15 16 17 18 00"},
             {QStringLiteral("收到{13800138000}短信{4}."), QStringLiteral("收到{13800138000}短信{4}.")}},
            {false,
             {"00 00 00 15 80 00 00 05 00 00 00 21 01 02 03 04 05 06 07 08 09",
              "00 00 00 15 80 00 00 05 00 00 00 22 11 12 13 14 15 16 17 18 09"},
             {QStringLiteral("收到{13800138000}短信{4}."), QStringLiteral("收到{13800138000}短信{4}."),
              QStringLiteral("短信记录无法保存,已回应网关稍后重发.")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.journalWritable);
        LinkRig rig;
        ASSERT_TRUE(rig.startAndLogIn());
        // Another program holding the journal's write lock: its writes fail
        // from then on (a journal that is damaged at Start stops the Start).
        const QString locker = QStringLiteral("journal-locker");
        std::optional<QSqlQuery> lock;
        if (!c.journalWritable) {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), locker);
            db.setDatabaseName(rig.home.file(QStringLiteral("Spool.db")));
            ASSERT_TRUE(db.open());
            lock.emplace(db);
            ASSERT_TRUE(lock->exec(QStringLiteral("BEGIN IMMEDIATE"))) << lock->lastError().text().toStdString();
        }
        const qsizetype sent = rig.peer.received.size();
        const qsizetype lines = messages(*rig.core).size();

        rig.peer.send(moDeliver(0x21, hex("01 02 03 04 05 06 07 08"))
                      + moDeliver(0x22, hex("11 12 13 14 15 16 17 18")));
        ASSERT_TRUE(QTest::qWaitFor([&] { return rig.peer.received.size() >= sent + 2; }, 5000));

        QStringList replies;
        for (const Received &r : rig.peer.received.mid(sent))
            replies.append(spacedHex(r.bytes));
        EXPECT_EQ(replies, c.replies);
        EXPECT_EQ(messages(*rig.core).mid(lines), c.lines);
        if (lock) {
            lock->exec(QStringLiteral("ROLLBACK"));
            lock.reset();
            QSqlDatabase::database(locker).close();
            QSqlDatabase::removeDatabase(locker);
        }
    }
}

// Records that could not reach the database by Shut stay in the journal (Shut
// says how many) and are recorded at the next Start (which says how many).
TEST(LinkReplies, RecordsLeftAtShutAreReplayedAtTheNextStart)
{
    LinkRig rig;
    ASSERT_TRUE(rig.startAndLogIn());
    const auto renameInbound = [&](const char *from, const char *to) {
        const QString name = QStringLiteral("test-side");
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(rig.home.file(QStringLiteral("CMPP2.db")));
            ASSERT_TRUE(db.open());
            QSqlQuery q(db);
            q.exec(QStringLiteral("PRAGMA busy_timeout = 5000"));
            ASSERT_TRUE(q.exec(QStringLiteral("ALTER TABLE %1 RENAME TO %2")
                                       .arg(QLatin1String(from), QLatin1String(to))))
                    << q.lastError().text().toStdString();
        }
        QSqlDatabase::removeDatabase(name);
    };
    renameInbound("CMPP2_Deliver", "CMPP2_Deliver_away"); // the database "fails"

    rig.peer.send(moDeliver(0x31, hex("21 22 23 24 25 26 27 28")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.peer.packetsOf(0x80000005).size() == 1; }, 5000));
    EXPECT_EQ(spacedHex(rig.peer.packetsOf(0x80000005)[0].bytes),
              "00 00 00 15 80 00 00 05 00 00 00 31 21 22 23 24 25 26 27 28 00"); // in the journal
    ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return messages(*rig.core).filter(QStringLiteral("短信记录写入数据库失败,将自动重试")).size() == 1;
            },
            10000));

    ASSERT_TRUE(shutAndWait(*rig.core));
    EXPECT_TRUE(messages(*rig.core).contains(QStringLiteral("尚有1条记录未写入数据库,下次启动时补写.")));

    renameInbound("CMPP2_Deliver_away", "CMPP2_Deliver");
    ASSERT_TRUE(rig.startAndLogIn());
    EXPECT_TRUE(messages(*rig.core).contains(QStringLiteral("上次未写入数据库的1条记录已重新提交.")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.core->recorder()->pending() == 0; }, 10000));

    const QString name = QStringLiteral("test-check");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(rig.home.file(QStringLiteral("CMPP2.db")));
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(QStringLiteral("SELECT COUNT(*) FROM CMPP2_Deliver")) && q.next());
        EXPECT_EQ(q.value(0).toInt(), 1);
    }
    QSqlDatabase::removeDatabase(name);
}

// The journal commits on a thread of its own: while its commit is held up,
// the DELIVER waits for its answer, and the event thread goes on (the link
// test read behind it is answered at once). Once the commit is back the
// DELIVER is answered with Result 0, and only once.
TEST(LinkReplies, DeliverIsAnsweredOnlyOnceItsCommitIsBack)
{
    LinkRig rig;
    ASSERT_TRUE(rig.startAndLogIn());
    std::atomic<bool> entered{false}, release{false};
    // Work of the journal thread that does not end until told: every commit
    // handed in after it waits.
    rig.core->recorder()->post([&](store::Journal *) {
        entered = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return entered.load(); }, 5000));
    rig.peer.received.clear();

    rig.peer.send(moDeliver(0x31, hex("21 22 23 24 25 26 27 28")) + packet(0x00000008, 0x32));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !rig.peer.packetsOf(0x80000008).isEmpty(); }, 5000));
    EXPECT_TRUE(rig.peer.packetsOf(0x80000005).isEmpty());

    release = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !rig.peer.packetsOf(0x80000005).isEmpty(); }, 5000));
    const QList<Received> answers = rig.peer.packetsOf(0x80000005);
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(spacedHex(answers[0].bytes), QStringLiteral("00 00 00 15 80 00 00 05 00 00 00 31 21 22 23 24 25 26 27 28 00"));
}
