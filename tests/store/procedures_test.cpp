// The procedure layer and the reference procedures, on the embedded SQLite
// store and on PostgreSQL through ODBC: the same calls, the same effects.
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlError>
#include <algorithm>
#include <gtest/gtest.h>

#include "StoreFixture.h"
#include "store/Database.h"
#include "store/SqlText.h"

using storetest::Db;
using storetest::Store;

namespace {

// The columns the submit loop relies on, in this order.
const QStringList kGetMessageColumns = {
    "ID", "LID", "TP_udhi", "Msg_Id", "Pk_total", "Pk_number", "Registered_Delivery", "Msg_level",
    "Service_Id", "Fee_UserType", "Fee_terminal_Id", "TP_pId", "Msg_Fmt", "FeeType", "FeeCode",
    "ValId_Time", "At_Time", "Src_Id", "Dest_terminal_Id", "Msg_Content", "Fee_terminal_type",
    "Dest_terminal_type", "LinkID"};

// What DeliverJob passes, with the names spelt as it spells them.
store::ProcParams messageParams(qint64 msgId, const QVariant &content, const QVariant &src = QByteArray("13800138000"))
{
    // Tests change entries by position: index 0 is the message id and index 1 the destination, so
    // a new entry belongs at the end. The newer sender type and LinkID are not passed, which means
    // these calls also rely on a procedure accepting the absence of parameters it declares.
    return {{"@Msg_ID", msgId},
            {"@Dest_Id", QByteArray("1065800")},
            {"@Service_Id", QByteArray("HELP")},
            {"@TP_pid", quint8(0)},
            {"@TP_udhi", quint8(0)},
            {"@Msg_Fmt", quint8(15)},
            {"@Src_terminal_Id", src},
            {"@Registered_Delivery", quint8(0)},
            {"@Msg_Length", quint8(8)},
            {"@Msg_Content", content}};
}

// msgId is the report's own id, while mtMsgId is the id of the submitted message it reports on.
// The SMSC_sequence of 4000000000 lies above the signed 32-bit maximum of 2147483647, so it also
// checks that the value is stored unsigned in effect.
store::ProcParams reportParams(qint64 msgId, qint64 mtMsgId, const QByteArray &stat)
{
    return {{"@Msg_ID", msgId},
            {"@Dest_Id", QByteArray("1065800")},
            {"@Service_Id", QByteArray("HELP")},
            {"@TP_pid", quint8(0)},
            {"@TP_udhi", quint8(0)},
            {"@Msg_Fmt", quint8(0)},
            {"@Src_terminal_Id", QByteArray("13800138000")},
            {"@Registered_Delivery", quint8(1)},
            {"@Msg_Length", quint8(60)},
            {"@MT_Msg_Id", mtMsgId},
            {"@Stat", stat},
            {"@Submit_time", QByteArray("2401011200")},
            {"@Done_time", QByteArray("2401011201")},
            {"@Dest_terminal_Id", QByteArray("13800138000")},
            {"@SMSC_sequence", quint32(4000000000u)}};
}

// Each test gets its own Store for the backend in GetParam(), and the helpers below work through
// that store's connection. A test therefore starts from an empty queue and can count rows without
// regard to the others.
class ProcedureTest : public ::testing::TestWithParam<Db> {
protected:
    void SetUp() override
    {
        if (storetest::isPostgres(GetParam()))
            SKIP_WITHOUT_POSTGRES();
        QString error;
        // A fatal failure in SetUp keeps googletest from running the test body, so no test works
        // on a store that did not open.
        ASSERT_TRUE(s.setUp(&error)) << error.toStdString();
    }

    bool call(const QString &proc, const store::ProcParams &params, store::ResultSet *rows = nullptr)
    {
        // The helper returns a value, so it can't use the ASSERT macros, which return void. A
        // failed call is recorded with the procedure's name and the test goes on.
        QString error;
        const bool ok = s.conn().callProcedure(proc, params, rows, &error);
        EXPECT_TRUE(ok) << proc.toStdString() << ": " << error.toStdString();
        return ok;
    }
    QList<qint64> fetchIds(int flag = 1)
    {
        // The flag goes in as text here, while other tests pass it as a number; both have to work.
        // A fetch does not take rows away: the same IDs come back until markSent or another call
        // changes their state.
        store::ResultSet rs;
        call("CMPP2_GETMESSAGE", {{"@MT_BaseFetchFlag", QString::number(flag)}}, &rs);
        QList<qint64> ids;
        for (const QVariantList &row : rs.rows)
            ids.append(row.at(rs.indexOf("ID")).toLongLong());
        return ids;
    }
    void markSent(qint64 id, quint32 seq)
    {
        // The submit loop passes the row's ID as its text.
        call("CMPP2_UPDATESUBMIT", {{"@SubmitID", QString::number(id)}, {"@MT_SequenceID", qint64(seq)}});
    }

