// Pieces of the message tests: a core in its own program directory talking to
// the in-process gateway simulator over loopback TCP, with the SQLite message
// store created up front so that tests can queue rows before Start, and a
// connection of the test's own to read what was recorded. The store is SQLite
// unless AdoConn names an ODBC database (the end-to-end tests on PostgreSQL).
#pragma once

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUuid>
#include <gtest/gtest.h>

#include "store/Database.h"
#include "tests/core/CoreFixture.h"
#include "store/Recorder.h"
#include "tools/ismg-sim/IsmgGateway.h"

namespace msgtest {

using coretest::hex;
using coretest::messages;

// Waits, running events, until pred() holds (QTRY_VERIFY for GoogleTest).
template <class Pred>
bool waitUntil(Pred pred, int timeoutMs = 15000)
{
    return QTest::qWaitFor(pred, timeoutMs);
}

// The Msg_Id as the database holds it: the 8 bytes read little-endian.
inline qint64 littleEndian(const QByteArray &b8)
{
    quint64 v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | uchar(b8[i]);
    return qint64(v);
}

struct MsgIni {
    quint16 port = 7890;
    int delayTime = 0;
    int loopTime = 50;
    int checkTime = 60000;
    // >= 0: the link-test period, set through the controller's test hook
    // (CheckTime has a 10 s floor).
    int linkTestMs = -1;
    int recordThreads = 4;
    QString spCorpId = QStringLiteral("901234");
    QString passwd = QStringLiteral("secret");
    QString adoConn = QStringLiteral("sqlite:CMPP2.db");
    QString joinLongMO = QStringLiteral("0");
    int longMOTimeout = 600;
    QString extra; // more "Key=value\r\n" lines
};

inline void writeIni(const TestHome &home, const MsgIni &o)
{
    home.write(QStringLiteral("CMPP2.ini"),
               QStringLiteral("[Option]\r\nIP=127.0.0.1\r\nPort=%1\r\nDelayTime=%2\r\nLoopTime=%3\r\n"
                              "CheckTime=%4\r\nRecordThreads=%5\r\nSPCorpID=%6\r\nPasswd=%7\r\n"
                              "AdoConn=%8\r\nCanPackBadWord=0\r\nBaseFetchFlag=1\r\n"
                              "JoinLongMO=%9\r\nLongMOTimeout=%10\r\n")
                   .arg(o.port)
                   .arg(o.delayTime)
                   .arg(o.loopTime)
                   .arg(o.checkTime)
                   .arg(o.recordThreads)
                   .arg(o.spCorpId, o.passwd, o.adoConn, o.joinLongMO)
                   .arg(o.longMOTimeout)
                   .toUtf8()
                   + o.extra.toUtf8());
    home.write(QStringLiteral("BadWord.DB"), QByteArray());
}

// A row of the outbound queue as an application would queue it.
struct QueuedRow {
    QString dest = QStringLiteral("13800000000");
    QString content = QStringLiteral("hello");
    int msgFmt = 15;
    int registeredDelivery = 0;
    int tpUdhi = 0;
    int lid = 0;
    int pkTotal = 1;
    int pkNumber = 1;
};

// n rows, each to a handset of its own ("13900000000", "13900000001", ...).
inline QList<QueuedRow> handsetRows(int n)
{
    QList<QueuedRow> out;
    out.reserve(n);
    for (int i = 0; i < n; ++i) {
        QueuedRow r;
        r.dest = QStringLiteral("139%1").arg(i, 8, 10, QLatin1Char('0'));
        r.content = QStringLiteral("row %1").arg(i);
        out.append(r);
    }
    return out;
}

// A column of a row from StoreView::rows(), named without regard to case
// (PostgreSQL gives the names folded to lower case).
inline QVariant column(const QVariantMap &row, const QString &name)
{
    for (auto it = row.cbegin(); it != row.cend(); ++it)
        if (it.key().compare(name, Qt::CaseInsensitive) == 0)
            return it.value();
    ADD_FAILURE() << "no column " << name.toStdString() << " in the row";
    return QVariant();
}

// The test's own connection to the program's store: the SQLite file in the
// program directory, or a plain QODBC (adoConn an ODBC string) or QPSQL
// (a libpq keyword string) connection to a database that already has its schema.
class StoreView {
public:
    explicit StoreView(const QString &programDir,
                       const QString &adoConn = QStringLiteral("sqlite:CMPP2.db"))
    {
        m_name = QStringLiteral("msgtest-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        if (!adoConn.startsWith(QLatin1String("sqlite:"))) {
            const bool libpq = store::parseConnectionString(adoConn, programDir).backend == store::Backend::Postgres;
            QSqlDatabase db = QSqlDatabase::addDatabase(libpq ? QStringLiteral("QPSQL") : QStringLiteral("QODBC"), m_name);
            if (libpq)
                db.setConnectOptions(adoConn);
            else
                db.setDatabaseName(adoConn);
            EXPECT_TRUE(db.open()) << db.lastError().text().toStdString();
            return;
        }
        // The program's own code creates the file with its schema and procedures.
        QString error;
        const store::ConnectionSpec spec = store::parseConnectionString(adoConn, programDir);
        auto created = store::Connection::open(spec, &error);
        EXPECT_TRUE(created) << error.toStdString();
        created.reset();

        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        db.setDatabaseName(spec.target);
        EXPECT_TRUE(db.open()) << db.lastError().text().toStdString();
        exec(QStringLiteral("PRAGMA busy_timeout = 10000"));
    }
    ~StoreView()
    {
        QSqlDatabase::database(m_name, false).close();
        QSqlDatabase::removeDatabase(m_name);
    }

