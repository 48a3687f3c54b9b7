// The headless runner inside the test: a Start that fails is tried again,
// until a Shut comes from elsewhere (the web console's button), which ends
// the retrying as the operator's Stop would.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <fcntl.h>
#include <unistd.h>

#include "app/Controller.h"
#include "app/Headless.h"
#include "tests/common/TempDir.h"

TEST(HeadlessRunner, ShutFromElsewhereEndsTheStartRetries)
{
    TestHome home;
    // No database: every Start fails at once; CheckTime=200 retries after the 1 s floor.
    home.write(QStringLiteral("CMPP2.ini"), "[Option]\r\nAdoConn=\r\nCheckTime=200\r\n");
    const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(out, 0);
    {
        Controller core(home.path());
        HeadlessRunner runner(core, 200, out);
        QSignalSpy aborted(&core, &Controller::startAborted);
        runner.start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return runner.retryPending(); }, 10000));

        // The console's Shut reaches the controller as a queued call.
        QSignalSpy shutDone(&core, &Controller::shutCompleted);
        QMetaObject::invokeMethod(&core, &Controller::shut, Qt::QueuedConnection);
        ASSERT_TRUE(shutDone.wait(10000));
        EXPECT_FALSE(runner.retryPending());
        // Past the retry's time, no other Start was made.
        const qsizetype attempts = aborted.count();
        EXPECT_FALSE(QTest::qWaitFor([&] { return aborted.count() > attempts; }, 2500));
        EXPECT_FALSE(core.activityLog().lines().join(u'\n').contains(QStringLiteral("重新启动")));
    }
    ::close(out);
}