    // Built before SetUp runs, but not usable until setUp has succeeded there.
    Store s{GetParam()};
};

TEST_P(ProcedureTest, ParametersAreDiscoveredInCallOrder)
{
    QString error;
    QStringList names;
    // Backends spell parameter names differently. Normalizing brings them to lower case without a
    // leading mark, so one expected list serves all of them, and its order must be the declared
    // one.
    for (const QString &n : s.conn().procedureParameters("CMPP2_RECEIVEREPORT", &error))
        names.append(store::normalizeParameterName(n));
    EXPECT_EQ(names, (QStringList{"msg_id", "dest_id", "service_id", "tp_pid", "tp_udhi", "msg_fmt",
                                  "src_terminal_id", "registered_delivery", "msg_length", "mt_msg_id",
                                  "stat", "submit_time", "done_time", "dest_terminal_id", "smsc_sequence",
                                  "src_terminal_type", "linkid"}))
        << error.toStdString();
    // The fetch declares the fetch flag (and on a server the optional
    // instance); its result columns are not parameters.
    names.clear();
    // The ";1" suffix must lead to the same procedure as the bare name.
    for (const QString &n : s.conn().procedureParameters("CMPP2_GETMESSAGE;1", &error))
        names.append(store::normalizeParameterName(n));
    // fetchIds passes the flag alone, so on a server the second parameter has to be optional for
    // the other tests to work.
    const QStringList fetchParameters = storetest::isPostgres(GetParam())
                                            ? QStringList{"mt_basefetchflag", "instanceid"}
                                            : QStringList{"mt_basefetchflag"};
    EXPECT_EQ(names, fetchParameters);
}

TEST_P(ProcedureTest, NamesMatchWithoutCaseOrAt)
{
    // The first call uses the names as DeliverJob spells them, the second the same names in
    // capitals without the '@'. Different ids and contents keep the second row from being taken
    // for a repeat of the first.
    call("CMPP2_RECEIVEMESSAGE", messageParams(1, QStringLiteral("a")));
    store::ProcParams other = messageParams(2, QStringLiteral("b"));
    for (auto &p : other)
        p.first = p.first.mid(1).toUpper(); // "MSG_ID", "DEST_ID", ...
    call("CMPP2_RECEIVEMESSAGE", other);
    EXPECT_EQ(s.rows("SELECT Msg_Id, Msg_Content FROM CMPP2_Deliver ORDER BY Msg_Id"),
              (QList<QVariantList>{{qint64(1), "a"}, {qint64(2), "b"}}));
}

TEST_P(ProcedureTest, UnknownParameterFailsBeforeAnythingRuns)
{
    store::ProcParams params = messageParams(7, QStringLiteral("x"));
    // One character longer than the declared @Msg_Length, so a comparison by prefix would wrongly
    // let it through.
    params.append({"@Msg_Length2", 1});
    QString error;
    EXPECT_FALSE(s.conn().callProcedure("CMPP2_RECEIVEMESSAGE", params, nullptr, &error));
    // The message has to name the offending parameter, since that is what tells an operator which
    // side of the call to change.
    EXPECT_TRUE(error.contains("@Msg_Length2")) << error.toStdString();
    EXPECT_EQ(s.count("CMPP2_Deliver"), 0);
    // The connection is still good for the next call.
    call("CMPP2_RECEIVEMESSAGE", messageParams(7, QStringLiteral("x")));
    // The same message minus the extra parameter is stored, so the refused call left neither a row
    // nor an unfinished statement or transaction in the way.
    EXPECT_EQ(s.count("CMPP2_Deliver"), 1);
}

TEST_P(ProcedureTest, ResultSetAndChineseTextRoundTrip)
{
    const QString content = QStringLiteral(u"你好，世界！短信测试");
    const qint64 id = s.queue("13800138000", content);
    store::ResultSet rs;
    call("CMPP2_GETMESSAGE", {{"@MT_BaseFetchFlag", "1"}}, &rs);
    // Fatal checks, because the code below reads the first row and indexes the columns by
    // position.
    ASSERT_EQ(rs.rows.size(), 1);
    ASSERT_EQ(rs.columns.size(), kGetMessageColumns.size());
    // Compared in lower case because PostgreSQL folds unquoted column names to lower case, while
    // SQLite reports them as written.
    for (int i = 0; i < kGetMessageColumns.size(); ++i)
        EXPECT_EQ(rs.columns.at(i).toLower(), kGetMessageColumns.at(i).toLower());
    const QVariantList &row = rs.rows.first();
    // The lower-case "id" is deliberate: indexOf has to find the column whatever case the backend
    // reports.
    EXPECT_EQ(row.at(rs.indexOf("id")).toLongLong(), id);
    EXPECT_EQ(row.at(rs.indexOf("Dest_terminal_Id")).toString(), "13800138000");
    EXPECT_EQ(row.at(rs.indexOf("Msg_Content")).toString(), content);
    EXPECT_EQ(row.at(rs.indexOf("Pk_total")).toLongLong(), 1);

    // Byte texts are GBK: "中文" is D6 D0 CE C4.
    call("CMPP2_RECEIVEMESSAGE", messageParams(9, QStringLiteral(u"收到：中文"), QByteArray("\xD6\xD0\xCE\xC4")));
    // The sender went in as GBK bytes and the content as a QString; both must come out as the same
    // kind of text. A sender passed on as raw bytes would read back as garbage here.
    EXPECT_EQ(s.rows("SELECT Src_terminal_Id, Msg_Content FROM CMPP2_Deliver"),
              (QList<QVariantList>{{QStringLiteral(u"中文"), QStringLiteral(u"收到：中文")}}));
}

// queue → fetch → mark → history → report, the road of one outbound message.
TEST_P(ProcedureTest, OutboundRoadFromQueueToReport)
{
    // Three rows under two fetch flags: a and b under the default flag 1, the third under flag 2.
    // Each fetch must see its own flag's rows and leave the others alone.
    const qint64 a = s.queue("13800000001", "first");
    const qint64 b = s.queue("13800000002", "second");
    const qint64 other = s.queue("13800000003", "other instance", 2);
    EXPECT_EQ(fetchIds(1), (QList<qint64>{a, b}));
    EXPECT_EQ(fetchIds(2), QList<qint64>{other});

    markSent(a, 4000000000u); // a Sequence_Id above 2^31 stays positive
    // b was already returned once and comes back, because it has not been marked. a has been, and
    // its answer is now awaited.
    EXPECT_EQ(fetchIds(1), QList<qint64>{b});
    // The submission keeps the queue row's ID, which is how later steps get from one table to the
    // other. Msg_Id stays NULL until the gateway's answer is recorded.
    EXPECT_EQ(s.rows("SELECT ID, MT_SequenceID, MT_SendCount, MT_BaseFetchFlag, Dest_terminal_Id, "
                     "Msg_Content, Msg_Id FROM CMPP2_Submit"),
              (QList<QVariantList>{{a, qint64(4000000000u), qint64(1), qint64(1), "13800000001", "first", QVariant()}}));
    // Two checks, because a QVariant can be valid and still hold a database NULL.
    EXPECT_TRUE(s.scalar("SELECT MT_Date FROM CMPP2_Submit").isValid());
    EXPECT_FALSE(s.scalar("SELECT MT_Date FROM CMPP2_Submit").isNull());

    // The top bit is set, so the cast gives a negative number. It has to pass unchanged through
    // signed 64-bit columns, or the report below would not find its submission.
    const qint64 msgId = qint64(0x8877665544332211ull); // negative as a signed 64-bit value
    // The answer is matched by Sequence_Id and leaves the Msg_Id on the row. The report carries no
    // Sequence_Id of ours, so it can match by that Msg_Id alone, and this call has to come before
    // it.
    call("CMPP2_SUBMITHISTORY", {{"@SequenceID", qint64(4000000000u)}, {"@Msg_Id", msgId}});
    EXPECT_EQ(s.scalar("SELECT Msg_Id FROM CMPP2_Submit WHERE ID = ?", {a}).toLongLong(), msgId);

    call("CMPP2_RECEIVEREPORT", reportParams(555, msgId, "DELIVRD"));
    EXPECT_EQ(s.rows("SELECT Msg_Id, MT_Msg_Id, Stat, Submit_time, Done_time, Dest_terminal_Id, "
                     "SMSC_sequence, Registered_Delivery FROM CMPP2_Report"),
              (QList<QVariantList>{{qint64(555), msgId, "DELIVRD", "2401011200", "2401011201", "13800138000",
                                    qint64(4000000000u), qint64(1)}}));
    // A report does two things: it is stored as a row of its own, and its Stat is written to the
    // submission it belongs to.
    EXPECT_EQ(s.scalar("SELECT Stat FROM CMPP2_Submit WHERE ID = ?", {a}).toString(), "DELIVRD");
}

// A SUBMIT or its answer lost: sent again after 60 s, three sends at most;
// answered or rejected rows are never sent again.
TEST_P(ProcedureTest, ResendRule)
{
    // Three rows sent at clock 0, one for each fate. Two of them are settled before the clock
    // moves, so whatever falls due later can be the lost row alone.
    const qint64 lost = s.queue("13800000001", "lost");
    const qint64 answered = s.queue("13800000002", "answered");
    const qint64 rejected = s.queue("13800000003", "rejected");
    markSent(lost, 1);
    markSent(answered, 2);
    markSent(rejected, 3);
    call("CMPP2_SUBMITHISTORY", {{"@SequenceID", 2}, {"@Msg_Id", 1002}});
    bool copied = false;
    QString error;
    // Copying a submission to the error table also settles it: the row no longer counts as waiting
    // for an answer.
    ASSERT_TRUE(s.conn().copySubmitToError(3, 8, "x", &copied, &error)) << error.toStdString();
    ASSERT_TRUE(copied);

    struct Step {
        // An offset from the real time, not from the previous step: shiftClock(115) after
        // shiftClock(61) moves the clock on by 54 seconds.
        int clock;
        QList<qint64> due;
        int resendAs; // Sequence_Id of a resend, 0 for none
    };
    // The sends fall at 0, 61 and 122. At 55 the first is too recent, at 61 it is due; at 115 the
    // second is 54 s old, at 122 it is 61 s old. The send at 122 is the third, so even 378 s later
    // nothing is due.
    const Step steps[] = {
        {0, {}, 0},
        {55, {}, 0},
        {61, {lost}, 11},  // second send
        {115, {}, 0},      // 54 s after it
        {122, {lost}, 12}, // third send
        {500, {}, 0},      // given up
    };
    for (const Step &step : steps) {
        s.shiftClock(step.clock);
        EXPECT_EQ(fetchIds(), step.due) << "at +" << step.clock << " s";
        // A resend gets a new Sequence_Id and restarts the 60 s wait. Without this call the row
        // would stay due at the following steps.
        if (step.resendAs)
            markSent(lost, step.resendAs);
    }
    // The row shows the last Sequence_Id and the count of sends. An answer to the first or second
    // send could no longer be matched by its old number.
    EXPECT_EQ(s.rows("SELECT MT_SequenceID, MT_SendCount FROM CMPP2_Submit WHERE ID = ?", {lost}),
              (QList<QVariantList>{{qint64(12), qint64(3)}}));
    EXPECT_EQ(s.count("CMPP2_Submit"), 3); // a resend updates its row
}

// Sequence_Ids start again at every program start: the newest row is meant.
TEST_P(ProcedureTest, DuplicateSequenceIdsPickTheNewestRow)
{
    const qint64 older = s.queue("13800000001", "yesterday");
    markSent(older, 5);
    // Gives the two sends with Sequence_Id 5 different times, as two program runs would have.
    s.shiftClock(30);
    const qint64 newer = s.queue("13800000002", "today");
    markSent(newer, 5);
    // The last row has another Sequence_Id. It guards against picking the newest submission
    // overall instead of the newest with number 5.
    const qint64 later = s.queue("13800000003", "later");
    markSent(later, 6);

    call("CMPP2_SUBMITHISTORY", {{"@SequenceID", 5}, {"@Msg_Id", 777}});
    call("CMPP2_SUBMITHISTORY", {{"@SequenceID", 5}, {"@Msg_Id", 777}}); // replayed: no change
    // older stays NULL after both calls. Had the replay looked for a row with number 5 still
    // lacking a Msg_Id, it would have ended up there.
    EXPECT_EQ(s.rows("SELECT ID, Msg_Id FROM CMPP2_Submit ORDER BY ID"),
              (QList<QVariantList>{{older, QVariant()}, {newer, qint64(777)}, {later, QVariant()}}));

    bool copied = false;
    QString error;
    // The error copy has to choose among duplicates just as the history call does, or a refusal
    // would be filed under yesterday's message.
    ASSERT_TRUE(s.conn().copySubmitToError(5, 8, QStringLiteral(u"流量控制错"), &copied, &error)) << error.toStdString();
    EXPECT_TRUE(copied);
    EXPECT_EQ(s.rows("SELECT Dest_terminal_Id, Msg_Content, MT_SequenceID, ErrorCode, ErrorInfo FROM CMPP2_Submit_Error"),
              (QList<QVariantList>{{"13800000002", "today", qint64(5), qint64(8), QStringLiteral(u"流量控制错")}}));
}

TEST_P(ProcedureTest, ErrorCopyTakesEveryListedColumnOnce)
{
    // Neighbouring columns get different values, so two columns swapped in the copy's list would
    // show. '02' is text with a leading zero, which a detour through a number would lose.
    s.exec("INSERT INTO CMPP2_SendQueue (LID, TP_udhi, Pk_total, Pk_number, Registered_Delivery, Msg_level, "
           "Service_Id, Fee_UserType, Fee_terminal_Id, TP_pId, Msg_Fmt, FeeType, FeeCode, ValId_Time, At_Time, "
           "Src_Id, Dest_terminal_Id, Msg_Content) VALUES "
           "(9, 1, 3, 2, 1, 2, 'SVC', 3, '13900000000', 4, 8, '02', '100', '240102', '240101', '10658', "
           "'13800000001', ?)",
           {QStringLiteral(u"长短信第二段")});
    // The queue was empty, so the inserted row has ID 1.
    markSent(1, 42);

    bool copied = false;
    QString error;
    // An unknown Sequence_Id is not an error: the call succeeds and reports through copied that it
    // wrote nothing. Callers need to look at both.
    ASSERT_TRUE(s.conn().copySubmitToError(99, 8, "x", &copied, &error)) << error.toStdString();
    EXPECT_FALSE(copied); // no such Sequence_Id: nothing written
    EXPECT_EQ(s.count("CMPP2_Submit_Error"), 0);

    // The null QString for the error text is expected back as empty text, in contrast to Msg_Id
    // and Msg_src, which stay NULL.
    ASSERT_TRUE(s.conn().copySubmitToError(42, 14, QString(), &copied, &error)) << error.toStdString();
    ASSERT_TRUE(s.conn().copySubmitToError(42, 14, QString(), &copied, &error)); // a replay
    // One row after two calls, so the replay added none. The insert did not set MT_BaseFetchFlag,
    // and it comes out as 1.
    EXPECT_EQ(s.rows("SELECT MT_SequenceID, MT_SendCount, MT_BaseFetchFlag, Msg_Id, Pk_total, Pk_number, "
                     "Registered_Delivery, Msg_level, Service_Id, Fee_UserType, Fee_terminal_Id, TP_pId, TP_udhi, "
                     "Msg_Fmt, Msg_src, FeeType, FeeCode, ValId_Time, At_Time, Src_Id, Dest_terminal_Id, "
                     "Msg_Content, ErrorCode, ErrorInfo FROM CMPP2_Submit_Error"),
              (QList<QVariantList>{{qint64(42), qint64(1), qint64(1), QVariant(), qint64(3), qint64(2), qint64(1),
                                    qint64(2), "SVC", qint64(3), "13900000000", qint64(4), qint64(1), qint64(8),
                                    QVariant(), "02", "100", "240102", "240101", "10658", "13800000001",
                                    QStringLiteral(u"长短信第二段"), qint64(14), ""}}));
    // The copy keeps the time of the send and does not put in the time of the copying. Equal dates
    // also tie the error row to this very submission.
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM CMPP2_Submit_Error WHERE MT_Date = "
                       "(SELECT MT_Date FROM CMPP2_Submit WHERE ID = 1)").toLongLong(), 1);
}

