// Sending, reading states and inbound messages over real HTTP on each store:
// rows written as the request says, every refusal a problem document naming
// the field at fault, retries with a reference, rates, tokens and TLS.
#include <QDir>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>

#include "api/MessageRequest.h"
#include "store/ApiStore.h"
#include "tests/api/ApiFixture.h"

using namespace apitest;

namespace {

QList<qint64> idsOf(const Answer &a)
{
    QList<qint64> ids;
    for (const QJsonValue &v : a.json().value(QStringLiteral("ids")).toArray())
        ids << v.toInteger();
    return ids;
}

} // namespace

// One row per recipient, written before the 202, with the fields the request
// named and the table's defaults for the rest.
TEST_P(ApiOnStore, SendWritesOneQueueRowPerRecipientWithTheRequestsFields)
{
    HttpClient http(start());
    const Answer a = http.request("POST", "/v1/messages",
                                  R"({"to":["13800138000","+8613900139000"],"text":"你好，世界","report":true,)"
                                  R"("from":"10657001","service_id":"HELP","priority":3})");
    ASSERT_EQ(a.status, 202) << a.body.toStdString();
    EXPECT_EQ(a.header("content-type"), "application/json");
    const QList<qint64> ids = idsOf(a);
    ASSERT_EQ(ids.size(), 2);
    const auto rows = store().rows(QStringLiteral(
        "SELECT ID, Dest_terminal_Id, Msg_Content, Msg_Fmt, Registered_Delivery, Src_Id, Service_Id, Msg_level, "
        "FeeType, FeeCode, TP_udhi, MT_Status, MT_BaseFetchFlag FROM CMPP2_SendQueue ORDER BY ID"));
    ASSERT_EQ(rows.size(), 2);
    const QStringList dests = {QStringLiteral("13800138000"), QStringLiteral("+8613900139000")};
    for (int i = 0; i < 2; ++i) {
        const QVariantList &r = rows[i];
        EXPECT_EQ(r[0].toLongLong(), ids[i]);
        EXPECT_EQ(r[1].toString(), dests[i]);
        EXPECT_EQ(r[2].toString(), QStringLiteral("你好，世界"));
        EXPECT_EQ(r[3].toInt(), 15);
        EXPECT_EQ(r[4].toInt(), 1);
        EXPECT_EQ(r[5].toString(), QStringLiteral("10657001"));
        EXPECT_EQ(r[6].toString(), QStringLiteral("HELP"));
        EXPECT_EQ(r[7].toInt(), 3);
        EXPECT_EQ(r[8].toString(), QStringLiteral("01"));  // the table's default
        EXPECT_EQ(r[9].toString(), QStringLiteral("000")); // the table's default
        EXPECT_EQ(r[10].toInt(), 0);
        EXPECT_EQ(r[11].toInt(), 0);
        EXPECT_EQ(r[12].toInt(), 1);
    }
}

// Quotes, semicolons and SQL words are values like any other.
TEST_P(ApiOnStore, HostileValuesAreStoredByteForByte)
{
    HttpClient http(start());
    const QString text = QStringLiteral("O'Brien\"; DROP TABLE CMPP2_SendQueue; -- \\ %' OR '1'='1");
    QJsonObject body{{QStringLiteral("to"), QStringLiteral("13800138000")},
                     {QStringLiteral("text"), text},
                     {QStringLiteral("service_id"), QStringLiteral("a';--\"x")},
                     {QStringLiteral("reference"), QStringLiteral("r'; DELETE FROM CMPP2_Api_Request;--")}};
    const Answer a = http.request("POST", "/v1/messages", QJsonDocument(body).toJson());
    ASSERT_EQ(a.status, 202) << a.body.toStdString();
    EXPECT_EQ(store().scalar(QStringLiteral("SELECT Msg_Content FROM CMPP2_SendQueue")).toString(), text);
    EXPECT_EQ(store().scalar(QStringLiteral("SELECT Service_Id FROM CMPP2_SendQueue")).toString(),
              QStringLiteral("a';--\"x"));
    EXPECT_EQ(store().scalar(QStringLiteral("SELECT Reference FROM CMPP2_Api_Request")).toString(),
              QStringLiteral("r'; DELETE FROM CMPP2_Api_Request;--"));
}

