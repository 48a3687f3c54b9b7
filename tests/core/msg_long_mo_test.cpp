// Long inbound messages joined (JoinLongMO=1): the parts the simulator sends,
// in any order, duplicated, with 8- or 16-bit references or one missing until
// LongMOTimeout, become one CMPP2_Deliver row with the whole text; each part is
// answered with Result 0 only once it is kept in the journal (Spool.db).
#include <QSqlDatabase>
#include <QSqlQuery>

#include "tests/core/MsgFixture.h"
#include "tests/core/StoreBackend.h"
#include "tools/ismg-sim/MoContent.h"

using namespace msgtest;

namespace {

// 151 Chinese characters: three parts in GBK and in UCS-2, with either header.
QString longText()
{
    return QStringLiteral("长短信合并测试").repeated(21) + QStringLiteral("尾巴");
}

// The parts the program keeps, read from its journal by a connection of the
// test's own (read-only, so it never holds the journal's write lock).
class KeptParts {
public:
    explicit KeptParts(const QString &programDir)
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        db.setDatabaseName(programDir + QStringLiteral("/Spool.db"));
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000"));
        EXPECT_TRUE(db.open());
    }
    ~KeptParts()
    {
        QSqlDatabase::database(m_name, false).close();
        QSqlDatabase::removeDatabase(m_name);
    }
    int count() const
    {
        QSqlQuery q(QSqlDatabase::database(m_name, false));
        return q.exec(QStringLiteral("SELECT COUNT(*) FROM Parts")) && q.next() ? q.value(0).toInt() : -1;
    }

private:
    QString m_name = QStringLiteral("kept-parts");
};

// Each DELIVER_RESP's Result, and how many parts the journal held when the
// simulator read it.
struct Answers {
    QList<int> results;
    QList<int> keptWhenAnswered;
    Answers(ismg::IsmgGateway &sim, const KeptParts &kept)
    {
        QObject::connect(&sim, &ismg::IsmgGateway::deliverRespChecked, &sim,
                         [this, &kept](quint32, int result, bool ok, const QString &, qint64) {
                             results.append(ok ? result : -1);
                             keptWhenAnswered.append(kept.count());
                         });
    }
};

MsgIni &joining(MsgIni &i, int timeoutSeconds = 600)
{
    i.joinLongMO = QStringLiteral("1");
    i.longMOTimeout = timeoutSeconds;
    return i;
}

struct LongMoCase {
    const char *name;
    ismg::MoCoding coding;
    bool reference16;
    bool reversed;
    int duplicatePart;
    int deliversSent;
};

const LongMoCase longMoCases[] = {
    {"InOrderGbk", ismg::MoCoding::Gbk, false, false, 0, 3},
    {"ReversedUcs2", ismg::MoCoding::Ucs2, false, true, 0, 3},
    {"SecondPartTwice", ismg::MoCoding::Gbk, false, false, 2, 4},
    {"Reference16Reversed", ismg::MoCoding::Ucs2, true, true, 0, 3},
};

// One part of longText() in GBK behind an 8-bit reference, as a DELIVER.
ismg::DeliverFields gbkPart(int index, quint16 reference = 0x5A)
{
    ismg::DeliverFields f;
    f.destId = "1065800";
    f.serviceId = "MO";
    f.tpUdhi = 1;
    f.msgFmt = 15;
    f.srcTerminalId = "13800138000";
    f.content = ismg::moContents(ismg::MoCoding::Gbk, longText(), true, reference).value(index);
    return f;
}

} // namespace

class LongMo : public OnEachStore {};