// A replay after a crash between the call and the journal's removal.
TEST_P(ProcedureTest, MessagesAndReportsAreStoredOnce)
{
    call("CMPP2_RECEIVEMESSAGE", messageParams(1, QStringLiteral("same")));
    call("CMPP2_RECEIVEMESSAGE", messageParams(1, QStringLiteral("same")));
    call("CMPP2_RECEIVEMESSAGE", messageParams(1, QStringLiteral("other text")));
    // Three calls, two rows: the second call repeats the first, while the third has the same
    // Msg_Id with other text and counts as a message of its own.
    EXPECT_EQ(s.count("CMPP2_Deliver"), 2);

    call("CMPP2_RECEIVEREPORT", reportParams(2, 100, "DELIVRD"));
    call("CMPP2_RECEIVEREPORT", reportParams(2, 100, "DELIVRD"));
    call("CMPP2_RECEIVEREPORT", reportParams(3, 100, "EXPIRED"));
    // The report with id 2 is stored once although it came twice. The one with id 3 stays, even
    // though it is about the same submitted message 100.
    EXPECT_EQ(s.count("CMPP2_Report"), 2);
}

// Short replies ("TD", "1", "Y") come from many handsets, and some gateways
// reuse a Msg_Id or send 0: only the same Msg_Id from the same handset to the
// same number with the same content is a repeat (a DELIVER replayed from the
// journal, or resent by the gateway), and a Msg_Id of 0 never is.
TEST_P(ProcedureTest, AMessageRepeatsOnlyFromTheSameHandsetToTheSameNumber)
{
    struct Mo {
        qint64 msgId;
        QByteArray src;
        QByteArray dest;
        QString content;
    };
    struct Case {
        const char *name;
        Mo first, second;
        // Rows expected after both messages: 1 if the second is a repeat, 2 if it is not.
        qint64 stored;
    };
    // Each case changes one thing against the first, so a failure points at the part of the
    // comparison that is wrong. The last case repeats the first in Chinese, because text
    // comparison goes through the backend's encoding.
    const Case cases[] = {
        {"SameEverything", {41, "13800000001", "1065800", "TD"}, {41, "13800000001", "1065800", "TD"}, 1},
        {"OtherHandsetSameMsgId", {42, "13800000001", "1065800", "TD"}, {42, "13800000002", "1065800", "TD"}, 2},
        {"OtherNumber", {43, "13800000001", "1065800", "Y"}, {43, "13800000001", "1065801", "Y"}, 2},
        {"OtherContent", {44, "13800000001", "1065800", "1"}, {44, "13800000001", "1065800", "2"}, 2},
        {"MsgIdZeroFromTwoHandsets", {0, "13800000001", "1065800", "1"}, {0, "13800000002", "1065800", "1"}, 2},
        {"MsgIdZeroTwiceFromOneHandset", {0, "13800000001", "1065800", "1"}, {0, "13800000001", "1065800", "1"}, 2},
        {"ChineseTextSameEverything", {45, "13800000001", "1065800", QStringLiteral(u"退订")},
         {45, "13800000001", "1065800", QStringLiteral(u"退订")}, 1},
    };
    auto params = [](const Mo &m) {
        store::ProcParams p = messageParams(m.msgId, m.content, m.src);
        // Index 1 is @Dest_Id in messageParams, which takes no argument for it. Reordering that
        // list would silently change another parameter here.
        p[1].second = m.dest;
        return p;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from an empty table, since the counts below cover all of it.
        ASSERT_TRUE(s.exec("DELETE FROM CMPP2_Deliver"));
        call("CMPP2_RECEIVEMESSAGE", params(c.first));
        call("CMPP2_RECEIVEMESSAGE", params(c.second));
        EXPECT_EQ(s.count("CMPP2_Deliver"), c.stored);
        // The expected rows come from the case itself: the first message is always there, the
        // second just when the case says 2. Comparing whole rows shows which message was kept, not
        // merely how many.
        QList<QVariantList> expected{{c.first.msgId, QString::fromLatin1(c.first.src),
                                      QString::fromLatin1(c.first.dest), c.first.content}};
        if (c.stored == 2)
            expected.append({c.second.msgId, QString::fromLatin1(c.second.src), QString::fromLatin1(c.second.dest),
                             c.second.content});
        // Ordered by ID, which is order of arrival. Msg_Id would not do, as both rows of a case
        // share it.
        EXPECT_EQ(s.rows("SELECT Msg_Id, Src_terminal_Id, Dest_Id, Msg_Content FROM CMPP2_Deliver ORDER BY ID"),
                  expected);
    }
}

