// Three cmpp2sp processes on one PostgreSQL queue, each with its own program
// directory, InstanceId and gateway. They number their SUBMITs from 1 alike:
// every answer and status report must still land on the row its instance
// sent. And when one of them is killed with -9 mid-run, the rows it had
// claimed go out through the others once its lease has run out, and no row
// goes out twice except one the dead instance had already sent.
#include <QHash>
#include <QtEndian>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

#include "store/Database.h"
#include "tests/common/TempDir.h"
#include "tests/durability/ProgramHome.h"
#include "tests/store/StoreFixture.h"
#include "tools/ismg-sim/IsmgGateway.h"

namespace {

using durability::Program;

constexpr int kRows = 3000; // three pages of the fetch: every instance gets some at once

// The gateway's 22-bit ISMG code inside a Msg_Id: bits 17-38 of the 8 bytes
// read big-endian, as CMPP lays them out; the database keeps those bytes as
// a little-endian value.
quint32 gatewayCodeOf(qint64 stored) { return quint32((qbswap(quint64(stored)) >> 16) & 0x3FFFFF); }

struct Instance {
    QString name;
    TestHome home;
    std::unique_ptr<ismg::IsmgGateway> gateway;
    QProcess process;

    Instance(const QString &instanceName, quint32 gatewayCode, const QString &odbc, int maxRate)
        : name(instanceName)
    {
        ismg::IsmgConfig config;
        config.gatewayCode = gatewayCode;
        gateway = std::make_unique<ismg::IsmgGateway>(config);
        EXPECT_TRUE(gateway->listen(0));
        home.write(QStringLiteral("CMPP2.ini"),
                   QStringLiteral("[Option]\r\nIP=127.0.0.1\r\nPort=%1\r\nSPCorpID=901234\r\nPasswd=secret\r\n"
                                  "AdoConn=%2\r\nCheckTime=1000\r\nLoopTime=100\r\nDelayTime=-1\r\n"
                                  "MaxRate=%3\r\nInstanceId=%4\r\n")
                           .arg(gateway->port())
                           .arg(odbc)
                           .arg(maxRate)
                           .arg(name)
                           .toUtf8());
    }
    void start()
    {
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(Program, {QStringLiteral("--headless"), QStringLiteral("--home"), home.path()});
    }
    void stop()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(15000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    ~Instance()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    // The row numbers (from "row N") this instance's gateway received, in order.
    QList<int> sentRows() const
    {
        QList<int> rows;
        for (const ismg::SubmitRecord &r : gateway->submits())
            rows.append(r.text.mid(4).toInt());
        return rows;
    }
};

class SharedQueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_POSTGRES();
        QString error;
        ASSERT_TRUE(m_pg.create(&error)) << error.toStdString();
        m_db = store::Connection::open(store::parseConnectionString(m_pg.odbc(), QString()), &error);
        ASSERT_TRUE(m_db) << error.toStdString();
        exec("INSERT INTO CMPP2_SendQueue (Dest_terminal_Id, Fee_terminal_Id, Src_Id, Service_Id, "
             "Registered_Delivery, Msg_Content) "
             "SELECT '1370000' || lpad(g::text, 4, '0'), '', '10658000', 'TEST', 1, 'row ' || g "
             "FROM generate_series(0, " + QString::number(kRows - 1) + ") g");
    }
    void TearDown() override
    {
        m_instances.clear();
        m_db.reset();
    }

