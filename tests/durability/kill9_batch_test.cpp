// kill -9 while the recorder applies batches (a campaign going out, its
// answers and status reports, and a burst of inbound messages, all recorded
// a batch at a time): after the restart every DELIVER acknowledged to the
// gateway is stored once, every row is answered, and no row went to the
// gateway more than once more than it needed.
#include <QHash>
#include <algorithm>
#include <QProcess>
#include <QSet>
#include <QTest>
#include <gtest/gtest.h>

#include "mt/MsgId.h"
#include "store/Database.h"
#include "tests/common/TempDir.h"
#include "tests/durability/ProgramHome.h"
#include "tests/durability/SqliteStore.h"
#include "tools/ismg-sim/IsmgGateway.h"

using durability::Program;

TEST(Durability, KillNineInTheMiddleOfABatchKeepsEveryAcknowledgedDeliverOnce)
{
    constexpr int kRows = 3000;
    TestHome home;
    ismg::IsmgConfig config;
    config.sendReports = true;
    ismg::IsmgGateway gateway(config);
    ASSERT_TRUE(gateway.listen(0));
    durability::writeIni(home, gateway.port(), "LoopTime=100\r\nDelayTime=-1\r\nWindow=64\r\n");
    const QString dbPath = home.file(QStringLiteral("CMPP2.db"));
    {
        QString error;
        ASSERT_TRUE(store::Connection::open(
                store::parseConnectionString(QStringLiteral("sqlite:CMPP2.db"), home.path()), &error))
                << error.toStdString();
    }
    durability::SqliteStore db(dbPath, QStringLiteral("batch-store"));
    ASSERT_EQ(db.count(QStringLiteral("SELECT COUNT(*) FROM CMPP2_Procedures WHERE name LIKE '%!_BATCH' "
                                      "ESCAPE '!'")),
              6);
    db.exec(QStringLiteral("BEGIN"));
    for (int i = 0; i < kRows; ++i)
        db.exec(QStringLiteral("INSERT INTO CMPP2_SendQueue (Dest_terminal_Id, Fee_terminal_Id, Msg_Content, "
                               "Msg_Fmt, Service_Id, Src_Id, Registered_Delivery) "
                               "VALUES (?, ?, ?, 15, 'TEST', '10658000', 1)"),
                {QStringLiteral("137%1").arg(i, 8, 10, QLatin1Char('0')),
                 QStringLiteral("137%1").arg(i, 8, 10, QLatin1Char('0')), QStringLiteral("row %1").arg(i)});
    db.exec(QStringLiteral("COMMIT"));

    // Inbound messages the gateway saw acknowledged with Result 0, by Msg_Id.
    QHash<quint32, qint64> sent;
    QSet<qint64> acknowledged;
    QSet<quint32> unanswered; // DELIVERs out whose answer has not come: read, or being committed
    QObject::connect(&gateway, &ismg::IsmgGateway::deliverSent, [&](quint32 seq, const QByteArray &packet) {
        unanswered.insert(seq);
        const QByteArray body = packet.mid(12);
        if (body.size() >= 8 && quint8(body.at(8 + 21 + 10 + 3 + 21)) == 0) // Registered_Delivery 0: an MO
            sent[seq] = mt::msgIdValue(reinterpret_cast<const uchar *>(body.constData()));
    });
    QObject::connect(&gateway, &ismg::IsmgGateway::deliverRespChecked,
                     [&](quint32 seq, int result, bool ok, const QString &, qint64) {
                         unanswered.remove(seq);
                         if (ok && result == 0 && sent.contains(seq))
                             acknowledged.insert(sent.value(seq));
                     });
    int logins = 0;
    QObject::connect(&gateway, &ismg::IsmgGateway::loginChecked,
                     [&](int, const QByteArray &, int status, bool) { logins += status == 0; });

    auto first = std::make_unique<QProcess>();
    first->setProcessChannelMode(QProcess::MergedChannels);
    first->start(Program, {QStringLiteral("--headless"), QStringLiteral("--home"), home.path()});
    ASSERT_TRUE(QTest::qWaitFor([&] { return logins == 1; }, 20000)) << first->readAll().toStdString();
    ASSERT_TRUE(gateway.startBurst(3000, 16, 0));
    // Well inside the campaign and the burst: the recorder is busy with
    // batches, and the journal's thread with the commits of DELIVERs not
    // answered yet (their answers wait for those commits).
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return gateway.submits().size() >= kRows / 3 && acknowledged.size() >= 500 && unanswered.size() >= 4;
    }, 60000)) << gateway.submits().size() << " sent, " << acknowledged.size() << " acknowledged, "
               << unanswered.size() << " unanswered";
    first->kill();
    ASSERT_TRUE(first->waitForFinished(5000));
    first.reset();
    const qint64 sentBeforeKill = gateway.submits().size();
    EXPECT_LT(db.count(QStringLiteral("SELECT COUNT(*) FROM CMPP2_Submit WHERE Msg_Id IS NOT NULL")), kRows);

    // The rows in flight at the kill get no answer: the resend rule sends
    // them again a minute after their marks are replayed.
    QProcess second;
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.start(Program, {QStringLiteral("--headless"), QStringLiteral("--home"), home.path()});
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return db.count(QStringLiteral("SELECT COUNT(*) FROM CMPP2_Submit WHERE Msg_Id IS NOT NULL")) == kRows;
    }, 120000)) << db.count(QStringLiteral("SELECT COUNT(*) FROM CMPP2_Submit WHERE Msg_Id IS NOT NULL"))
                << " answered; " << second.readAll().toStdString();

    // Every acknowledged message stored, none twice.
    QHash<qint64, int> stored;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        stored.clear();
        QSqlQuery q = db.exec(QStringLiteral("SELECT Msg_Id FROM CMPP2_Deliver"));
        while (q.next())
            ++stored[q.value(0).toLongLong()];
        q.finish();
        return std::all_of(acknowledged.cbegin(), acknowledged.cend(),
                           [&](qint64 id) { return stored.contains(id); });
    }, 60000));
    for (auto it = stored.cbegin(); it != stored.cend(); ++it)
        EXPECT_EQ(it.value(), 1) << "Msg_Id " << it.key();

    // A row went out again only if it was in flight at the kill: at most once
    // more, and no more rows than were sent before the kill.
    QHash<QByteArray, int> sends;
    for (const ismg::SubmitRecord &r : gateway.submits())
        ++sends[r.destTerminalIds.value(0)];
    EXPECT_EQ(sends.size(), kRows);
    int again = 0;
    for (auto it = sends.cbegin(); it != sends.cend(); ++it) {
        EXPECT_LE(it.value(), 2) << it.key().constData();
        again += it.value() - 1;
    }
    EXPECT_LE(again, sentBeforeKill);
    EXPECT_EQ(db.count(QStringLiteral("SELECT COUNT(*) FROM CMPP2_Submit_Error")), 0);

    second.terminate();
    ASSERT_TRUE(second.waitForFinished(15000));
    EXPECT_EQ(second.exitCode(), 0);
}
