// kill -9 while DELIVERs arrive and the database refuses every write: each
// DELIVER the gateway saw answered with Result 0 must reach the database,
// exactly once, after the program is started again with the database back.
#include <QProcess>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>
#include <gtest/gtest.h>

#include "mt/MsgId.h"
#include "tests/common/TempDir.h"
#include "tests/durability/ProgramHome.h"
#include "tools/ismg-sim/IsmgGateway.h"
#include "tools/ismg-sim/MoContent.h"

namespace {

using durability::Program;

// Runs the program headless on a given home directory. The destructor kills a process that is
// still up, so an ASSERT that returns from a test early leaves none running behind it.
struct Client {
    QProcess process;
    void start(const QString &home)
    {
        // stderr is merged into stdout, so the readAll() in the failure messages shows both.
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(Program, {QStringLiteral("--headless"), QStringLiteral("--home"), home});
    }
    ~Client()
    {
        // A test that has already killed or terminated the process and waited for it skips this.
        // Otherwise the wait lets the child end before its QProcess is destroyed.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
};

qint64 msgIdOfDeliver(const QByteArray &packet)
{
    // A CMPP header is three 4-byte fields, and a DELIVER's body begins with its 8-byte Msg_Id, so
    // the id lies in bytes 12 to 19 of the packet.
    return mt::msgIdValue(reinterpret_cast<const uchar *>(packet.constData()) + 12);
}

// Holds SQLite's write lock on the store: every recording attempt fails with
// "database is locked" until release(), as if the server were down.
struct DatabaseOutage {
    // Keeps this connection apart from the "check" one; release() finds it again by this name.
    QString name = QStringLiteral("outage");
    explicit DatabaseOutage(const QString &path)
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        EXPECT_TRUE(db.open()) << db.lastError().text().toStdString();
        QSqlQuery q(db);
        // EXCLUSIVE takes the lock at once, not at the first write. db and q are only handles: the
        // connection, and the lock with it, stays open in Qt's registry after the constructor
        // returns.
        EXPECT_TRUE(q.exec(QStringLiteral("BEGIN EXCLUSIVE"))) << q.lastError().text().toStdString();
    }
    void release()
    {
        {
            QSqlDatabase db = QSqlDatabase::database(name);
            // The transaction wrote nothing, so rolling it back only gives up the lock.
            QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
            db.close();
        }
        // Qt wants no QSqlDatabase or QSqlQuery on a connection alive when it is removed, hence
        // the inner block above.
        QSqlDatabase::removeDatabase(name);
    }
};

// Returns how many of ids have a row in either table, counting each id once, or -1 if the store
// does not open. *duplicates gets the number of Msg_Ids with more than one row, whether in ids or
// not. With ids {1, 2, 3} and rows 1, 1, 2, 9 it returns 2 and sets *duplicates to 1.
int countStored(const QString &path, const QSet<qint64> &ids, int *duplicates)
{
    int found = 0;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
        db.setDatabaseName(path);
        if (!db.open())
            return -1;
        QSqlQuery q(db);
        // The program may be writing while the test polls, so a read waits up to 5 s for its lock.
        q.exec(QStringLiteral("PRAGMA busy_timeout = 5000"));
        QHash<qint64, int> seen;
        // Both tables feed one tally, so an id with a row in each counts as a duplicate too.
        for (const char *table : {"CMPP2_Deliver", "CMPP2_Report"}) {
            q.exec(QStringLiteral("SELECT Msg_Id FROM %1").arg(QLatin1String(table)));
            while (q.next())
                ++seen[q.value(0).toLongLong()];
        }
        *duplicates = 0;
        for (auto it = seen.cbegin(); it != seen.cend(); ++it) {
            if (ids.contains(it.key()))
                ++found;
            if (it.value() > 1)
                ++*duplicates;
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("check"));
    return found;
}

} // namespace

