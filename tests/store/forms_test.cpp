// One PostgreSQL schema reached two ways, through ODBC (psqlODBC) and through
// libpq (QPSQL): the same calls must give the same result sets and leave the
// same rows, whatever each driver makes of types, texts and dates.
#include <QDateTime>
#include <QSqlRecord>
#include <gtest/gtest.h>
#include <ctime>
#include <functional>

#include "StoreFixture.h"
#include "cmpp/Gbk.h"

using storetest::Db;
using storetest::Store;

namespace {

// The process's time zone for the span of a test (dates are written in one
// zone by QPSQL and read back in another when the driver gets it wrong).
class TimeZone {
public:
    explicit TimeZone(const char *zone) : m_old(qgetenv("TZ")), m_had(qEnvironmentVariableIsSet("TZ"))
    {
        qputenv("TZ", zone);
        tzset();
    }
    ~TimeZone()
    {
        if (m_had)
            qputenv("TZ", m_old);
        else
            qunsetenv("TZ");
        tzset();
    }

private:
    QByteArray m_old;
    bool m_had;
};

store::ProcParams deliverParams(qint64 msgId, const QByteArray &gbkText)
{
    return {{"@Msg_ID", msgId}, {"@Dest_Id", QByteArray("1065800")}, {"@Service_Id", QByteArray("HELP")},
            {"@TP_pid", quint8(0)}, {"@TP_udhi", quint8(0)}, {"@Msg_Fmt", quint8(15)},
            {"@Src_terminal_Id", QByteArray("13800138000")}, {"@Registered_Delivery", quint8(0)},
            {"@Msg_Length", qint64(gbkText.size())}, {"@Msg_Content", gbkText}};
}

store::ProcParams reportParams(qint64 msgId, qint64 mtMsgId, const QByteArray &stat)
{
    return {{"@Msg_ID", msgId}, {"@Dest_Id", QByteArray("1065800")}, {"@Service_Id", QByteArray("HELP")},
            {"@TP_pid", quint8(0)}, {"@TP_udhi", quint8(0)}, {"@Msg_Fmt", quint8(0)},
            {"@Src_terminal_Id", QByteArray("13800138000")}, {"@Registered_Delivery", quint8(1)},
            {"@Msg_Length", quint8(60)}, {"@MT_Msg_Id", mtMsgId}, {"@Stat", stat},
            {"@Submit_time", QByteArray("2401011200")}, {"@Done_time", QByteArray("2401011201")},
            {"@Dest_terminal_Id", QByteArray("13800138000")}, {"@SMSC_sequence", quint32(4000000000u)}};
}

struct Call {
    const char *procedure;
    store::ProcParams params;
    bool rows = false; // a result set (ODBC gives a function returning void one row of NULL; libpq none)
};

// The life of three queued rows, as the program makes the calls: fetched,
// marked sent, answered, reported on, one refused by flow control, one
// rejected; an inbound message between them; replays where the journal
// would bring them.
const QList<Call> &calls()
{
    static const QList<Call> list = {
        {"CMPP2_GETMESSAGE", {{"@MT_BaseFetchFlag", "1"}}, true},
        {"CMPP2_UPDATESUBMIT", {{"@SubmitID", "1"}, {"@MT_SequenceID", qint64(11)}}, true},
        {"CMPP2_UPDATESUBMIT", {{"@SubmitID", "2"}, {"@MT_SequenceID", qint64(12)}}, true},
        {"CMPP2_UPDATESUBMIT", {{"@SubmitID", "3"}, {"@MT_SequenceID", qint64(13)}}, true},
        {"CMPP2_UPDATESUBMIT", {{"@SubmitID", "1"}, {"@MT_SequenceID", qint64(11)}}, true}, // a replay
        {"CMPP2_GETMESSAGE", {{"@MT_BaseFetchFlag", "1"}}, true},                          // nothing left
        {"CMPP2_SUBMITHISTORY", {{"@SequenceID", qint64(11)}, {"@Msg_Id", qint64(0x7FFF000000000001)}}},
        {"CMPP2_RECEIVEREPORT", reportParams(5001, 0x7FFF000000000001, "DELIVRD")},
        {"CMPP2_RECEIVEREPORT", reportParams(5001, 0x7FFF000000000001, "DELIVRD")}, // a replay
        {"CMPP2_RECEIVEMESSAGE", deliverParams(7001, gbk::fromUnicode(QStringLiteral(u"退订 TD"))) },
        {"CMPP2_SUBMITRETRY", {{"@SequenceID", qint64(12)}}, true},
        {"CMPP2_GETMESSAGE", {{"@MT_BaseFetchFlag", "1"}}, true}, // the refused row again
        {"CMPP2_EXPIRESUBMIT", {{"@MT_BaseFetchFlag", qint64(1)}}, true},
    };
    return list;
}

// Every table the calls write, ordered, without the columns the server's
// clock fills (the two databases are not written in the same second).
const char *const kTables[] = {"CMPP2_SendQueue", "CMPP2_Submit", "CMPP2_Submit_Error", "CMPP2_Report",
                               "CMPP2_Deliver"};

QList<QVariantList> tableRows(Store &s, const QString &table)
{
    QList<QVariantList> out;
    for (QVariantList row : s.rows(QStringLiteral("SELECT * FROM %1 ORDER BY 1").arg(table))) {
        for (QVariant &v : row)
            if (v.typeId() == QMetaType::QDateTime)
                v = QStringLiteral("(date)");
        out.append(row);
    }
    return out;
}

struct Side {
    Store store;
    std::unique_ptr<store::Connection> conn; // with an InstanceId, as a program opens it
    QList<store::ResultSet> results;
};

} // namespace