// A long text becomes the segments of one long message: UCS-2, numbered,
// sharing the first segment's ID as their reference; the answer names the first.
TEST_P(ApiOnStore, LongTextIsQueuedAsNumberedSegmentsOfOneMessage)
{
    HttpClient http(start());
    const QString text = QString(150, QChar(u'长'));
    const Answer a = http.request("POST", "/v1/messages",
                                  QJsonDocument(QJsonObject{{QStringLiteral("to"), QStringLiteral("13800138000")},
                                                            {QStringLiteral("text"), text}})
                                      .toJson());
    ASSERT_EQ(a.status, 202) << a.body.toStdString();
    const QList<qint64> ids = idsOf(a);
    ASSERT_EQ(ids.size(), 1);
    const auto rows = store().rows(QStringLiteral(
        "SELECT ID, LID, TP_udhi, Pk_total, Pk_number, Msg_Fmt, Msg_Content FROM CMPP2_SendQueue ORDER BY ID"));
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0][0].toLongLong(), ids[0]);
    QString joined;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rows[i][1].toLongLong(), ids[0]);
        EXPECT_EQ(rows[i][2].toInt(), 1);
        EXPECT_EQ(rows[i][3].toInt(), 3);
        EXPECT_EQ(rows[i][4].toInt(), i + 1);
        EXPECT_EQ(rows[i][5].toInt(), 8);
        joined += rows[i][6].toString();
    }
    EXPECT_EQ(rows[0][6].toString().size(), 67);
    EXPECT_EQ(joined, text);
}

// Every refusal: its status, a problem document, the field at fault, and
// nothing written.
TEST_P(ApiOnStore, BadRequestsGetProblemDocumentsNamingTheField)
{
    struct Case {
        const char *what;
        QByteArray path;
        QByteArray body;
        int status;
        const char *pointer; // nullptr: no pointer expected
    };
    const QByteArray hundredAndOne = [] {
        QByteArray list = "[";
        for (int i = 0; i < 101; ++i)
            list += (i ? ",\"1380013" : "\"1380013") + QByteArray::number(1000 + i) + '"';
        return list + ']';
    }();
    const QList<Case> cases = {
        {"malformed JSON", "/v1/messages", R"({"to":"13800138000","text":)", 400, nullptr},
        {"not an object", "/v1/messages", R"(["13800138000"])", 422, ""},
        {"to missing", "/v1/messages", R"({"text":"hi"})", 422, "/to"},
        {"to a number", "/v1/messages", R"({"to":13800138000,"text":"hi"})", 422, "/to"},
        {"a recipient a number", "/v1/messages", R"({"to":["13800138000",13900139000],"text":"hi"})", 422, "/to/1"},
        {"not a handset number", "/v1/messages", R"({"to":["13800138000","138-0013-8000"],"text":"hi"})", 422, "/to/1"},
        {"too long a number", "/v1/messages", R"({"to":"1234567890123456789012","text":"hi"})", 422, "/to"},
        {"101 recipients", "/v1/messages", R"({"to":)" + hundredAndOne + R"(,"text":"hi"})", 422, "/to"},
        {"no recipient", "/v1/messages", R"({"to":[],"text":"hi"})", 422, "/to"},
        {"text missing", "/v1/messages", R"({"to":"13800138000"})", 422, "/text"},
        {"text a number", "/v1/messages", R"({"to":"13800138000","text":5})", 422, "/text"},
        {"text empty", "/v1/messages", R"({"to":"13800138000","text":""})", 422, "/text"},
        {"lone surrogate", "/v1/messages", R"({"to":"13800138000","text":"a\ud800b"})", 422, "/text"},
        {"report not a flag", "/v1/messages", R"({"to":"13800138000","text":"hi","report":"yes"})", 422, "/report"},
        {"unknown field", "/v1/messages", R"({"to":"13800138000","text":"hi","colour":"red"})", 422, "/colour"},
        {"priority out of range", "/v1/messages", R"({"to":"13800138000","text":"hi","priority":10})", 422, "/priority"},
        {"fee_type not two digits", "/v1/messages", R"({"to":"13800138000","text":"hi","fee_type":"1"})", 422, "/fee_type"},
        {"service_id too long", "/v1/messages", R"({"to":"13800138000","text":"hi","service_id":"ABCDEFGHIJK"})", 422, "/service_id"},
        {"from not digits", "/v1/messages", R"({"to":"13800138000","text":"hi","from":"10657x"})", 422, "/from"},
        {"batch: a bad message", "/v1/messages/batch",
         R"({"messages":[{"to":"13800138000","text":"a"},{"to":"x","text":"b"}]})", 422, "/messages/1/to"},
        {"batch: not a list", "/v1/messages/batch", R"({"messages":{}})", 422, "/messages"},
        {"batch: a reference twice", "/v1/messages/batch",
         R"({"messages":[{"to":"13800138000","text":"a","reference":"r"},{"to":"13800138000","text":"b","reference":"r"}]})",
         422, "/messages/1/reference"},
    };
    HttpClient http(start());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Answer a = http.request("POST", c.path, c.body);
        EXPECT_EQ(a.status, c.status) << a.body.toStdString();
        EXPECT_EQ(a.header("content-type"), "application/problem+json");
        const QJsonObject p = a.json();
        EXPECT_EQ(p.value(QStringLiteral("status")).toInt(), c.status);
        EXPECT_TRUE(p.value(QStringLiteral("type")).toString().startsWith(QStringLiteral("urn:cmpp2sp:problem:")));
        EXPECT_FALSE(p.value(QStringLiteral("detail")).toString().isEmpty());
        if (c.pointer) {
            EXPECT_EQ(p.value(QStringLiteral("pointer")).toString(), QString::fromLatin1(c.pointer));
        } else {
            EXPECT_FALSE(p.contains(QStringLiteral("pointer")));
        }
    }
    EXPECT_EQ(store().count(QStringLiteral("CMPP2_SendQueue")), 0);
}