TEST(Durability, KillNineWhileTheDatabaseIsDownLosesNoAcknowledgedDeliver)
{
    TestHome home;
    ismg::IsmgConfig config;
    config.spId = "901234";
    config.secret = "secret";
    config.sendReports = false;
    ismg::IsmgGateway gateway(config);
    ASSERT_TRUE(gateway.listen(0));
    // The gateway must be listening by now, because the ini carries its port.
    durability::writeIni(home, gateway.port(), "LoopTime=60000\r\nRecordThreads=2\r\n");
    const QString dbPath = home.file(QStringLiteral("CMPP2.db"));

    // Which DELIVER carried which Msg_Id, and which were acknowledged with 0.
    QHash<quint32, qint64> sent;
    QSet<qint64> acknowledged;
    int refused = 0;
    QObject::connect(&gateway, &ismg::IsmgGateway::deliverSent,
                     [&](quint32 seq, const QByteArray &packet) { sent[seq] = msgIdOfDeliver(packet); });
    // The answer's signal gives only the Sequence_Id, so the Msg_Id is looked up in sent. A Result
    // 0 that fails the simulator's checks counts neither as acknowledged nor as refused.
    QObject::connect(&gateway, &ismg::IsmgGateway::deliverRespChecked,
                     [&](quint32 seq, int result, bool ok, const QString &, qint64) {
                         if (ok && result == 0 && sent.contains(seq))
                             acknowledged.insert(sent.value(seq));
                         else if (result != 0)
                             ++refused;
                     });
    // Counts accepted logins over both runs, which is why the second run waits for 2.
    int logins = 0;
    QObject::connect(&gateway, &ismg::IsmgGateway::loginChecked,
                     [&](int, const QByteArray &, int status, bool) { logins += status == 0; });

    // First run: log in, then take the database away and push a burst.
    auto first = std::make_unique<Client>();
    first->start(home.path());
    ASSERT_TRUE(QTest::qWaitFor([&] { return logins == 1; }, 20000))
        << first->process.readAll().toStdString();
    // SQLite creates a missing file on open, so without this check the outage could lock an empty
    // database of its own.
    ASSERT_TRUE(QFile::exists(dbPath));
    DatabaseOutage outage(dbPath);
    ASSERT_TRUE(gateway.startBurst(10000, 16, 50));
    // qWaitFor runs the event loop, which lets the in-process gateway work and the lambdas above
    // count.
    ASSERT_TRUE(QTest::qWaitFor([&] { return acknowledged.size() >= 3000; }, 60000))
        << "acknowledged " << acknowledged.size();
    first->process.kill(); // SIGKILL: no Shut, no drain
    // The first process must be gone before the second starts on the same home.
    ASSERT_TRUE(first->process.waitForFinished(5000));
    first.reset();
    const int acknowledgedBeforeKill = int(acknowledged.size());
    ASSERT_GE(acknowledgedBeforeKill, 3000);
    // The journal works while the database is away: nothing was turned back.
    EXPECT_EQ(refused, 0);

    // Second run with the database back: the journal is replayed.
    outage.release();
    Client second;
    second.start(home.path());
    ASSERT_TRUE(QTest::qWaitFor([&] { return logins == 2; }, 20000))
        << second.process.readAll().toStdString();
    int duplicates = 0;
    // Both sides read the live set, since acknowledgements can still come in during this wait.
    // duplicates keeps the value of the last count.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return countStored(dbPath, acknowledged, &duplicates) == acknowledged.size(); }, 60000))
        << "stored " << countStored(dbPath, acknowledged, &duplicates) << " of "
        << acknowledged.size();
    EXPECT_EQ(duplicates, 0);

    second.process.terminate(); // SIGTERM: Shut and exit 0
    ASSERT_TRUE(second.process.waitForFinished(15000));
    EXPECT_EQ(second.process.exitCode(), 0);
}