// A campaign backlog comes a page at a time; resend candidates take their
// place in queue order among the queued rows.
TEST_P(ProcedureTest, FetchReturnsOnePageInQueueOrder)
{
    s.queue("13800000001", "campaign");
    // Each statement copies the whole table onto itself: 1, 2, 4 and so on up to 2 to the 11th.
    // Eleven statements replace 2047 single inserts.
    for (int i = 0; i < 11; ++i) // doubling: 2048 rows
        s.exec("INSERT INTO CMPP2_SendQueue (LID, Service_Id, Src_Id, Dest_terminal_Id, Msg_Content, "
               "MT_BaseFetchFlag) SELECT LID, Service_Id, Src_Id, Dest_terminal_Id, Msg_Content, "
               "MT_BaseFetchFlag FROM CMPP2_SendQueue");
    ASSERT_EQ(s.count("CMPP2_SendQueue"), 2048);
    const qint64 first = s.scalar("SELECT MIN(ID) FROM CMPP2_SendQueue").toLongLong();

    QList<qint64> page = fetchIds();
    // Fatal, because the loops below index the page up to 999.
    ASSERT_EQ(page.size(), 1000);
    EXPECT_TRUE(std::is_sorted(page.cbegin(), page.cend()));
    EXPECT_EQ(page.first(), first);

    // The first two go out and get no answer; the next 998 go out and are answered.
    for (int i = 0; i < 1000; ++i)
        markSent(page.at(i), quint32(i + 1));
    // Row i was sent as number i + 1, so starting at 2 leaves the numbers 1 and 2 unanswered. The
    // Msg_Ids 5002 to 5999 are all different.
    for (int i = 2; i < 1000; ++i)
        call("CMPP2_SUBMITHISTORY", {{"@SequenceID", i + 1}, {"@Msg_Id", 5000 + i}});
    page = fetchIds();
    ASSERT_EQ(page.size(), 1000);
    // 1048 rows are still queued. The page starts right behind the 1000 sent ones, as the two
    // without an answer are not due yet.
    EXPECT_EQ(page.first(), first + 1000);

    s.shiftClock(61);
    page = fetchIds();
    ASSERT_EQ(page.size(), 1000);
    // The two due resends come first because their IDs are lowest. That the third entry is first +
    // 1000 shows the answered rows in between being skipped.
    EXPECT_EQ(page.mid(0, 3), (QList<qint64>{first, first + 1, first + 1000}));
    // The resends count towards the page: 2 of them leave room for 998 queued rows, from first +
    // 1000 to first + 1997.
    EXPECT_EQ(page.last(), first + 1997);
}

// Returns the result set even after a failed call, which is then recorded as a test failure.
// Callers have to check its shape before they read from it.
store::ResultSet callRows(Store &s, const QString &proc, const store::ProcParams &params)
{
    store::ResultSet rs;
    QString error;
    EXPECT_TRUE(s.conn().callProcedure(proc, params, &rs, &error)) << proc.toStdString() << ": " << error.toStdString();
    return rs;
}

// {Requeued, Refusals} as CMPP2_SUBMITRETRY returns them.
QVariantList retry(Store &s, qint64 sequenceId)
{
    const store::ResultSet rs = callRows(s, "CMPP2_SUBMITRETRY", {{"@SequenceID", sequenceId}});
    // The shape is checked before row and columns are read, as an index of -1 would be out of
    // range. The text returned instead can't equal a pair of numbers, so the caller's comparison
    // fails and prints the reason.
    if (rs.rows.size() != 1 || rs.indexOf("Requeued") < 0 || rs.indexOf("Refusals") < 0)
        return {"no single row with Requeued and Refusals"};
    return {rs.rows.first().at(rs.indexOf("Requeued")).toLongLong(),
            rs.rows.first().at(rs.indexOf("Refusals")).toLongLong()};
}

qint64 expire(Store &s, int flag = 1)
{
    const store::ResultSet rs = callRows(s, "CMPP2_EXPIRESUBMIT", {{"@MT_BaseFetchFlag", flag}});
    // -1 can't be a count of expired rows, so a result of the wrong shape fails every comparison
    // in the tests.
    if (rs.rows.size() != 1 || rs.indexOf("Expired") < 0)
        return -1;
    return rs.rows.first().at(rs.indexOf("Expired")).toLongLong();
}