// What the server refuses before any handler: token, path, method, size.
TEST_P(ApiOnStore, RefusalsBeforeTheBodyAreProblemDocumentsToo)
{
    struct Case {
        const char *what;
        QByteArray request; // raw bytes
        int status;
        QByteArray header, value; // a header the answer must carry
    };
    const QByteArray ok = R"({"to":"13800138000","text":"hi"})";
    const QByteArray len = QByteArray::number(ok.size());
    const QList<Case> cases = {
        {"no token", "POST /v1/messages HTTP/1.1\r\nContent-Length: " + len + "\r\n\r\n" + ok, 401,
         "www-authenticate", "Bearer"},
        {"unknown token",
         "POST /v1/messages HTTP/1.1\r\nAuthorization: Bearer test-token-0123456788\r\nContent-Length: " + len
             + "\r\n\r\n" + ok,
         401, "www-authenticate", "Bearer"},
        {"not a bearer token",
         "POST /v1/messages HTTP/1.1\r\nAuthorization: Basic " + kToken + "\r\nContent-Length: " + len + "\r\n\r\n" + ok,
         401, "www-authenticate", "Bearer"},
        {"unknown path", "GET /v1/nothing HTTP/1.1\r\nAuthorization: Bearer " + kToken + "\r\n\r\n", 404, {}, {}},
        {"wrong method", "DELETE /v1/messages HTTP/1.1\r\nAuthorization: Bearer " + kToken + "\r\n\r\n", 405, "allow",
         "POST"},
        {"GET on the batch", "GET /v1/messages/batch HTTP/1.1\r\nAuthorization: Bearer " + kToken + "\r\n\r\n", 405,
         "allow", "POST"},
        {"no such message", "GET /v1/messages/987654 HTTP/1.1\r\nAuthorization: Bearer " + kToken + "\r\n\r\n", 404,
         {}, {}},
        {"not a message id", "GET /v1/messages/abc HTTP/1.1\r\nAuthorization: Bearer " + kToken + "\r\n\r\n", 404,
         {}, {}},
        {"body over 1 MB",
         "POST /v1/messages HTTP/1.1\r\nAuthorization: Bearer " + kToken + "\r\nContent-Length: 1048577\r\n\r\n", 413,
         {}, {}},
        {"not JSON", "POST /v1/messages HTTP/1.1\r\nAuthorization: Bearer " + kToken
                         + "\r\nContent-Type: text/plain\r\nContent-Length: " + len + "\r\n\r\n" + ok,
         415, {}, {}},
        {"bad cursor", "GET /v1/inbound?after=x HTTP/1.1\r\nAuthorization: Bearer " + kToken + "\r\n\r\n", 400, {},
         {}},
    };
    const quint16 port = start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HttpClient http(port);
        const Answer a = http.raw(c.request);
        EXPECT_EQ(a.status, c.status) << a.body.toStdString();
        EXPECT_EQ(a.header("content-type"), "application/problem+json");
        EXPECT_EQ(a.json().value(QStringLiteral("status")).toInt(), c.status);
        if (!c.header.isEmpty()) {
            EXPECT_EQ(a.header(c.header), c.value);
        }
    }
    EXPECT_EQ(store().count(QStringLiteral("CMPP2_SendQueue")), 0);
}