    Instance &add(const QString &name, quint32 gatewayCode, int maxRate)
    {
        m_instances.push_back(std::make_unique<Instance>(name, gatewayCode, m_pg.odbc(), maxRate));
        return *m_instances.back();
    }
    bool exec(const QString &sql)
    {
        QSqlQuery q(QSqlDatabase::database(m_db->name()));
        const bool ok = q.exec(sql);
        EXPECT_TRUE(ok) << sql.toStdString() << ": " << q.lastError().text().toStdString();
        return ok;
    }
    QList<QVariantList> rows(const QString &sql)
    {
        QSqlQuery q(QSqlDatabase::database(m_db->name()));
        q.setForwardOnly(true);
        QList<QVariantList> out;
        EXPECT_TRUE(q.exec(sql)) << sql.toStdString() << ": " << q.lastError().text().toStdString();
        while (q.next()) {
            QVariantList row;
            for (int i = 0; i < q.record().count(); ++i)
                row.append(q.value(i));
            out.append(row);
        }
        return out;
    }
    qint64 count(const QString &sql)
    {
        const QList<QVariantList> r = rows(sql);
        return r.isEmpty() ? -1 : r.first().first().toLongLong();
    }
    // From now on every fetch leaves a row naming its instance, so that a
    // test waits for fetches rather than for time. The fetch is wrapped
    // before any instance starts: a plan cached by a running one would still
    // call the old function.
    void countFetches()
    {
        exec("CREATE TABLE TestFetches (InstanceID text)");
        exec("DO $$ DECLARE result text; BEGIN "
             "SELECT pg_get_function_result('cmpp2_getmessage(bigint, text)'::regprocedure) INTO result; "
             "ALTER FUNCTION cmpp2_getmessage(bigint, text) RENAME TO cmpp2_getmessage_counted; "
             "EXECUTE 'CREATE FUNCTION cmpp2_getmessage(MT_BaseFetchFlag bigint, InstanceID text DEFAULT NULL) "
             "RETURNS ' || result || ' LANGUAGE plpgsql VOLATILE AS $f$ BEGIN "
             "INSERT INTO TestFetches VALUES ($2); "
             "RETURN QUERY SELECT * FROM cmpp2_getmessage_counted($1, $2); END $f$'; END $$");
    }
    qint64 fetches(const char *instance)
    {
        return count(QStringLiteral("SELECT COUNT(*) FROM TestFetches WHERE InstanceID = '%1'")
                             .arg(QLatin1String(instance)));
    }
    QString outputs()
    {
        QString all;
        for (auto &i : m_instances)
            all += i->name + QStringLiteral(":\n") + QString::fromUtf8(i->process.readAll()) + u'\n';
        return all;
    }
    // Every row accepted, its report's state written on it.
    bool allDelivered()
    {
        return count("SELECT COUNT(*) FROM CMPP2_Submit WHERE Msg_Id IS NOT NULL AND Stat = 'DELIVRD'") == kRows;
    }
    // Each submission row against the gateway that answered it: the
    // instance that recorded it and the ISMG code of its Msg_Id agree.
    // A report only the dead instance received may be left without its row:
    // the answer died with it, and the row went out again with a new Msg_Id.
    void expectEveryRowOnItsOwnInstance(const QHash<QString, quint32> &codes, const QString &dead = {})
    {
        int checked = 0;
        for (const QVariantList &r : rows("SELECT MT_InstanceID, Msg_Id FROM CMPP2_Submit")) {
            const QString instance = r.at(0).toString();
            EXPECT_EQ(gatewayCodeOf(r.at(1).toLongLong()), codes.value(instance, 0)) << instance.toStdString();
            ++checked;
        }
        EXPECT_EQ(checked, kRows);
        // Every report found its submission, and no Msg_Id is on two rows.
        for (const QVariantList &r : rows("SELECT r.MT_Msg_Id FROM CMPP2_Report r WHERE NOT EXISTS "
                                          "(SELECT 1 FROM CMPP2_Submit s WHERE s.Msg_Id = r.MT_Msg_Id)")) {
            EXPECT_FALSE(dead.isEmpty()) << "a report without its row";
            EXPECT_EQ(gatewayCodeOf(r.at(0).toLongLong()), codes.value(dead, 0));
        }
        EXPECT_EQ(count("SELECT COUNT(*) FROM (SELECT Msg_Id FROM CMPP2_Submit GROUP BY Msg_Id "
                        "HAVING COUNT(*) > 1) d"),
                  0);
    }

    storetest::PgDatabase m_pg;
    std::unique_ptr<store::Connection> m_db;
    std::vector<std::unique_ptr<Instance>> m_instances;
};

} // namespace

