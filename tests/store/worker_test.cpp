// One instance per program directory (checked from a second process), and
// the outbox's store thread.
#include <QCoreApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <cstdio>
#include <iostream>
#include <thread>
#include <unistd.h>

#include "StoreFixture.h"
#include "store/DbWorker.h"
#include "store/InstanceLock.h"

namespace {

// The second process: this test binary run again with CMPP2_LOCK_CHILD set
// to "hold DIR" (take the lock, say so, keep it until stdin closes) or
// "try DIR" (exit 0 when the lock was taken, 3 when it was refused).
TEST(InstanceLockChild, Run)
{
    const QStringList args = qEnvironmentVariable("CMPP2_LOCK_CHILD").split(' ');
    if (args.size() != 2)
        GTEST_SKIP() << "only run as the second process of InstanceLock tests";
    QString holder;
    auto lock = store::InstanceLock::tryLock(args.at(1), &holder);
    if (args.at(0) == "try")
        std::_Exit(lock ? 0 : 3);
    if (!lock)
        std::_Exit(4);
    std::cout << "locked" << std::endl;
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    std::_Exit(0);
}

QProcess *child(const QString &mode, const QString &dir)
{
    auto *p = new QProcess;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("CMPP2_LOCK_CHILD", mode + ' ' + dir);
    p->setProcessEnvironment(env);
    p->start(QCoreApplication::applicationFilePath(), {"--gtest_filter=InstanceLockChild.Run"});
    return p;
}

TEST(InstanceLock, SecondProcessIsRefusedUntilTheHolderDies)
{
    storetest::ProgramDir home;
    {
        QString info;
        auto mine = store::InstanceLock::tryLock(home.path(), &info);
        ASSERT_NE(mine, nullptr) << info.toStdString();
        std::unique_ptr<QProcess> second(child("try", home.path()));
        ASSERT_TRUE(second->waitForFinished(30000));
        EXPECT_EQ(second->exitCode(), 3) << "a second instance must be refused";
    }
    std::unique_ptr<QProcess> free(child("try", home.path()));
    ASSERT_TRUE(free->waitForFinished(30000));
    EXPECT_EQ(free->exitCode(), 0) << "released with its holder";

    std::unique_ptr<QProcess> holder(child("hold", home.path()));
    while (!holder->readAllStandardOutput().contains("locked"))
        ASSERT_TRUE(holder->waitForReadyRead(30000)) << "the holder never took the lock";
    QString info;
    EXPECT_EQ(store::InstanceLock::tryLock(home.path(), &info), nullptr);
    EXPECT_TRUE(info.startsWith(QStringLiteral("pid %1, since ").arg(holder->processId()))) << info.toStdString();

    holder->kill(); // SIGKILL: nothing runs to release the lock
    ASSERT_TRUE(holder->waitForFinished(30000));
    auto after = store::InstanceLock::tryLock(home.path(), &info);
    EXPECT_NE(after, nullptr) << info.toStdString();
}

// Collects what jobs report back, on the main thread.
struct Reports : QObject {
    QStringList lines;
};

TEST(DbWorker, RunsJobsInOrderOnItsOwnThreadAndDropsAFailedConnection)
{
    storetest::Store s(storetest::Db::Sqlite);
    QString error;
    ASSERT_TRUE(s.setUp(&error)) << error.toStdString();
    Reports reports;
    store::DbWorker worker(s.spec());
    worker.start();
    const auto mainThread = std::this_thread::get_id();
    auto report = [&reports](const QString &line) {
        QMetaObject::invokeMethod(&reports, [&reports, line] { reports.lines.append(line); }, Qt::QueuedConnection);
    };
    QString firstConnection;
    for (int i = 0; i < 5; ++i)
        worker.post([&, i](store::Connection *db) {
            EXPECT_NE(std::this_thread::get_id(), mainThread);
            if (i == 0)
                firstConnection = db ? db->name() : QString();
            report(QStringLiteral("job %1 %2").arg(i).arg(!db ? "none" : db->name() == firstConnection ? "same" : "new"));
            return i != 2; // the third job's call fails
        });
    ASSERT_TRUE(QTest::qWaitFor([&] { return reports.lines.size() == 5; }, 10000));
    // After the failure the connection is dropped, and reopening waits for
    // its interval (10 s since the last opening): meanwhile jobs get none.
    EXPECT_EQ(reports.lines, (QStringList{"job 0 same", "job 1 same", "job 2 same", "job 3 none", "job 4 none"}));
}

TEST(DbWorker, JobsGetNoConnectionWhileTheDatabaseIsMissing)
{
    storetest::ProgramDir home;
    store::DbWorker worker(store::parseConnectionString("sqlite:missing/CMPP2.db", home.path()));
    QSignalSpy down(&worker, &store::DbWorker::databaseUnavailable);
    worker.start();
    std::atomic<int> nulls{0};
    for (int i = 0; i < 3; ++i)
        worker.post([&](store::Connection *db) {
            nulls += db == nullptr;
            return true;
        });
    ASSERT_TRUE(QTest::qWaitFor([&] { return nulls == 3; }, 10000));
    if (down.isEmpty()) {
        ASSERT_TRUE(down.wait(5000));
    }
    EXPECT_EQ(down.size(), 1);
    EXPECT_TRUE(down.first().first().toString().contains("missing")) << down.first().first().toString().toStdString();
}

} // namespace