// A retry with the same reference and body gets the same ids and writes
// nothing; another body under that reference is a conflict; another token
// has references of its own.
TEST_P(ApiOnStore, AReferenceMakesARetrySafe)
{
    HttpClient http(start());
    const QByteArray body = R"({"to":["13800138000","13900139000"],"text":"hi","reference":"order-17"})";
    // The same body with its keys in another order and other blanks.
    const QByteArray same = R"({ "reference" : "order-17", "text":"hi", "to":["13800138000","13900139000"] })";
    const Answer first = http.request("POST", "/v1/messages", body);
    ASSERT_EQ(first.status, 202) << first.body.toStdString();
    const Answer again = http.request("POST", "/v1/messages", same);
    ASSERT_EQ(again.status, 202) << again.body.toStdString();
    EXPECT_EQ(idsOf(again), idsOf(first));
    EXPECT_EQ(store().count(QStringLiteral("CMPP2_SendQueue")), 2);

    const Answer other = http.request("POST", "/v1/messages",
                                      R"({"to":["13800138000","13900139000"],"text":"ho","reference":"order-17"})");
    EXPECT_EQ(other.status, 409);
    EXPECT_EQ(other.json().value(QStringLiteral("pointer")).toString(), QStringLiteral("/reference"));
    EXPECT_EQ(store().count(QStringLiteral("CMPP2_SendQueue")), 2);

    const Answer otherToken = http.request("POST", "/v1/messages", body, kOtherToken);
    ASSERT_EQ(otherToken.status, 202);
    EXPECT_NE(idsOf(otherToken), idsOf(first));
    EXPECT_EQ(store().count(QStringLiteral("CMPP2_SendQueue")), 4);

    // In a batch: a known reference answers with its ids, a conflicting one
    // refuses the whole batch.
    const Answer batch = http.request(
        "POST", "/v1/messages/batch",
        R"({"messages":[{"to":"13700137000","text":"new"},)" + body + "]}");
    ASSERT_EQ(batch.status, 202) << batch.body.toStdString();
    const QJsonArray perMessage = batch.json().value(QStringLiteral("messages")).toArray();
    ASSERT_EQ(perMessage.size(), 2);
    EXPECT_EQ(perMessage[1].toObject().value(QStringLiteral("ids")).toArray().toVariantList().value(0).toLongLong(),
              idsOf(first).value(0));
    EXPECT_EQ(store().count(QStringLiteral("CMPP2_SendQueue")), 5);
    const Answer conflict = http.request(
        "POST", "/v1/messages/batch",
        R"({"messages":[{"to":"13700137000","text":"newer"},{"to":"13800138000","text":"x","reference":"order-17"}]})");
    EXPECT_EQ(conflict.status, 409);
    EXPECT_EQ(conflict.json().value(QStringLiteral("pointer")).toString(), QStringLiteral("/messages/1/reference"));
    EXPECT_EQ(store().count(QStringLiteral("CMPP2_SendQueue")), 5);
}

// A token with rate=2: two messages go, the third is refused with the time
// to wait, and nothing of it is written.
TEST_P(ApiOnStore, ATokenOverItsRateIsToldWhenToComeBack)
{
    HttpClient http(start());
    const Answer two = http.request("POST", "/v1/messages", R"({"to":["13800138000","13900139000"],"text":"a"})",
                                    kSlowToken);
    ASSERT_EQ(two.status, 202);
    const Answer third = http.request("POST", "/v1/messages", R"({"to":"13800138000","text":"b"})", kSlowToken);
    EXPECT_EQ(third.status, 429);
    EXPECT_GE(third.header("retry-after").toInt(), 1);
    EXPECT_EQ(third.header("content-type"), "application/problem+json");
    EXPECT_EQ(store().count(QStringLiteral("CMPP2_SendQueue")), 2);
    // Other tokens are not held back.
    EXPECT_EQ(http.request("POST", "/v1/messages", R"({"to":"13800138000","text":"c"})").status, 202);
}