TEST_F(SharedQueue, ThreeInstancesWithCollidingSequenceIdsKeepTheirAnswersApart)
{
    const QHash<QString, quint32> codes{{"A", 301}, {"B", 302}, {"C", 303}};
    for (const QString &name : {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")})
        add(name, codes.value(name), 400);
    for (auto &i : m_instances)
        i->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return allDelivered(); }, 60000)) << outputs().toStdString();

    // Each row went out once, through one instance; all three took part.
    QList<int> sent;
    for (auto &i : m_instances) {
        EXPECT_GT(i->sentRows().size(), 0) << i->name.toStdString();
        sent += i->sentRows();
    }
    EXPECT_EQ(sent.size(), kRows);
    EXPECT_EQ(QSet<int>(sent.begin(), sent.end()).size(), kRows);
    // The instances did use the same Sequence_Ids.
    EXPECT_GT(count("SELECT COUNT(*) FROM (SELECT MT_SequenceID FROM CMPP2_Submit GROUP BY MT_SequenceID "
                    "HAVING COUNT(DISTINCT MT_InstanceID) = 3) c"),
              100);
    expectEveryRowOnItsOwnInstance(codes);
    for (auto &i : m_instances) {
        i->stop();
        EXPECT_EQ(i->process.exitCode(), 0) << i->name.toStdString();
    }
}

TEST_F(SharedQueue, ADeadInstancesClaimGoesToTheOthersAfterItsLease)
{
    const QHash<QString, quint32> codes{{"A", 301}, {"B", 302}, {"C", 303}};
    countFetches();
    // A claims a page and sends it slowly; B and C are quick.
    Instance &a = add("A", codes.value("A"), 100);
    a.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return a.gateway->submits().size() >= 100; }, 30000)) << outputs().toStdString();
    Instance &b = add("B", codes.value("B"), 400);
    Instance &c = add("C", codes.value("C"), 400);
    b.start();
    c.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return a.gateway->submits().size() >= 200; }, 30000)) << outputs().toStdString();
    // Some of its answers in the database before it dies (its recorder may lag on a loaded machine).
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return count("SELECT COUNT(*) FROM CMPP2_Submit WHERE MT_InstanceID = 'A' AND Msg_Id IS NOT NULL") > 0;
    }, 30000)) << outputs().toStdString();
    a.process.kill();
    ASSERT_TRUE(a.process.waitForFinished(5000));
    const QList<int> byA = a.sentRows();
    const QSet<int> sentByA(byA.begin(), byA.end());
    const QString claimedByA =
        QStringLiteral("SELECT COUNT(*) FROM CMPP2_SendQueue WHERE MT_Status = 0 AND MT_InstanceID = 'A'");
    const qint64 waiting = count(claimedByA);
    QSet<int> answeredByA; // recorded before it died: never sent again
    for (const QVariantList &r : rows("SELECT Msg_Content FROM CMPP2_Submit "
                                      "WHERE MT_InstanceID = 'A' AND Msg_Id IS NOT NULL"))
        answeredByA.insert(r.at(0).toString().mid(4).toInt());
    EXPECT_GT(answeredByA.size(), 0);
    EXPECT_GT(waiting, 100); // most of its page

    // B and C send all the rest; A's claim holds (120 s) and nobody touches its rows.
    auto restSent = [&] {
        return count("SELECT COUNT(*) FROM CMPP2_SendQueue WHERE MT_Status = 0 "
                     "AND MT_InstanceID IS DISTINCT FROM 'A'") == 0
               && count("SELECT COUNT(*) FROM CMPP2_Submit WHERE MT_InstanceID <> 'A' AND Msg_Id IS NULL") == 0;
    };
    ASSERT_TRUE(QTest::qWaitFor(restSent, 120000)) << outputs().toStdString();
    // A few more fetches of B and of C, each of which could have taken A's rows.
    const qint64 fetchedB = fetches("B");
    const qint64 fetchedC = fetches("C");
    ASSERT_TRUE(QTest::qWaitFor([&] { return fetches("B") >= fetchedB + 3 && fetches("C") >= fetchedC + 3; },
                                30000))
            << outputs().toStdString();
    EXPECT_EQ(count(claimedByA), waiting);
    for (Instance *i : {&b, &c})
        for (int row : i->sentRows())
            EXPECT_FALSE(sentByA.contains(row)) << i->name.toStdString() << " sent row " << row;

    // The lease runs out (the procedures' clock moves past it rather than the
    // test waiting two minutes): A's claimed rows go out through B and C, and
    // the rows it sent whose answers died with it are sent again, 60 s on.
    exec("UPDATE CMPP2_Clock SET ShiftSeconds = 121");
    // Every row accepted; the reports of B and C all on their rows (a report
    // A received but had not recorded died with it).
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return count("SELECT COUNT(*) FROM CMPP2_Submit WHERE Msg_Id IS NOT NULL") == kRows
               && count("SELECT COUNT(*) FROM CMPP2_Submit WHERE MT_InstanceID <> 'A' "
                        "AND Stat IS DISTINCT FROM 'DELIVRD'") == 0;
    }, 60000)) << outputs().toStdString();

    // B and C never sent one row twice, nor a row the other sent; a row sent
    // twice is one A had sent before it died without its answer recorded.
    QHash<int, int> sends;
    for (Instance *i : {&b, &c})
        for (int row : i->sentRows())
            ++sends[row];
    int resent = 0;
    for (auto it = sends.cbegin(); it != sends.cend(); ++it) {
        EXPECT_EQ(it.value(), 1) << "row " << it.key();
        EXPECT_FALSE(answeredByA.contains(it.key())) << "row " << it.key() << " was answered to A";
        if (sentByA.contains(it.key()))
            ++resent;
    }
    EXPECT_EQ(sends.size() + byA.size() - resent, kRows);
    EXPECT_EQ(count("SELECT COUNT(*) FROM CMPP2_Submit WHERE MT_InstanceID = 'A'"), byA.size() - resent);
    expectEveryRowOnItsOwnInstance(codes, QStringLiteral("A"));
    for (Instance *i : {&b, &c}) {
        i->stop();
        EXPECT_EQ(i->process.exitCode(), 0) << i->name.toStdString();
    }
}