// Result 8 asks us to slow down: the row goes back to the queue, nine times;
// the tenth refusal is final and left to the error copy.
TEST_P(ProcedureTest, FlowControlRefusalRequeuesUntilTheTenth)
{
    const qint64 id = s.queue("13800000001", "throttled");
    const qint64 bystander = s.queue("13800000002", "sent with the same Sequence_Id yesterday");
    // The bystander is sent under number 100 five seconds before the row being tested. The first
    // refusal must go to the newer of the two.
    markSent(bystander, 100);
    s.shiftClock(5);
    quint32 seq = 100;
    // One round is a send, a refusal and a return to the queue. Each refusal is reported twice,
    // and the second report must give the same answer without raising the count, as the row is
    // already back in the queue.
    for (int refusal = 1; refusal <= 9; ++refusal) {
        markSent(id, seq);
        // Between send and answer the row is waiting, so the fetch must not offer it.
        EXPECT_EQ(fetchIds(), QList<qint64>{}) << "refusal " << refusal;
        EXPECT_EQ(retry(s, seq), (QVariantList{qint64(1), qint64(refusal)}));
        EXPECT_EQ(retry(s, seq), (QVariantList{qint64(1), qint64(refusal)})) << "a replay counts nothing";
        EXPECT_EQ(fetchIds(), QList<qint64>{id}) << "refusal " << refusal;
        // A new number for each send: 100 in the first round, then 201 to 208, and 209 is left for
        // the tenth. The bystander's number is shared in the first round alone.
        seq = 200 + refusal;
    }
    markSent(id, seq);
    // The tenth refusal is counted but does not requeue, and that 0 tells the caller to file the
    // row as an error.
    EXPECT_EQ(retry(s, seq), (QVariantList{qint64(0), qint64(10)}));
    EXPECT_EQ(fetchIds(), QList<qint64>{});
    bool copied = false; // what the caller does with a row not requeued
    QString error;
    ASSERT_TRUE(s.conn().copySubmitToError(seq, 8, "x", &copied, &error)) << error.toStdString();
    // Requeued 0 with no refusals tells an unknown number apart from a final refusal, which comes
    // with 10.
    EXPECT_EQ(retry(s, 999), (QVariantList{qint64(0), qint64(0)})) << "no such submission";
    // Ten sends and ten refusals on the row, more than the three sends the resend rule allows for
    // silence. The bystander still has its one send and no refusal, although it shares number 100.
    EXPECT_EQ(s.rows("SELECT ID, MT_SendCount, MT_FlowRefusals FROM CMPP2_Submit ORDER BY ID"),
              (QList<QVariantList>{{id, qint64(10), qint64(10)}, {bystander, qint64(1), qint64(0)}}));

    // Refusals are answers: a row refused 9 times and then sent into silence
    // is still sent again by the resend rule.
    const qint64 late = s.queue("13800000003", "refused, then unanswered");
    // Nine refusals under the numbers 301 to 309; the tenth send, 310, then gets no answer.
    for (int refusal = 1; refusal <= 9; ++refusal) {
        markSent(late, 300 + refusal);
        ASSERT_EQ(retry(s, 300 + refusal), (QVariantList{qint64(1), qint64(refusal)}));
    }
    markSent(late, 310);
    // Both offsets count from the real time. late was sent at 5 and is now 61 s old, the bystander
    // was sent at 0 and is 66 s old.
    s.shiftClock(5 + 61);
    // late has been sent ten times, but nine of those were answered by a refusal, leaving one
    // unanswered send, which is under the limit of three. The first row is missing because its
    // refusal was final.
    EXPECT_EQ(fetchIds(), (QList<qint64>{bystander, late}));
}

// Nothing given up in silence: a row the resend rule stops sending is filed
// once as an error of our own; rows whose fate is known leave the sent state.
TEST_P(ProcedureTest, ExpireFilesRowsNeverAnsweredOnce)
{
    const qint64 silent = s.queue("13800000001", "never answered");
    const qint64 accepted = s.queue("13800000002", "accepted");
    const qint64 rejected = s.queue("13800000003", "rejected");
    const qint64 open = s.queue("13800000004", "sent once");
    const qint64 otherFlag = s.queue("13800000005", "another instance's", 2);
    // open is left out on purpose: it stays in the queue until the clock has moved and gets its
    // first send later.
    markSent(silent, 1);
    markSent(accepted, 2);
    markSent(rejected, 3);
    markSent(otherFlag, 5);
    call("CMPP2_SUBMITHISTORY", {{"@SequenceID", 2}, {"@Msg_Id", 1002}});
    bool copied = false;
    QString error;
    ASSERT_TRUE(s.conn().copySubmitToError(3, 9, "x", &copied, &error)) << error.toStdString();
    // Nothing is given up yet, but the rows below show accepted and rejected as finished.
    EXPECT_EQ(expire(s), 0);
    // MT_Status as it appears here: 0 is still queued, 1 is sent and waiting, 2 is finished.
    EXPECT_EQ(s.rows("SELECT ID, MT_Status FROM CMPP2_SendQueue ORDER BY ID"),
              (QList<QVariantList>{{silent, qint64(1)}, {accepted, qint64(2)}, {rejected, qint64(2)},
                                   {open, qint64(0)}, {otherFlag, qint64(1)}}));

    s.shiftClock(61);
    // silent is due again after 61 s, and open is offered because it was never sent. The two
    // reasons mix in one list, ordered by ID.
    ASSERT_EQ(fetchIds(), (QList<qint64>{silent, open}));
    markSent(silent, 11);
    s.shiftClock(122);
    ASSERT_EQ(fetchIds(), (QList<qint64>{silent, open}));
    markSent(silent, 12); // the third send
    markSent(open, 4);
    // 55 s after the third send an answer may still come, so three sends alone are not enough to
    // give up.
    s.shiftClock(122 + 55);
    EXPECT_EQ(expire(s), 0);
    s.shiftClock(122 + 61);
    // Now the last send is 61 s old as well. The second call returns 0, since a filed row is
    // finished and can't be filed twice.
    EXPECT_EQ(expire(s), 1);
    EXPECT_EQ(expire(s), 0);
    // ErrorCode -1 marks errors of our own, apart from the 9 the rejected row was given. The copy
    // carries the last Sequence_Id, 12, and the send count of 3.
    EXPECT_EQ(s.rows("SELECT MT_SequenceID, MT_SendCount, Dest_terminal_Id, Msg_Content, ErrorCode, ErrorInfo "
                     "FROM CMPP2_Submit_Error WHERE ErrorCode = -1"),
              (QList<QVariantList>{{qint64(12), qint64(3), "13800000001", "never answered", qint64(-1),
                                    QStringLiteral(u"发送3次均无应答")}}));
    // open and otherFlag have each been sent once, so they have sends left and remain in the sent
    // state.
    EXPECT_EQ(s.rows("SELECT ID, MT_Status FROM CMPP2_SendQueue WHERE ID IN (?, ?, ?) ORDER BY ID",
                     {silent, open, otherFlag}),
              (QList<QVariantList>{{silent, qint64(2)}, {open, qint64(1)}, {otherFlag, qint64(1)}}));
    // open was sent at 122 and is 61 s old, so it is due. silent does not come back.
    EXPECT_EQ(fetchIds(), QList<qint64>{open});
}

// The PostgreSQL script run again over a database in use (an upgrade): rows
// kept, nothing duplicated, the procedures still work.
TEST_P(ProcedureTest, SchemaScriptRunsAgainOverRows)
{
    if (!storetest::isPostgres(GetParam()))
        GTEST_SKIP() << "SQLite stores are upgraded at open (SqliteStore.EarlierStoreIsUpgradedAtOpen)";
    const qint64 id = s.queue("13800000001", "kept");
    markSent(id, 9);
    QString error;
    // Run on the connection that has just written rows, as an upgrade of a store in use would be.
    ASSERT_TRUE(s.conn().runScript(store::bundledSql("postgresql/schema.sql"), &error)) << error.toStdString();
    EXPECT_EQ(s.rows("SELECT ID, MT_SequenceID, MT_FlowRefusals FROM CMPP2_Submit"),
              (QList<QVariantList>{{id, qint64(9), qint64(0)}}));
    // The clock table holds a single row, and a second run of the script must not add another.
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM CMPP2_Clock").toLongLong(), 1);
    // Names are in lower case because PostgreSQL stores unquoted identifiers that way. Counting
    // the partial indexes shows that the second run neither lost nor doubled one.
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM pg_indexes WHERE tablename = 'cmpp2_sendqueue' "
                       "AND indexdef LIKE '%WHERE (mt_status = %'").toLongLong(), 3);
    // Number 9 was sent before the script ran again, and its refusal is still counted as the first
    // and requeued.
    EXPECT_EQ(retry(s, 9), (QVariantList{qint64(1), qint64(1)}));
}