// The state of a message as the SQL tables tell it, step by step.
TEST_P(ApiOnStore, QueryFollowsTheMessageThroughTheTables)
{
    HttpClient http(start());
    const Answer sent = http.request("POST", "/v1/messages", R"({"to":"13800138000","text":"hi","report":true})");
    ASSERT_EQ(sent.status, 202);
    const qint64 id = idsOf(sent).value(0);
    const QByteArray path = "/v1/messages/" + QByteArray::number(id);
    auto state = [&] { return http.request("GET", path).json(); };

    QJsonObject s = state();
    EXPECT_EQ(s.value(QStringLiteral("state")).toString(), QStringLiteral("queued"));
    EXPECT_EQ(s.value(QStringLiteral("id")).toInteger(), id);
    EXPECT_EQ(s.value(QStringLiteral("to")).toString(), QStringLiteral("13800138000"));
    EXPECT_FALSE(s.value(QStringLiteral("queued_at")).toString().isEmpty());
    EXPECT_TRUE(s.value(QStringLiteral("sent_at")).isNull());

    const bool pg = GetParam() == Db::Postgres;
    const QString now = pg ? QStringLiteral("localtimestamp(0)") : QStringLiteral("datetime('now','localtime')");
    ASSERT_TRUE(store().exec(QStringLiteral("UPDATE CMPP2_SendQueue SET MT_Status = 1, MT_SequenceID = 7, MT_Date = %1 "
                                            "WHERE ID = ?").arg(now), {id}));
    ASSERT_TRUE(store().exec(QStringLiteral("INSERT INTO CMPP2_Submit (ID, MT_SequenceID, MT_Date, Dest_terminal_Id) "
                                            "SELECT ID, MT_SequenceID, MT_Date, Dest_terminal_Id FROM CMPP2_SendQueue "
                                            "WHERE ID = ?"), {id}));
    s = state();
    EXPECT_EQ(s.value(QStringLiteral("state")).toString(), QStringLiteral("sent"));
    EXPECT_FALSE(s.value(QStringLiteral("sent_at")).toString().isEmpty());

    ASSERT_TRUE(store().exec(QStringLiteral("UPDATE CMPP2_Submit SET Msg_Id = 1234567890123 WHERE ID = ?"), {id}));
    s = state();
    EXPECT_EQ(s.value(QStringLiteral("state")).toString(), QStringLiteral("accepted"));
    EXPECT_EQ(s.value(QStringLiteral("msg_id")).toString(), QStringLiteral("1234567890123"));

    ASSERT_TRUE(store().exec(QStringLiteral("INSERT INTO CMPP2_Report (Msg_Id, MT_Msg_Id, Stat, Done_time) "
                                            "VALUES (99, 1234567890123, 'DELIVRD', '2612151830')")));
    ASSERT_TRUE(store().exec(QStringLiteral("UPDATE CMPP2_Submit SET Stat = 'DELIVRD' WHERE ID = ?"), {id}));
    s = state();
    EXPECT_EQ(s.value(QStringLiteral("state")).toString(), QStringLiteral("delivered"));
    EXPECT_EQ(s.value(QStringLiteral("stat")).toString(), QStringLiteral("DELIVRD"));
    EXPECT_TRUE(s.value(QStringLiteral("done_at")).toString().startsWith(QStringLiteral("2026-12-15T18:30:00")))
        << s.value(QStringLiteral("done_at")).toString().toStdString();

    ASSERT_TRUE(store().exec(QStringLiteral("UPDATE CMPP2_Submit SET Stat = 'EXPIRED' WHERE ID = ?"), {id}));
    EXPECT_EQ(state().value(QStringLiteral("state")).toString(), QStringLiteral("undelivered"));

    // Refused by the gateway: the error copy of that send.
    ASSERT_TRUE(store().exec(QStringLiteral("UPDATE CMPP2_Submit SET Msg_Id = NULL, Stat = NULL WHERE ID = ?"), {id}));
    ASSERT_TRUE(store().exec(QStringLiteral("INSERT INTO CMPP2_Submit_Error (MT_SequenceID, MT_Date, ErrorCode, ErrorInfo) "
                                            "SELECT MT_SequenceID, MT_Date, 9, 'bad number' FROM CMPP2_Submit WHERE ID = ?"),
                             {id}));
    s = state();
    EXPECT_EQ(s.value(QStringLiteral("state")).toString(), QStringLiteral("failed"));
    EXPECT_EQ(s.value(QStringLiteral("error_code")).toInteger(), 9);
    EXPECT_EQ(s.value(QStringLiteral("error_text")).toString(), QStringLiteral("bad number"));
}

// Inbound messages page by page, in arrival order, from a cursor.
TEST_P(ApiOnStore, InboundPagesFollowTheCursor)
{
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(store().exec(QStringLiteral("INSERT INTO CMPP2_Deliver (Msg_Id, Dest_Id, Service_Id, Src_terminal_Id, "
                                                "Msg_Content, Recv_Date) VALUES (?, '10657001', 'HELP', ?, ?, "
                                                "'2026-12-15 18:00:00')"),
                                 {i + 1, QStringLiteral("1380013800%1").arg(i), QStringLiteral("回复%1").arg(i)}));
    HttpClient http(start());
    const QJsonObject first = http.request("GET", "/v1/inbound?limit=3").json();
    const QJsonArray page = first.value(QStringLiteral("messages")).toArray();
    ASSERT_EQ(page.size(), 3);
    EXPECT_EQ(page[0].toObject().value(QStringLiteral("text")).toString(), QStringLiteral("回复0"));
    EXPECT_EQ(page[0].toObject().value(QStringLiteral("from")).toString(), QStringLiteral("13800138000"));
    EXPECT_EQ(page[0].toObject().value(QStringLiteral("to")).toString(), QStringLiteral("10657001"));
    EXPECT_EQ(page[0].toObject().value(QStringLiteral("service_id")).toString(), QStringLiteral("HELP"));
    EXPECT_TRUE(page[0].toObject().value(QStringLiteral("received_at")).toString().startsWith(
        QStringLiteral("2026-12-15T18:00:00")));
    const QByteArray next = first.value(QStringLiteral("next")).toString().toLatin1();
    const QJsonObject second = http.request("GET", "/v1/inbound?after=" + next + "&limit=3").json();
    const QJsonArray rest = second.value(QStringLiteral("messages")).toArray();
    ASSERT_EQ(rest.size(), 2);
    EXPECT_EQ(rest[1].toObject().value(QStringLiteral("text")).toString(), QStringLiteral("回复4"));
    const QByteArray end = second.value(QStringLiteral("next")).toString().toLatin1();
    EXPECT_EQ(http.request("GET", "/v1/inbound?after=" + end).json().value(QStringLiteral("messages")).toArray().size(), 0);
}