// A lease shorter than an instance holds its rows (clock skew, or a slow
// instance in a campaign; here 2 s): the other instance takes rows the slow
// one still sends, and both send them. The database counts every send on its
// row, and the instance whose marks came too late says so in its log.
TEST_F(SharedQueue, ALeaseShorterThanTheSendsIsCountedAndLogged)
{
    exec("UPDATE CMPP2_Lease SET LeaseSeconds = 2");
    Instance &a = add("A", 301, 100); // 500 rows between two fetches take it 5 s
    a.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return a.gateway->submits().size() >= 50; }, 30000)) << outputs().toStdString();
    Instance &b = add("B", 302, 400);
    b.start();

    // Every row sent and accepted. The slower instance may still hold rows
    // the other one sent meanwhile and go on sending them: both are stopped
    // (Shut writes their last marks), then every send is marked once the
    // simulators have read what was on its way.
    auto sends = [&] { return qint64(a.gateway->submits().size() + b.gateway->submits().size()); };
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return count("SELECT COUNT(*) FROM CMPP2_Submit WHERE Msg_Id IS NOT NULL") == kRows;
    }, 120000)) << outputs().toStdString();
    for (Instance *i : {&a, &b}) {
        i->stop();
        EXPECT_EQ(i->process.exitCode(), 0) << i->name.toStdString();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return count("SELECT COALESCE(SUM(MT_SendCount), 0) FROM CMPP2_SendQueue") == sends();
    }, 20000)) << outputs().toStdString() << " sends " << sends();
    const QString log = outputs();

    QHash<int, qint64> sent; // row number: how many times the gateways got it
    for (Instance *i : {&a, &b})
        for (int row : i->sentRows())
            ++sent[row];
    int twice = 0;
    for (qint64 n : sent)
        twice += n > 1 ? 1 : 0;
    EXPECT_GT(twice, 0) << "the lease never ran out under a sender";
    int checked = 0;
    for (const QVariantList &r : rows("SELECT q.Msg_Content, q.MT_SendCount, s.MT_SendCount FROM CMPP2_SendQueue q "
                                      "JOIN CMPP2_Submit s ON s.ID = q.ID")) {
        const int row = r.at(0).toString().mid(4).toInt();
        EXPECT_EQ(r.at(1).toLongLong(), sent.value(row)) << "row " << row;
        EXPECT_EQ(r.at(2).toLongLong(), sent.value(row)) << "row " << row;
        ++checked;
    }
    EXPECT_EQ(checked, kRows);
    EXPECT_TRUE(log.contains(QStringLiteral(u"条短信的发送标记被忽略:该短信已由其他实例取走,可能重复发送"
                                            "(租约CMPP2_Lease.LeaseSeconds过短?).")))
        << log.toStdString();
}