TEST_P(LongMo, PartsBecomeOneRowWithTheWholeText)
{
    for (const LongMoCase &c : longMoCases) {
        SCOPED_TRACE(c.name);
        SimRig rig(onThisStore([](MsgIni &i) { joining(i); }));
        rig.configure([&](ismg::IsmgConfig &g) {
            g.moReference16 = c.reference16;
            g.moPartsReversed = c.reversed;
            g.moDuplicatePart = c.duplicatePart;
        });
        // On PostgreSQL the cases share the test's one database.
        rig.db->exec(QStringLiteral("DELETE FROM CMPP2_Deliver"));
        ASSERT_TRUE(rig.startAndLogIn()) << rig.log();
        KeptParts kept(rig.home.path());
        Answers answers(rig.sim, kept);

        rig.sim.sendMo(1, 0, c.coding, longText(), true);
        ASSERT_TRUE(waitUntil([&] { return answers.results.size() == c.deliversSent; })) << rig.log();
        ASSERT_TRUE(waitUntil([&] { return rig.db->count(QStringLiteral("CMPP2_Deliver")) >= 1; }))
            << rig.log();
        ASSERT_TRUE(rig.core->recorder()->drain(10000));

        EXPECT_EQ(answers.results, QList<int>(c.deliversSent, 0));
        EXPECT_EQ(kept.count(), 0);
        const QList<QVariantMap> rows = rig.db->rows(QStringLiteral(
            "SELECT Msg_Fmt, Src_terminal_Id, Dest_Id, TP_udhi, Msg_Content FROM CMPP2_Deliver"));
        ASSERT_EQ(rows.size(), 1);
        EXPECT_EQ(column(rows[0], QStringLiteral("Msg_Content")).toString(), longText());
        EXPECT_EQ(column(rows[0], QStringLiteral("Msg_Fmt")).toInt(), int(c.coding));
        EXPECT_EQ(column(rows[0], QStringLiteral("Src_terminal_Id")).toString(), QStringLiteral("13800138000"));
        EXPECT_EQ(column(rows[0], QStringLiteral("Dest_Id")).toString(), QStringLiteral("1065800"));

        EXPECT_EQ(rig.linesWith(QStringLiteral("收到{13800138000}长短信3段,已合并.")), 1) << rig.log();
        EXPECT_EQ(rig.linesWith(QStringLiteral("收到{13800138000}长短信第2/3段重复,已忽略.")),
                  c.duplicatePart ? 1 : 0);
        EXPECT_EQ(rig.linesWith(QStringLiteral("等待其余分段.")), 2);
        EXPECT_EQ(rig.linesWith(QStringLiteral("}短信{")), 0); // no part logged as a message of its own
        EXPECT_EQ(rig.core->deliverCount(), 1);
        EXPECT_EQ(rig.core->panelText(3), QStringLiteral("收到短信 1 条"));
    }
}

// Parts sent one at a time, each after the answer to the one before: every
// answer is Result 0 and comes when its part is already in the journal.
TEST_P(LongMo, EachPartIsAnsweredOnlyOnceKept)
{
    SimRig rig(onThisStore([](MsgIni &i) { joining(i); }));
    ASSERT_TRUE(rig.startAndLogIn()) << rig.log();
    KeptParts kept(rig.home.path());
    Answers answers(rig.sim, kept);

    const int order[] = {1, 0, 0, 2}; // part 2, part 1, part 1 again, part 3
    for (int i = 0; i < 4; ++i) {
        ASSERT_NE(rig.sim.sendDeliver(gbkPart(order[i])), 0u);
        ASSERT_TRUE(waitUntil([&] { return answers.results.size() == i + 1; })) << rig.log();
    }
    EXPECT_EQ(answers.results, (QList<int>{0, 0, 0, 0}));
    EXPECT_EQ(answers.keptWhenAnswered, (QList<int>{1, 2, 2, 0}));
    ASSERT_TRUE(waitUntil([&] { return rig.db->count(QStringLiteral("CMPP2_Deliver")) >= 1; })) << rig.log();
    EXPECT_EQ(rig.db->scalar(QStringLiteral("SELECT Msg_Content FROM CMPP2_Deliver")).toString(), longText());
    EXPECT_EQ(rig.linesWith(QStringLiteral("收到{13800138000}长短信第1/3段重复,已忽略.")), 1) << rig.log();
}