// 10,000 messages in one request, one transaction.
TEST_P(ApiOnStore, ABatchOfTenThousandIsOneRequest)
{
    QByteArray body = R"({"messages":[)";
    for (int i = 0; i < 10000; ++i)
        body += (i ? "," : "") + QByteArray(R"({"to":"138)") + QByteArray::number(10000000 + i) + R"(","text":"m"})";
    body += "]}";
    HttpClient http(start());
    const Answer a = http.request("POST", "/v1/messages/batch", body);
    ASSERT_EQ(a.status, 202) << a.body.left(300).toStdString();
    EXPECT_EQ(idsOf(a).size(), 10000);
    EXPECT_EQ(store().count(QStringLiteral("CMPP2_SendQueue")), 10000);
    QByteArray tooMany = R"({"messages":[)";
    for (int i = 0; i < 10001; ++i)
        tooMany += (i ? "," : "") + QByteArray(R"({"to":"13800138000","text":"m"})");
    tooMany += "]}";
    const Answer refused = http.request("POST", "/v1/messages/batch", tooMany);
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.json().value(QStringLiteral("pointer")).toString(), QStringLiteral("/messages"));
}

// A batch mixing columns, recipients, a long text and a reference: the
// messages' rows are written together where they can be, and every ID the
// answer gives names the row of that message and recipient, in request order.
TEST_P(ApiOnStore, AMixedBatchGetsTheIdsOfItsOwnRowsInOrder)
{
    const QString hostile = QStringLiteral("a\"b'c;\\ 你好");
    const QJsonArray messages = {
        QJsonObject{{QStringLiteral("to"), QJsonArray{QStringLiteral("13800000001"), QStringLiteral("13800000002")}},
                    {QStringLiteral("text"), hostile}},
        QJsonObject{{QStringLiteral("to"), QStringLiteral("13800000003")}, {QStringLiteral("text"), QStringLiteral("t3")}},
        QJsonObject{{QStringLiteral("to"), QStringLiteral("13800000004")},
                    {QStringLiteral("text"), QStringLiteral("t4")},
                    {QStringLiteral("service_id"), QStringLiteral("SVC")}},
        QJsonObject{{QStringLiteral("to"), QStringLiteral("13800000005")}, {QStringLiteral("text"), QString(150, QChar(u'长'))}},
        QJsonObject{{QStringLiteral("to"), QStringLiteral("13800000006")},
                    {QStringLiteral("text"), QStringLiteral("t6")},
                    {QStringLiteral("reference"), QStringLiteral("ref-6")}},
        QJsonObject{{QStringLiteral("to"), QStringLiteral("13800000007")}, {QStringLiteral("text"), QStringLiteral("t7")}},
    };
    HttpClient http(start());
    const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("messages"), messages}}).toJson();
    const Answer a = http.request("POST", "/v1/messages/batch", body);
    ASSERT_EQ(a.status, 202) << a.body.toStdString();
    const QList<qint64> ids = idsOf(a);
    ASSERT_EQ(ids.size(), 7);
    for (int i = 1; i < ids.size(); ++i)
        EXPECT_LT(ids[i - 1], ids[i]) << "IDs follow the request's order";

    struct Expected {
        const char *to;
        QString text; // of the first segment
        QString serviceId;
    };
    const QList<Expected> expected = {
        {"13800000001", hostile, {}}, {"13800000002", hostile, {}}, {"13800000003", QStringLiteral("t3"), {}},
        {"13800000004", QStringLiteral("t4"), QStringLiteral("SVC")}, {"13800000005", {}, {}},
        {"13800000006", QStringLiteral("t6"), {}}, {"13800000007", QStringLiteral("t7"), {}},
    };
    for (int i = 0; i < ids.size(); ++i) {
        const auto rows = store().rows(
            QStringLiteral("SELECT Dest_terminal_Id, Msg_Content, Service_Id, Pk_number FROM CMPP2_SendQueue WHERE ID = ?"),
            {ids[i]});
        ASSERT_EQ(rows.size(), 1) << i;
        EXPECT_EQ(rows[0][0].toString(), QLatin1String(expected[i].to)) << i;
        if (!expected[i].text.isEmpty())
            EXPECT_EQ(rows[0][1].toString(), expected[i].text) << i;
        EXPECT_EQ(rows[0][2].toString(), expected[i].serviceId) << i;
        EXPECT_EQ(rows[0][3].toInt(), 1) << i;
    }
    EXPECT_EQ(store().count(QStringLiteral("CMPP2_SendQueue")), 6 + 3); // the long text is three segments
    // The same batch again: the referenced message keeps its ID, the others are new.
    const Answer again = http.request("POST", "/v1/messages/batch", body);
    ASSERT_EQ(again.status, 202) << again.body.toStdString();
    EXPECT_EQ(idsOf(again).at(5), ids[5]);
    EXPECT_GT(idsOf(again).at(0), ids.last());
}