// A database whose message procedure is the previous script's (one message
// per Msg_Id and content): running the script again replaces it.
TEST_P(ProcedureTest, SchemaScriptRunAgainReplacesTheMessageProcedure)
{
    if (!storetest::isPostgres(GetParam()))
        GTEST_SKIP() << "SQLite stores are upgraded at open (SqliteUpgradeTest)";
    // The previous script's function in place of this one's (which takes the
    // 3.0 fields as two more parameters).
    ASSERT_TRUE(s.exec("DROP FUNCTION CMPP2_RECEIVEMESSAGE(bigint, text, text, bigint, bigint, bigint, text, "
                       "bigint, bigint, text, bigint, text)"));
    // The earlier rule compares Msg_Id and content but not the handset, which is what the check
    // below depends on.
    ASSERT_TRUE(s.exec(
        "CREATE OR REPLACE FUNCTION CMPP2_RECEIVEMESSAGE(Msg_ID bigint, Dest_Id text, Service_Id text, "
        "TP_pid bigint, TP_udhi bigint, Msg_Fmt bigint, Src_terminal_Id text, Registered_Delivery bigint, "
        "Msg_Length bigint, Msg_Content text) RETURNS void LANGUAGE sql AS $$ "
        "INSERT INTO CMPP2_Deliver (Msg_Id, Dest_Id, Service_Id, TP_pid, TP_udhi, Msg_Fmt, Src_terminal_Id, "
        "Registered_Delivery, Msg_Length, Msg_Content, Recv_Date) "
        "SELECT $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, CMPP2_Now() "
        "WHERE NOT EXISTS (SELECT 1 FROM CMPP2_Deliver d WHERE d.Msg_Id = $1 "
        "AND d.Msg_Content IS NOT DISTINCT FROM $10); $$"));
    call("CMPP2_RECEIVEMESSAGE", messageParams(5, QStringLiteral("TD"), QByteArray("13800000001")));
    call("CMPP2_RECEIVEMESSAGE", messageParams(5, QStringLiteral("TD"), QByteArray("13800000002")));
    // Confirms the starting point: the second handset's "TD" was dropped. Without this, the two
    // rows at the end would not show that the script changed anything.
    ASSERT_EQ(s.count("CMPP2_Deliver"), 1); // the fault being mended

    QString error;
    ASSERT_TRUE(s.conn().runScript(store::bundledSql("postgresql/schema.sql"), &error)) << error.toStdString();
    // The catalog is read once per connection: a fresh one, as at the next Start.
    auto fresh = store::Connection::open(s.spec(), &error);
    ASSERT_TRUE(fresh) << error.toStdString();
    // The message that was dropped before is now stored. The same call again must add nothing, so
    // the new rule still recognises a true repeat.
    ASSERT_TRUE(fresh->callProcedure("CMPP2_RECEIVEMESSAGE",
                                     messageParams(5, QStringLiteral("TD"), QByteArray("13800000002")), nullptr,
                                     &error))
        << error.toStdString();
    ASSERT_TRUE(fresh->callProcedure("CMPP2_RECEIVEMESSAGE",
                                     messageParams(5, QStringLiteral("TD"), QByteArray("13800000002")), nullptr,
                                     &error))
        << error.toStdString();
    // Two rows from four calls, in order of arrival. The row stored before the script ran is still
    // the first.
    EXPECT_EQ(s.rows("SELECT Src_terminal_Id FROM CMPP2_Deliver ORDER BY ID"),
              (QList<QVariantList>{{"13800000001"}, {"13800000002"}}));
}

TEST_P(ProcedureTest, ProcedureExistsTellsAbsentFromPresent)
{
    // The last name ends in '_', which stands for any one character in an SQL LIKE pattern. A
    // lookup by LIKE would take it for CMPP2_SUBMITRETRY, so it must be reported as absent. The
    // second name checks lower case and the ";1" suffix together.
    for (const auto &[name, expected] : {std::pair{"CMPP2_SUBMITRETRY", true}, {"cmpp2_expiresubmit;1", true},
                                          {"CMPP2_GETMESSAGE", true}, {"CMPP2_NOSUCH", false},
                                          {"CMPP2_SUBMITRETR_", false}}) {
        // Starts as the opposite of what is expected, so a call that succeeds without setting it
        // fails the test.
        bool exists = !expected;
        QString error;
        EXPECT_TRUE(s.conn().procedureExists(name, &exists, &error)) << name << ": " << error.toStdString();
        EXPECT_EQ(exists, expected) << name;
    }
}

// Many calls, one commit: nothing is seen by others before it, and a
// rollback leaves nothing behind.
TEST_P(ProcedureTest, CallsInATransactionCommitTogether)
{
    const qint64 a = s.queue("13800000001", "a");
    const qint64 b = s.queue("13800000002", "b");
    QString error;
    // A second connection to the same store. The one in s stays outside the transaction and shows
    // what others can see.
    auto batch = store::Connection::open(s.spec(), &error);
    ASSERT_NE(batch, nullptr) << error.toStdString();
    // Returns the error text, or an empty string for success. Comparing with "" then prints the
    // reason when a call fails.
    auto callOn = [&](const QString &proc, const store::ProcParams &params) {
        QString why;
        const bool ok = batch->callProcedure(proc, params, nullptr, &why);
        return ok ? std::string() : why.toStdString();
    };

    ASSERT_TRUE(batch->beginTransaction(&error)) << error.toStdString();
    EXPECT_TRUE(batch->inTransaction());
    // The refused second begin must leave the first transaction open, as the calls that follow are
    // part of it.
    EXPECT_FALSE(batch->beginTransaction(&error)) << "no nesting";
    EXPECT_EQ(callOn("CMPP2_UPDATESUBMIT", {{"@SubmitID", a}, {"@MT_SequenceID", 1}}), "");
    EXPECT_EQ(callOn("CMPP2_UPDATESUBMIT", {{"@SubmitID", b}, {"@MT_SequenceID", 2}}), "");
    // Counted through the other connection. Through batch itself the two rows would already be
    // visible.
    EXPECT_EQ(s.count("CMPP2_Submit"), 0) << "not visible before the commit";
    ASSERT_TRUE(batch->commitTransaction(&error)) << error.toStdString();
    EXPECT_FALSE(batch->inTransaction());
    EXPECT_EQ(s.count("CMPP2_Submit"), 2);

    ASSERT_TRUE(batch->beginTransaction(&error)) << error.toStdString();
    EXPECT_EQ(callOn("CMPP2_SUBMITHISTORY", {{"@SequenceID", 1}, {"@Msg_Id", 11}}), "");
    bool copied = false;
    // Both writes of this transaction go to different tables, and the rollback has to undo both.
    EXPECT_TRUE(batch->copySubmitToError(2, -1, "x", &copied, &error)) << error.toStdString();
    batch->rollbackTransaction();
    // The two rows come from the transaction committed earlier and remain; the Msg_Id 11 written
    // since then is gone.
    EXPECT_EQ(s.rows("SELECT ID, Msg_Id FROM CMPP2_Submit ORDER BY ID"),
              (QList<QVariantList>{{a, QVariant()}, {b, QVariant()}}));
    EXPECT_EQ(s.count("CMPP2_Submit_Error"), 0);

    // A call that fails inside: on SQLite its savepoint alone is undone; a
    // server may have spoilt the transaction, which the caller rolls back.
    ASSERT_TRUE(batch->beginTransaction(&error)) << error.toStdString();
    EXPECT_EQ(callOn("CMPP2_SUBMITHISTORY", {{"@SequenceID", 1}, {"@Msg_Id", 11}}), "");
    store::ProcParams broken = messageParams(1, QStringLiteral("x"));
    // Index 0 is @Msg_ID in messageParams. The parameter is present but NULL, so the call gets
    // past the name check and fails inside the procedure.
    broken[0].second = QVariant(); // Msg_Id NOT NULL
    EXPECT_NE(callOn("CMPP2_RECEIVEMESSAGE", broken), "");
    if (GetParam() == Db::Sqlite) {
        // The work done before the failed call and after it is committed together, so 11 and 12
        // both appear below.
        EXPECT_EQ(callOn("CMPP2_SUBMITHISTORY", {{"@SequenceID", 2}, {"@Msg_Id", 12}}), "");
        ASSERT_TRUE(batch->commitTransaction(&error)) << error.toStdString();
        EXPECT_EQ(s.rows("SELECT ID, Msg_Id FROM CMPP2_Submit ORDER BY ID"),
                  (QList<QVariantList>{{a, qint64(11)}, {b, qint64(12)}}));
    } else {
        // PostgreSQL refuses further statements in a transaction after an error until it is rolled
        // back. The history call made before the failure is lost with it, and the caller has to
        // repeat it.
        batch->rollbackTransaction();
        EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM CMPP2_Submit WHERE Msg_Id IS NOT NULL").toLongLong(), 0);
        EXPECT_EQ(callOn("CMPP2_SUBMITHISTORY", {{"@SequenceID", 1}, {"@Msg_Id", 11}}), "") << "autocommit again";
        EXPECT_EQ(s.scalar("SELECT Msg_Id FROM CMPP2_Submit WHERE ID = ?", {a}).toLongLong(), 11);
    }
    // The broken message left no row on any backend, whichever way the failure was handled.
    EXPECT_EQ(s.count("CMPP2_Deliver"), 0);
}