// Parts 1 and 3 of 3: kept and answered, then stored as what arrived once
// LongMOTimeout (2 s here) has passed, with one line saying so.
TEST_P(LongMo, PartMissingUntilTheTimeoutStoresWhatArrived)
{
    SimRig rig(onThisStore([](MsgIni &i) { joining(i, 2); }));
    ASSERT_TRUE(rig.startAndLogIn()) << rig.log();
    KeptParts kept(rig.home.path());
    Answers answers(rig.sim, kept);

    ASSERT_EQ(ismg::moContents(ismg::MoCoding::Gbk, longText(), true, 0x5A).size(), 3);
    for (int i : {0, 2}) {
        ASSERT_NE(rig.sim.sendDeliver(gbkPart(i)), 0u);
        ASSERT_TRUE(waitUntil([&] { return answers.results.size() == (i == 0 ? 1 : 2); })) << rig.log();
    }
    ASSERT_TRUE(waitUntil([&] { return rig.db->count(QStringLiteral("CMPP2_Deliver")) >= 1; })) << rig.log();
    ASSERT_TRUE(rig.core->recorder()->drain(10000));

    EXPECT_EQ(answers.results, (QList<int>{0, 0}));
    EXPECT_EQ(answers.keptWhenAnswered, (QList<int>{1, 2}));
    const QString text = longText();
    // 67 characters (134 GBK bytes) in each part.
    const QString expected = text.left(67) + text.mid(134);
    const QList<QVariantMap> rows = rig.db->rows(QStringLiteral("SELECT Msg_Content FROM CMPP2_Deliver"));
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(column(rows[0], QStringLiteral("Msg_Content")).toString(), expected);
    EXPECT_EQ(rig.linesWith(QStringLiteral("长短信等待超时: 1条不完整的长短信按已收到的2段保存.")), 1) << rig.log();
    EXPECT_EQ(kept.count(), 0);
    EXPECT_EQ(rig.core->deliverCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(Stores, LongMo, ::testing::Values(Db::Sqlite, Db::Postgres), storetest::dbName);

// While the journal cannot be written a part is not kept, so it must not be
// acknowledged: Result 9, and the gateway's resend is kept and joined once the
// journal works again.
TEST(LongMoJournal, PartTheJournalCannotKeepIsAnsweredNine)
{
    SimRig rig([](MsgIni &i) { joining(i); });
    rig.configure([](ismg::IsmgConfig &g) { g.redeliverMs = 300; });
    ASSERT_TRUE(rig.startAndLogIn()) << rig.log();
    QList<int> results;
    QObject::connect(&rig.sim, &ismg::IsmgGateway::deliverRespChecked, &rig.sim,
                     [&](quint32, int result, bool, const QString &, qint64) { results.append(result); });

    // Another writer holds the journal's write lock.
    const QString lockName = QStringLiteral("journal-lock");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), lockName);
        db.setDatabaseName(rig.home.path() + QStringLiteral("/Spool.db"));
        ASSERT_TRUE(db.open());
        ASSERT_TRUE(QSqlQuery(db).exec(QStringLiteral("BEGIN IMMEDIATE")));
    }
    rig.sim.sendMo(1, 0, ismg::MoCoding::Gbk, longText(), true);
    ASSERT_TRUE(waitUntil([&] { return results.size() >= 3; })) << rig.log();
    EXPECT_EQ(results.mid(0, 3), (QList<int>{9, 9, 9}));
    {
        QSqlDatabase db = QSqlDatabase::database(lockName, false);
        QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        db.close();
    }
    QSqlDatabase::removeDatabase(lockName);

    ASSERT_TRUE(waitUntil([&] { return rig.db->count(QStringLiteral("CMPP2_Deliver")) >= 1; })) << rig.log();
    ASSERT_TRUE(rig.core->recorder()->drain(10000));
    EXPECT_EQ(rig.db->scalar(QStringLiteral("SELECT Msg_Content FROM CMPP2_Deliver")).toString(), longText());
    EXPECT_EQ(rig.db->count(QStringLiteral("CMPP2_Deliver")), 1);
    EXPECT_EQ(rig.linesWith(QStringLiteral("已合并.")), 1);
}
