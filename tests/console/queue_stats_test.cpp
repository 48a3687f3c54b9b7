// The queue figures the console shows, read from a real SQLite store: rows
// queued and awaiting an answer for this program's fetch flag, errors filed
// today (not yesterday), and the last 20 error rows newest first with their
// reason.
#include <QDate>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "console/QueueStats.h"
#include "store/ApiStore.h"
#include "store/Database.h"

namespace {

// Fills a fresh SQLite database in a temporary directory through run(), lets readQueueFigures turn
// the rows into a QueueFigures, and checks that struct and the text queueJson makes of it. The
// rows are chosen so that the counts also face rows they must leave out. The ASSERT in run() ends
// only run() itself, so after a failed insert the test goes on and later counts fail too: read the
// first failure first.
void run(store::Connection &db, const QString &sql, const QVariantList &values = {})
{
    QString error;
    ASSERT_TRUE(store::detail::runSql(db, sql, values, nullptr, &error)) << error.toStdString();
}

} // namespace

TEST(ConsoleQueueFigures, CountsAndLastErrorsFromTheStore)
{
    QTemporaryDir dir;
    QString error;
    const store::ConnectionSpec spec = store::parseConnectionString(QStringLiteral("sqlite:CMPP2.db"), dir.path());
    const std::unique_ptr<store::Connection> db = store::Connection::open(spec, &error);
    ASSERT_TRUE(db) << error.toStdString();
    const QString queue = QStringLiteral("INSERT INTO CMPP2_SendQueue (ID, Dest_terminal_Id, Msg_Content, "
                                         "MT_BaseFetchFlag, MT_Status) VALUES (?, ?, 'x', ?, ?)");
    // Queued: 3 of ours, 1 of another fetch flag.
    for (int id = 1; id <= 3; ++id)
        run(*db, queue, {id, QStringLiteral("1380000000%1").arg(id), 1, 0});
    // The figures are read for fetch flag 1, so this row must not count: queued would be 4 instead
    // of 3 if the flag were ignored.
    run(*db, queue, {4, QStringLiteral("13800000004"), 2, 0});
    // Sent: two without an answer yet, one answered, one finished.
    const QString submit = QStringLiteral("INSERT INTO CMPP2_Submit (ID, MT_SequenceID, Msg_Id) VALUES (?, ?, ?)");
    // IDs 5 to 7 get MT_Status 1 and ID 8 gets 2. The null QVariant leaves Msg_Id NULL for 5 and 6
    // alone, so awaitingAnswer is 2 although three rows have status 1.
    for (int id = 5; id <= 8; ++id)
        run(*db, queue, {id, QStringLiteral("1390000000%1").arg(id), 1, id == 8 ? 2 : 1});
    run(*db, submit, {5, 105, QVariant()});
    run(*db, submit, {6, 106, QVariant()});
    run(*db, submit, {7, 107, 123456789});
    run(*db, submit, {8, 108, 123456790});
    // Errors: 24 today, 1 yesterday (the oldest).
    const QString yesterday = QDate::currentDate().addDays(-1).toString(QStringLiteral("yyyy-MM-dd 23:59:59"));
    run(*db, QStringLiteral("INSERT INTO CMPP2_Submit_Error (Dest_terminal_Id, ErrorCode, ErrorInfo, Error_Date) "
                            "VALUES ('13700000000', 9, 'old', ?)"),
        {yesterday});
    // Error_Date is left out, so the store has to supply it; the check on `at` below expects
    // today's date.
    for (int i = 1; i <= 24; ++i)
        run(*db, QStringLiteral("INSERT INTO CMPP2_Submit_Error (Dest_terminal_Id, ErrorCode, ErrorInfo) "
                                "VALUES (?, ?, ?)"),
            {QStringLiteral("137000000%1").arg(i, 2, 10, QLatin1Char('0')), -i, QStringLiteral("原因%1").arg(i)});

    console::QueueFigures f;
    ASSERT_TRUE(console::readQueueFigures(*db, 1, QDate::currentDate(), &f, &error)) << error.toStdString();
    EXPECT_EQ(f.queued, 3);
    EXPECT_EQ(f.awaitingAnswer, 2);
    EXPECT_EQ(f.errorsToday, 24);
    // With 24 rows today and room for 20, newest first, the list runs from 24 down to 5, and
    // yesterday's row falls off.
    ASSERT_EQ(f.lastErrors.size(), console::LastErrorRows);
    EXPECT_EQ(f.lastErrors.first().reason, QStringLiteral("原因24"));
    EXPECT_EQ(f.lastErrors.first().to, QStringLiteral("13700000024"));
    EXPECT_EQ(f.lastErrors.first().code, -24);
    EXPECT_EQ(f.lastErrors.last().reason, QStringLiteral("原因5"));
    EXPECT_TRUE(f.lastErrors.first().at.startsWith(QDate::currentDate().toString(Qt::ISODate)))
        << f.lastErrors.first().at.toStdString();

    // A pending count of -1 is written as null, while 7 is written as the number.
    const QByteArray json = console::queueJson(f, -1, {});
    EXPECT_TRUE(json.startsWith(R"({"awaiting":2,"errors":[{"at":")")) << json.toStdString();
    EXPECT_TRUE(json.endsWith(R"("errorsToday":24,"queued":3,"webhookPending":null})")) << json.toStdString();
    EXPECT_TRUE(console::queueJson(f, 7, {}).endsWith(R"("webhookPending":7})"));
}