// Every TEST_P above runs once for each of the three values, and dbName supplies the suffix of the
// test's name.
INSTANTIATE_TEST_SUITE_P(Backends, ProcedureTest, ::testing::Values(Db::Sqlite, Db::Postgres, Db::Libpq), storetest::dbName);

// --- SQLite only: the embedded store creates itself and keeps its procedures in a table.

TEST(SqliteStore, MissingFileIsCreatedWithSchemaAndProcedures)
{
    // Declared first so that it is destroyed last, after the connections that hold files open in
    // the directory.
    storetest::ProgramDir home;
    const store::ConnectionSpec spec = store::parseConnectionString("sqlite:CMPP2.db", home.path());
    QString error;
    bool created = false;
    {
        // In MustExist mode a missing file is an error, and the attempt must not leave an empty
        // file behind, which a later open could mistake for a store.
        auto c = store::Connection::open(spec, &error, &created, store::Connection::OpenMode::MustExist);
        EXPECT_EQ(c, nullptr); // a recording thread never creates a store of its own
        EXPECT_FALSE(QFileInfo::exists(home.file("CMPP2.db")));
    }
    // Without a mode given, the same call creates the file and says so through created.
    auto c = store::Connection::open(spec, &error, &created);
    ASSERT_NE(c, nullptr) << error.toStdString();
    EXPECT_TRUE(created);
    EXPECT_TRUE(QFileInfo::exists(home.file("CMPP2.db")));
    // Uses the connection's own Qt database by name, so it sees just what the program would see.
    QSqlQuery q(QSqlDatabase::database(c->name()));
    ASSERT_TRUE(q.exec("SELECT name FROM CMPP2_Procedures ORDER BY name"));
    QStringList names;
    while (q.next())
        names.append(q.value(0).toString());
    // The full list, so a procedure added to the store has to be added here too, in the order of
    // the names.
    EXPECT_EQ(names, (QStringList{"CMPP2_EXPIRESUBMIT", "CMPP2_GETMESSAGE", "CMPP2_PURGE", "CMPP2_RECEIVEMESSAGE",
                                  "CMPP2_RECEIVEMESSAGE_BATCH", "CMPP2_RECEIVEREPORT",
                                  "CMPP2_RECEIVEREPORT_BATCH", "CMPP2_SUBMITERROR_BATCH",
                                  "CMPP2_SUBMITHISTORY", "CMPP2_SUBMITHISTORY_BATCH", "CMPP2_SUBMITRETRY",
                                  "CMPP2_SUBMITRETRY_BATCH", "CMPP2_UPDATESUBMIT",
                                  "CMPP2_UPDATESUBMIT_BATCH"}));
    // In write-ahead logging mode readers and a writer do not block each other, which matters when
    // several connections share the file.
    ASSERT_TRUE(q.exec("PRAGMA journal_mode") && q.next());
    EXPECT_EQ(q.value(0).toString(), "wal");
    // Ends the open SELECT, which would otherwise keep its read on the database while the next
    // connection opens.
    q.finish();

    // The store is there now, so a second connection joins it and must not report it as created.
    auto again = store::Connection::open(spec, &error, &created);
    ASSERT_NE(again, nullptr);
    EXPECT_FALSE(created);
}

TEST(SqliteStore, ChangedProcedureBodyTakesEffectAtOnce)
{
    Store s(Db::Sqlite);
    QString error;
    ASSERT_TRUE(s.setUp(&error)) << error.toStdString();
    s.queue("13800000001", "x");
    store::ResultSet rs;
    ASSERT_TRUE(s.conn().callProcedure("CMPP2_GETMESSAGE", {{"@MT_BaseFetchFlag", 1}}, &rs, &error));
    EXPECT_EQ(rs.rows.size(), 1);

    // An operator's own queue logic: statements, a ';' inside a string, the last SELECT wins.
    s.exec("UPDATE CMPP2_Procedures SET body = ? WHERE name = 'cmpp2_getmessage'",
           {"UPDATE CMPP2_SendQueue SET Msg_Content = 'seen; once' WHERE MT_BaseFetchFlag = :mt_basefetchflag;\n"
            "SELECT 'ignored';\n"
            "SELECT ID, Msg_Content FROM CMPP2_SendQueue WHERE MT_BaseFetchFlag = :MT_BaseFetchFlag"});
    // The same connection as before, without reopening. The update found its row by the lower-case
    // name, and the body spells its parameter in two ways, so neither procedure names nor
    // parameter names depend on case.
    ASSERT_TRUE(s.conn().callProcedure("CMPP2_GETMESSAGE", {{"@MT_BaseFetchFlag", 1}}, &rs, &error))
        << error.toStdString();
    EXPECT_EQ(rs.columns, (QStringList{"ID", "Msg_Content"}));
    // The whole text "seen; once" shows that the semicolon inside the quotes did not split the
    // statement, and the new content that the UPDATE ran before the last SELECT.
    EXPECT_EQ(rs.rows, (QList<QVariantList>{{qint64(1), "seen; once"}}));

    // A body that fails half-way leaves nothing behind: one transaction.
    s.exec("UPDATE CMPP2_Procedures SET body = ? WHERE name = 'CMPP2_GETMESSAGE'",
           {"UPDATE CMPP2_SendQueue SET Msg_Content = 'changed' WHERE MT_BaseFetchFlag = :MT_BaseFetchFlag;"
            "INSERT INTO CMPP2_Procedures (name, body) VALUES ('cmpp2_getmessage', 'duplicate key')"});
    // The INSERT uses an existing name in another case and breaks the table's key. By then the
    // UPDATE before it has already run, so there is something to undo.
    EXPECT_FALSE(s.conn().callProcedure("CMPP2_GETMESSAGE", {{"@MT_BaseFetchFlag", 1}}, &rs, &error));
    // Still the text from the earlier call and not 'changed'.
    EXPECT_EQ(s.scalar("SELECT Msg_Content FROM CMPP2_SendQueue").toString(), "seen; once");
}

// What SQLite plans for a body's statements, one line per step.
QStringList queryPlan(store::Connection &c, const QString &procedure)
{
    QStringList lines;
    // Plans the bundled script, not the body stored in the table, so a body changed by an operator
    // has no part in it.
    for (const QString &stmt : store::splitSqlStatements(store::bundledSql("sqlite/" + procedure + ".sql"))) {
        const store::PositionalStatement ps = store::toPositional(stmt);
        QSqlQuery q(QSqlDatabase::database(c.name()));
        EXPECT_TRUE(q.prepare("EXPLAIN QUERY PLAN " + ps.sql)) << q.lastError().text().toStdString();
        // EXPLAIN QUERY PLAN does not run the statement, so the placeholder value 1 reads and
        // changes no rows.
        for (int i = 0; i < ps.params.size(); ++i)
            q.bindValue(i, 1);
        EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString();
        // Column 3 of SQLite's answer is the readable description of a step; the columns before it
        // are numbers.
        while (q.next())
            lines.append(q.value(3).toString());
    }
    return lines;
}