// Requests written together share one commit; a conflict takes back its own
// request's rows and nothing of the others.
TEST_P(ApiOnStore, RequestsSharingACommitKeepTheirOwnOutcomes)
{
    auto message = [](const QString &to, const QString &text, const QString &reference) {
        store::ApiMessage m;
        m.to << to;
        api::textParts(text, &m.parts);
        m.reference = reference;
        m.bodyHash = text.toUtf8().toHex(); // stands for the body's hash
        return m;
    };
    ASSERT_EQ(store::queueMessages(store().conn(), QStringLiteral("app"),
                                   {message(QStringLiteral("13800138000"), QStringLiteral("first"), QStringLiteral("r1"))}, 1)
                  .kind,
              store::QueueOutcome::Queued);
    const QList<store::ApiRequest> requests = {
        {QStringLiteral("app"), {message(QStringLiteral("13900139000"), QStringLiteral("a"), QString())}},
        // A new message, then one reusing r1 with another body: the request is refused whole.
        {QStringLiteral("app"), {message(QStringLiteral("13700137000"), QStringLiteral("b"), QString()),
                                 message(QStringLiteral("13800138000"), QStringLiteral("other"), QStringLiteral("r1"))}},
        {QStringLiteral("app"), {message(QStringLiteral("13600136000"), QStringLiteral("c"), QStringLiteral("r2"))}},
    };
    const QList<store::QueueOutcome> outcomes = store::queueRequests(store().conn(), requests, 1);
    ASSERT_EQ(outcomes.size(), 3);
    EXPECT_EQ(outcomes[0].kind, store::QueueOutcome::Queued);
    EXPECT_EQ(outcomes[1].kind, store::QueueOutcome::Conflict);
    EXPECT_EQ(outcomes[1].conflictIndex, 1);
    EXPECT_EQ(outcomes[2].kind, store::QueueOutcome::Queued);
    const auto dests = store().rows(QStringLiteral("SELECT Dest_terminal_Id FROM CMPP2_SendQueue ORDER BY ID"));
    QStringList got;
    for (const QVariantList &r : dests)
        got << r[0].toString();
    EXPECT_EQ(got, (QStringList{QStringLiteral("13800138000"), QStringLiteral("13900139000"), QStringLiteral("13600136000")}));
    EXPECT_EQ(store().count(QStringLiteral("CMPP2_Api_Request")), 2);
}

INSTANTIATE_TEST_SUITE_P(, ApiOnStore, ::testing::Values(Db::Sqlite, Db::Postgres), storetest::dbName);

// A store that cannot be reached: 503 with the time to wait, nothing promised.
TEST(ApiStore, UnreachableStoreAnswers503WithRetryAfter)
{
    QTemporaryDir home;
    writePrivate(home.filePath(QStringLiteral("ApiTokens")), "app " + kToken + "\n");
    api::ApiConfig config;
    config.tokenFile = home.filePath(QStringLiteral("ApiTokens"));
    // Nothing listens on port 1.
    config.database = store::parseConnectionString(
        QStringLiteral("Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=1;Database=x;Uid=x;Pwd=x;"), home.path(),
        {QStringLiteral("PostgreSQL Unicode")});
    api::ApiStats stats;
    api::ApiService service(config, stats);
    QString error;
    const quint16 port = service.start(&error);
    ASSERT_NE(port, 0) << error.toStdString();
    HttpClient http(port);
    const Answer a = http.request("POST", "/v1/messages", R"({"to":"13800138000","text":"hi"})");
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.header("retry-after"), "5");
    EXPECT_EQ(a.header("content-type"), "application/problem+json");
    EXPECT_FALSE(a.body.contains("Pwd"));
}