TEST(PostgresForms, LibpqAndOdbcGiveTheSameRows)
{
    SKIP_WITHOUT_POSTGRES();
    const TimeZone shanghai("Asia/Shanghai");
    Side odbc{Store(Db::Postgres), nullptr, {}}, libpq{Store(Db::Libpq), nullptr, {}};
    for (Side *side : {&odbc, &libpq}) {
        QString error;
        ASSERT_TRUE(side->store.setUp(&error)) << error.toStdString();
        store::ConnectionSpec spec = side->store.spec();
        spec.instanceId = QStringLiteral("north");
        side->conn = store::Connection::open(spec, &error);
        ASSERT_TRUE(side->conn) << error.toStdString();
        for (const QString &text : {QStringLiteral(u"您的验证码是 1234"), QStringLiteral("plain"),
                                    QStringLiteral(u"第三条")})
            side->store.queue(QStringLiteral("13800000001"), text);
        for (const Call &c : calls()) {
            store::ResultSet rows;
            EXPECT_TRUE(side->conn->callProcedure(QLatin1String(c.procedure), c.params, &rows, &error))
                << c.procedure << ": " << error.toStdString();
            side->results.append(rows);
        }
        bool copied = false;
        EXPECT_TRUE(side->conn->copySubmitToError(13, 8, QStringLiteral(u"流量控制错"), &copied, &error))
            << error.toStdString();
        EXPECT_TRUE(copied);
        // The copy keeps its submission's date to the second, in any zone.
        EXPECT_EQ(side->store.scalar("SELECT COUNT(*) FROM CMPP2_Submit_Error e JOIN CMPP2_Submit s "
                                     "ON s.MT_SequenceID = e.MT_SequenceID AND s.MT_Date = e.MT_Date")
                      .toLongLong(),
                  1)
            << storetest::dbName(::testing::TestParamInfo<Db>(side->store.kind(), 0));
    }

    for (int i = 0; i < calls().size(); ++i) {
        SCOPED_TRACE(QStringLiteral("call %1, %2").arg(i).arg(QLatin1String(calls().at(i).procedure)).toStdString());
        const store::ResultSet &a = odbc.results.at(i), &b = libpq.results.at(i);
        if (!calls().at(i).rows) {
            EXPECT_TRUE(b.columns.isEmpty() && b.rows.isEmpty());
            continue;
        }
        QStringList ac = a.columns, bc = b.columns;
        for (QString &c : ac)
            c = c.toLower();
        for (QString &c : bc)
            c = c.toLower();
        EXPECT_EQ(ac, bc);
        EXPECT_EQ(a.rows, b.rows);
    }
    // The first fetch saw all three rows, the Chinese text intact.
    ASSERT_EQ(libpq.results.at(0).rows.size(), 3);
    EXPECT_EQ(libpq.results.at(0).rows.at(0).at(libpq.results.at(0).indexOf("Msg_Content")).toString(),
              QStringLiteral(u"您的验证码是 1234"));

    for (const char *table : kTables) {
        SCOPED_TRACE(table);
        const QList<QVariantList> rows = tableRows(odbc.store, QLatin1String(table));
        EXPECT_FALSE(rows.isEmpty());
        EXPECT_EQ(rows, tableRows(libpq.store, QLatin1String(table)));
    }
}