    QSqlQuery exec(const QString &sql, const QVariantList &binds = {}) const
    {
        QSqlQuery q(QSqlDatabase::database(m_name, false));
        q.prepare(sql);
        for (const QVariant &v : binds)
            q.addBindValue(v);
        EXPECT_TRUE(q.exec()) << sql.toStdString() << ": " << q.lastError().text().toStdString();
        return q;
    }
    QVariant scalar(const QString &sql, const QVariantList &binds = {}) const
    {
        QSqlQuery q = exec(sql, binds);
        return q.next() ? q.value(0) : QVariant();
    }
    qint64 count(const QString &table, const QString &where = QStringLiteral("1=1")) const
    {
        return scalar(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2").arg(table, where))
            .toLongLong();
    }
    QList<QVariantMap> rows(const QString &sql) const
    {
        QList<QVariantMap> out;
        QSqlQuery q = exec(sql);
        while (q.next()) {
            QVariantMap m;
            const QSqlRecord r = q.record();
            for (int i = 0; i < r.count(); ++i)
                m.insert(r.fieldName(i), q.value(i));
            out.append(m);
        }
        return out;
    }

    void queue(const QList<QueuedRow> &rows) const
    {
        QSqlDatabase db = QSqlDatabase::database(m_name, false);
        db.transaction();
        for (const QueuedRow &r : rows)
            exec(QStringLiteral(
                     "INSERT INTO CMPP2_SendQueue (Dest_terminal_Id, Fee_terminal_Id, Msg_Content, "
                     "Msg_Fmt, Registered_Delivery, TP_udhi, LID, Pk_total, Pk_number, Service_Id, "
                     "Src_Id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'TEST', '10658000')"),
                 {r.dest, r.dest, r.content, r.msgFmt, r.registeredDelivery, r.tpUdhi, r.lid,
                  r.pkTotal, r.pkNumber});
        db.commit();
    }
    void setProcedure(const QString &name, const QString &body) const
    {
        exec(QStringLiteral("UPDATE CMPP2_Procedures SET body = ? WHERE name = ?"), {body, name});
    }
    // SQLite: from now on every fetch of the outbox (CMPP2_GETMESSAGE) leaves
    // a row in TestFetches, so that a test showing that nothing more goes out
    // waits for fetches to happen rather than for time to pass.
    void countFetches() const
    {
        exec(QStringLiteral("CREATE TABLE IF NOT EXISTS TestFetches (At INTEGER)"));
        const QString body = scalar(QStringLiteral(
                "SELECT body FROM CMPP2_Procedures WHERE name = 'CMPP2_GETMESSAGE'")).toString();
        setProcedure(QStringLiteral("CMPP2_GETMESSAGE"),
                     QStringLiteral("INSERT INTO TestFetches (At) VALUES (1);\n") + body);
    }
    qint64 fetches() const { return count(QStringLiteral("TestFetches")); }

private:
    QString m_name;
};

// A core and the simulator it talks to.
struct SimRig {
    coretest::CoreHome home;
    ismg::IsmgGateway sim;
    MsgIni ini;
    std::unique_ptr<StoreView> db;
    std::unique_ptr<Controller> core;

    explicit SimRig(const std::function<void(MsgIni &)> &tweak = {})
    {
        EXPECT_TRUE(sim.listen());
        ini.port = sim.port();
        if (tweak)
            tweak(ini);
        writeIni(home, ini);
        db = std::make_unique<StoreView>(home.path(), ini.adoConn);
        core = std::make_unique<Controller>(home.path());
        if (ini.linkTestMs >= 0)
            core->setLinkTestPeriodForTests(ini.linkTestMs);
    }
    ~SimRig()
    {
        if (core)
            core->shut();
        core.reset();
        db.reset();
    }

    bool startAndLogIn()
    {
        QSignalSpy accepted(core.get(), &Controller::loginAccepted);
        core->start();
        return accepted.count() > 0 || accepted.wait(10000);
    }
    void configure(const std::function<void(ismg::IsmgConfig &)> &change)
    {
        ismg::IsmgConfig c = sim.config();
        change(c);
        sim.setConfig(c);
    }
    // The activity log, for failure messages.
    std::string log() const { return messages(*core).join(QLatin1Char('\n')).toStdString(); }
    int linesWith(const QString &part) const
    {
        int n = 0;
        for (const QString &m : messages(*core))
            n += m.contains(part) ? 1 : 0;
        return n;
    }
};

} // namespace msgtest