// The token file: private to the owner, or the API does not start, and the
// line says why without a token in it.
TEST(ApiTokens, AFileOthersCanReadOrThatIsMalformedStopsTheStart)
{
    struct Case {
        const char *what;
        QByteArray content;
        QFile::Permissions mode;
        const char *expect; // part of the line; empty: starts
    };
    const QFile::Permissions owner = QFile::ReadOwner | QFile::WriteOwner;
    const QList<Case> cases = {
        {"private", "app " + kToken + " rate=100\n# a comment\n", owner, ""},
        {"group may read", "app " + kToken + "\n", owner | QFile::ReadGroup, "open to group or others (mode 0640)"},
        {"others may read", "app " + kToken + "\n", owner | QFile::ReadOther, "open to group or others (mode 0604)"},
        {"short token", "app short\n", owner, "line 1 is not"},
        {"bad rate", "app " + kToken + " rate=fast\n", owner, "line 1 is not"},
        {"empty", "\n", owner, "holds no token"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir home;
        const QString path = home.filePath(QStringLiteral("ApiTokens"));
        writePrivate(path, c.content, c.mode);
        api::Tokens tokens;
        QString error;
        const bool loaded = tokens.load(path, &error);
        EXPECT_EQ(loaded, QByteArray(c.expect).isEmpty()) << error.toStdString();
        EXPECT_TRUE(error.contains(QLatin1String(c.expect))) << error.toStdString();
        EXPECT_FALSE(error.contains(QString::fromLatin1(kToken)));
        if (loaded) {
            EXPECT_EQ(tokens.find(kToken)->rate, 100);
            EXPECT_FALSE(tokens.find(kToken + "x"));
            EXPECT_FALSE(tokens.find(QByteArray()));
        }
    }
    QTemporaryDir home;
    api::Tokens tokens;
    QString error;
    EXPECT_FALSE(tokens.load(home.filePath(QStringLiteral("missing")), &error));
    EXPECT_TRUE(error.contains(QStringLiteral("cannot be read")));
}

// HTTPS with a certificate made for the test.
TEST(ApiTls, SendsOverHttpsWithTheConfiguredCertificate)
{
    QTemporaryDir home;
    const QString cert = home.filePath(QStringLiteral("api.crt"));
    const QString key = home.filePath(QStringLiteral("api.key"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                   QStringLiteral("-nodes"), QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert,
                   QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")});
    ASSERT_TRUE(openssl.waitForFinished(60000));
    ASSERT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();

    storetest::Store store(Db::Sqlite);
    QString error;
    ASSERT_TRUE(store.setUp(&error)) << error.toStdString();
    writePrivate(home.filePath(QStringLiteral("ApiTokens")), "app " + kToken + "\n");
    api::ApiConfig config;
    config.tokenFile = home.filePath(QStringLiteral("ApiTokens"));
    config.certificate = cert;
    config.privateKey = key;
    config.database = store.spec();
    api::ApiStats stats;
    api::ApiService service(config, stats);
    const quint16 port = service.start(&error);
    ASSERT_NE(port, 0) << error.toStdString();
    EXPECT_TRUE(service.usesTls());

    HttpClient https(port, true);
    const Answer a = https.request("POST", "/v1/messages", R"({"to":"13800138000","text":"secure"})");
    ASSERT_EQ(a.status, 202) << a.body.toStdString();
    // Kept alive over the same session.
    const Answer again = https.request("GET", "/v1/messages/" + QByteArray::number(idsOf(a).value(0)));
    EXPECT_EQ(again.json().value(QStringLiteral("state")).toString(), QStringLiteral("queued"));
    EXPECT_EQ(store.count(QStringLiteral("CMPP2_SendQueue")), 1);

    // A client speaking plain HTTP to it gets no answer it could take for one.
    HttpClient plain(port);
    QTcpSocket raw;
    raw.connectToHost(QStringLiteral("127.0.0.1"), port);
    ASSERT_TRUE(raw.waitForConnected(5000));
    raw.write("GET /v1/openapi.json HTTP/1.1\r\n\r\n");
    raw.waitForReadyRead(3000);
    EXPECT_FALSE(raw.readAll().startsWith("HTTP/1.1 200"));
}

// The document is served as it is compiled in.
TEST(ApiDocument, OpenApiDocumentIsServedWithoutAToken)
{
    storetest::Store store(Db::Sqlite);
    QString error;
    ASSERT_TRUE(store.setUp(&error)) << error.toStdString();
    QTemporaryDir home;
    writePrivate(home.filePath(QStringLiteral("ApiTokens")), "app " + kToken + "\n");
    api::ApiConfig config;
    config.tokenFile = home.filePath(QStringLiteral("ApiTokens"));
    config.database = store.spec();
    api::ApiStats stats;
    api::ApiService service(config, stats);
    HttpClient http(service.start(&error));
    const Answer a = http.request("GET", "/v1/openapi.json", {}, {});
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.json().value(QStringLiteral("openapi")).toString(), QStringLiteral("3.1.0"));
    QFile source(QStringLiteral(CMPP2_SOURCE_DIR "/api/openapi.json"));
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    EXPECT_EQ(a.body, source.readAll());
    // Counted by route and status for /metrics.
    EXPECT_EQ(stats.requests().value({"/v1/openapi.json", 200}), 1u);
}