// JoinLongMO=1: two parts of a long message are kept and acknowledged, the
// program is killed, and the third part sent after the restart joins them
// into one row with the whole text.
TEST(Durability, KillNineBetweenPartsOfALongMessageLosesNoPart)
{
    TestHome home;
    ismg::IsmgConfig config;
    config.spId = "901234";
    config.secret = "secret";
    config.sendReports = false;
    ismg::IsmgGateway gateway(config);
    ASSERT_TRUE(gateway.listen(0));
    durability::writeIni(home, gateway.port(), "LoopTime=60000\r\nRecordThreads=2\r\nJoinLongMO=1\r\n");
    const QString dbPath = home.file(QStringLiteral("CMPP2.db"));
    // Collects the Results of both runs in order of arrival.
    QList<int> results;
    QObject::connect(&gateway, &ismg::IsmgGateway::deliverRespChecked,
                     [&](quint32, int result, bool, const QString &, qint64) { results.append(result); });
    int logins = 0;
    QObject::connect(&gateway, &ismg::IsmgGateway::loginChecked,
                     [&](int, const QByteArray &, int status, bool) { logins += status == 0; });

    // In GBK this is 320 bytes. A 140-byte part with a 6-byte concatenation header holds 134,
    // giving 134 + 134 + 52.
    const QString text = QStringLiteral("断电前后的长短信").repeated(20); // 160 characters, 3 parts
    const QList<QByteArray> parts = ismg::moContents(ismg::MoCoding::Gbk, text, true, 0x33);
    ASSERT_EQ(parts.size(), 3);
    auto sendPart = [&](int index) {
        ismg::DeliverFields f;
        f.destId = "1065800";
        f.serviceId = "MO";
        // Says that the content starts with a user data header, which carries the part numbering;
        // format 15 below is GBK.
        f.tpUdhi = 1;
        f.msgFmt = 15;
        f.srcTerminalId = "13800138000";
        f.content = parts[index];
        return gateway.sendDeliver(f) != 0;
    };

    auto first = std::make_unique<Client>();
    first->start(home.path());
    ASSERT_TRUE(QTest::qWaitFor([&] { return logins == 1; }, 20000))
        << first->process.readAll().toStdString();
    // The last part goes first and the middle one is held back, so the message is incomplete at
    // the kill and arrival order cannot do the joining.
    ASSERT_TRUE(sendPart(2));
    ASSERT_TRUE(sendPart(0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return results.size() == 2; }, 20000));
    EXPECT_EQ(results, (QList<int>{0, 0}));
    first->process.kill(); // SIGKILL right after the answers
    ASSERT_TRUE(first->process.waitForFinished(5000));
    first.reset();

    Client second;
    second.start(home.path());
    ASSERT_TRUE(QTest::qWaitFor([&] { return logins == 2; }, 20000))
        << second.process.readAll().toStdString();
    // The second process receives only this part, so the whole text can come out only if the other
    // two outlived the kill.
    ASSERT_TRUE(sendPart(1));
    QStringList stored;
    auto readStored = [&] {
        // Each poll reads the table afresh; without this, rows would pile up from one poll to the
        // next.
        stored.clear();
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
            db.setDatabaseName(dbPath);
            if (db.open()) {
                QSqlQuery q(db);
                q.exec(QStringLiteral("PRAGMA busy_timeout = 5000"));
                q.exec(QStringLiteral("SELECT Msg_Content FROM CMPP2_Deliver"));
                while (q.next())
                    stored << q.value(0).toString();
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("check"));
        return !stored.isEmpty();
    };
    // Any row ends the wait, so a part stored alone or a wrong text shows up in the comparison
    // below, which also demands exactly one row.
    ASSERT_TRUE(QTest::qWaitFor(readStored, 20000)) << second.process.readAll().toStdString();
    EXPECT_EQ(stored, QStringList{text});
    EXPECT_EQ(results, (QList<int>{0, 0, 0}));

    // Asks for an orderly end, so that the exit code can be checked before the destructor would
    // kill the process.
    second.process.terminate();
    ASSERT_TRUE(second.process.waitForFinished(15000));
    EXPECT_EQ(second.process.exitCode(), 0);
}