// Idle cost independent of history: the fetch and the expiry reach the queue
// only through the indexes of queued and sent rows, and every other table by
// key, so finished rows are never walked. (Seen: "SEARCH q USING INDEX
// CMPP2_SendQueue_Queued (MT_BaseFetchFlag=?)", "SEARCH q USING INDEX
// CMPP2_SendQueue_Sent (MT_BaseFetchFlag=? AND MT_Date<?)", "SEARCH s USING
// INTEGER PRIMARY KEY (rowid=?)".)
TEST(SqliteStore, FetchAndExpiryReadOnlyOpenRows)
{
    Store s(Db::Sqlite);
    QString error;
    ASSERT_TRUE(s.setUp(&error)) << error.toStdString();
    // q, s and e are the aliases the scripts give the three tables. A walk through a whole index
    // also begins with SCAN and is refused as well, while SEARCH means that a key narrows the
    // rows.
    const QRegularExpression fullScan("^SCAN (q|s|e|CMPP2_SendQueue|CMPP2_Submit|CMPP2_Submit_Error)\\b");
    for (const QString proc : {"CMPP2_GETMESSAGE", "CMPP2_EXPIRESUBMIT", "CMPP2_SUBMITRETRY"}) {
        const QStringList plan = queryPlan(s.conn(), proc);
        // With an empty plan the loop below would check nothing and pass.
        ASSERT_FALSE(plan.isEmpty()) << proc.toStdString();
        for (const QString &line : plan)
            EXPECT_FALSE(fullScan.match(line).hasMatch()) << proc.toStdString() << ": " << line.toStdString();
        // The retry starts from a Sequence_Id and not from the rows waiting under a flag, so the
        // index of sent rows is not asked of it.
        if (proc != "CMPP2_SUBMITRETRY") {
            EXPECT_FALSE(plan.filter(QRegularExpression("^SEARCH q USING INDEX CMPP2_SendQueue_Sent ")).isEmpty())
                << proc.toStdString() << ":\n" << plan.join('\n').toStdString();
        }
    }
    // The pattern ends right after the flag, so this step reads the index by flag alone, and
    // exactly one step may do so.
    EXPECT_EQ(queryPlan(s.conn(), "CMPP2_GETMESSAGE")
                  .filter(QRegularExpression("^SEARCH q USING INDEX CMPP2_SendQueue_Queued \\(MT_BaseFetchFlag=\\?\\)$"))
                  .size(),
              1);
}

// A store made by the previous version: the refusal count and the partial
// indexes appear when the program opens it, its rows untouched.
TEST(SqliteStore, EarlierStoreIsUpgradedAtOpen)
{
    storetest::ProgramDir home;
    const store::ConnectionSpec spec = store::parseConnectionString("sqlite:CMPP2.db", home.path());
    QString error;
    {
        // The inner block closes this connection, so the open further down meets the store as a
        // new program start would.
        auto c = store::Connection::open(spec, &error);
        ASSERT_NE(c, nullptr) << error.toStdString();
        QSqlQuery q(QSqlDatabase::database(c->name()));
        // Turns a new store back into an earlier one: the partial indexes and the refusal count
        // go, the old index comes back. Rows 7 and 8 are both marked as sent, but 7 has the Msg_Id
        // 700 and 8 has none, which is what the upgrade has to tell apart.
        for (const char *sql : {"DROP INDEX CMPP2_SendQueue_Queued", "DROP INDEX CMPP2_SendQueue_Sent",
                                "CREATE INDEX CMPP2_SendQueue_Fetch ON CMPP2_SendQueue (MT_BaseFetchFlag, MT_Status, ID)",
                                "ALTER TABLE CMPP2_Submit DROP COLUMN MT_FlowRefusals",
                                "INSERT INTO CMPP2_SendQueue (ID, MT_Status) VALUES (7, 1), (8, 1)",
                                "INSERT INTO CMPP2_Submit (ID, MT_SequenceID, Msg_Id) VALUES (7, 70, 700), (8, 80, NULL)"})
            ASSERT_TRUE(q.exec(sql)) << sql << ": " << q.lastError().text().toStdString();
    }
    auto c = store::Connection::open(spec, &error);
    ASSERT_NE(c, nullptr) << error.toStdString();
    QSqlQuery q(QSqlDatabase::database(c->name()));
    // All indexes on the queue are listed, so the old CMPP2_SendQueue_Fetch must be gone as well
    // as the two new ones present.
    ASSERT_TRUE(q.exec("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'CMPP2_SendQueue' "
                       "ORDER BY name"));
    QList<QVariantList> indexes;
    while (q.next())
        indexes.append({q.value(0), q.value(1).toString().contains("WHERE MT_Status = ")});
    EXPECT_EQ(indexes, (QList<QVariantList>{{"CMPP2_SendQueue_Queued", true}, {"CMPP2_SendQueue_Sent", true}}));
    // The join goes by ID, which the queue row and its submission share. The refusal count is
    // expected as 0 and not NULL in rows that existed before the column did.
    ASSERT_TRUE(q.exec("SELECT s.ID, s.MT_SequenceID, s.MT_FlowRefusals, q.MT_Status FROM CMPP2_Submit s "
                       "JOIN CMPP2_SendQueue q ON q.ID = s.ID ORDER BY s.ID"));
    QList<QVariantList> rows;
    while (q.next())
        rows.append({q.value(0), q.value(1), q.value(2), q.value(3)});
    // The accepted row is finished at once; the open one stays sent.
    EXPECT_EQ(rows, (QList<QVariantList>{{qint64(7), qint64(70), qint64(0), qint64(2)},
                                         {qint64(8), qint64(80), qint64(0), qint64(1)}}));
}

TEST(SqliteStore, ScriptsTravelInsideTheProgram)
{
    // The list is kept by hand, so a new script is not covered until its path is added here.
    for (const char *path : {"sqlite/schema.sql", "sqlite/CMPP2_GETMESSAGE.sql", "sqlite/CMPP2_UPDATESUBMIT.sql",
                             "sqlite/CMPP2_SUBMITHISTORY.sql", "sqlite/CMPP2_RECEIVEMESSAGE.sql",
                             "sqlite/CMPP2_RECEIVEREPORT.sql", "sqlite/CMPP2_SUBMITRETRY.sql",
                             "sqlite/CMPP2_EXPIRESUBMIT.sql", "sqlite/CMPP2_UPDATESUBMIT_BATCH.sql",
                             "sqlite/CMPP2_SUBMITHISTORY_BATCH.sql", "sqlite/CMPP2_SUBMITRETRY_BATCH.sql",
                             "sqlite/CMPP2_SUBMITERROR_BATCH.sql", "sqlite/CMPP2_RECEIVEREPORT_BATCH.sql",
                             "sqlite/CMPP2_RECEIVEMESSAGE_BATCH.sql", "postgresql/schema.sql",
                             "postgresql/batch.sql", "mssql/schema.sql", "mssql/batch.sql"}) {
        // CMPP2_SOURCE_DIR is a string literal supplied by the build and joined to "/sql/" at
        // compile time, so this test needs the source tree in place when it runs.
        QFile source(QStringLiteral(CMPP2_SOURCE_DIR "/sql/") + QLatin1String(path));
        ASSERT_TRUE(source.open(QIODevice::ReadOnly)) << path;
        // Compares the bundled copy with the file in the source tree. A script edited without
        // rebuilding the program shows up here.
        EXPECT_EQ(store::bundledSql(QLatin1String(path)), QString::fromUtf8(source.readAll())) << path;
    }
}

} // namespace
