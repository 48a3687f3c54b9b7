// What Start says about the settings it runs on: a CMPP2.ini that is missing
// or cannot be read is named at every Start, a port no socket can dial is
// refused instead of being wrapped into another one, and a CheckTime below
// its floor is raised, with one line saying so.
#include <gtest/gtest.h>

#include <QDir>

#include "tests/core/CoreFixture.h"

using namespace coretest;

namespace {

// Lines the log gained while f ran (Start clears the memo, so count them as added).
QStringList linesAddedBy(Controller &core, const std::function<void()> &f)
{
    QStringList added;
    const QMetaObject::Connection c = QObject::connect(
            &core.activityLog(), &ActivityLog::lineAdded,
            [&](const QString &line) { added.append(line.mid(29)); });
    f();
    QObject::disconnect(c);
    return added;
}

} // namespace

TEST(LinkSettings, StartNamesAMissingOrUnreadableSettingsFile)
{
    CoreHome home;
    const QString ini = QDir::toNativeSeparators(iniFilePath(home.path()));
    const struct {
        const char *name;
        bool folderInItsPlace;
        QString line;
    } cases[] = {
        {"Missing", false, QStringLiteral("配置文件 CMPP2.ini 不存在: %1, 使用默认设置.").arg(ini)},
        {"Unreadable", true, QStringLiteral("配置文件 CMPP2.ini 无法读取: %1, 使用默认设置.").arg(ini)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.folderInItsPlace) { // fails to open even for root
            ASSERT_TRUE(QDir(home.path()).mkdir(QStringLiteral("CMPP2.ini")));
        }
        Controller core(home.path());
        QSignalSpy aborted(&core, &Controller::startAborted);
        // Every default, so no AdoConn: each Start stops at the database, after the line.
        const QStringList added = linesAddedBy(core, [&] {
            core.start();
            core.start();
        });
        EXPECT_EQ(aborted.count(), 2);
        EXPECT_EQ(added.count(c.line), 2) << added.join(u'\n').toStdString();
        EXPECT_EQ(added.indexOf(c.line), 0);
    }

    // A file that is there and readable says nothing about itself.
    QDir(home.path()).rmdir(QStringLiteral("CMPP2.ini"));
    home.writeIni({});
    Controller core(home.path());
    const QStringList added = linesAddedBy(core, [&] { core.start(); });
    for (const QString &line : added)
        EXPECT_FALSE(line.startsWith(QStringLiteral("配置文件"))) << line.toStdString();
    core.shut();
}

// A 16-bit socket port would turn 99999 into 34463; the link refuses the
// setting with its line and dials nothing.
TEST(LinkSettings, PortOutsideTheRangeIsRefusedAndNothingIsDialled)
{
    CoreHome home;
    IniOptions o;
    o.port = 0; // replaced below
    home.writeIni(o);
    QByteArray text;
    {
        QFile f(home.file(QStringLiteral("CMPP2.ini")));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        text = f.readAll().replace("Port=0\r\n", "Port=99999\r\n");
    }
    home.write(QStringLiteral("CMPP2.ini"), text);

    Controller core(home.path());
    QSignalSpy aborted(&core, &Controller::startAborted);
    QSignalSpy connecting(&core.link(), &gateway::GatewayLink::socketConnecting);
    core.start();
    ASSERT_TRUE(aborted.count() > 0 || aborted.wait(5000));

    EXPECT_EQ(messages(core).count(QStringLiteral("网关端口设置错误(Port=99999),应为1-65535.")), 1)
        << messages(core).join(u'\n').toStdString();
    // The socket never left its unconnected state: no attempt, on any port.
    EXPECT_EQ(connecting.count(), 0);
    EXPECT_EQ(core.link().socket()->state(), QAbstractSocket::UnconnectedState);
    EXPECT_EQ(core.link().state(), gateway::State::Down);
    core.shut();
}

// CheckTime=1 once sent hundreds of link tests a second: a period below 10 s
// (but not 0, which turns link tests off) is raised to 10 s, and Start says so.
TEST(LinkSettings, CheckTimeBelowItsFloorIsRaisedAndStartSaysSo)
{
    const struct {
        int checkTime;
        int period;
        const char *line; // nullptr: none
    } cases[] = {
        {1, 10000, "CheckTime=1 低于下限10000毫秒,链路测试周期使用10000毫秒."},
        {9999, 10000, "CheckTime=9999 低于下限10000毫秒,链路测试周期使用10000毫秒."},
        {10000, 10000, nullptr},
        {60000, 60000, nullptr},
        {0, 0, nullptr},
        {-5, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.checkTime);
        CoreHome home;
        IniOptions ini;
        ini.checkTime = c.checkTime;
        ini.adoConn.clear(); // Start stops at the database, after the settings lines
        home.writeIni(ini);
        Controller core(home.path());
        for (int i = 0; i < core.linkCount(); ++i)
            EXPECT_EQ(core.link(i).settings().linkTestIntervalMs, c.period);
        const QStringList added = linesAddedBy(core, [&] { core.start(); });
        const QStringList floorLines = added.filter(QStringLiteral("CheckTime="));
        if (c.line)
            EXPECT_EQ(floorLines, QStringList{QString::fromUtf8(c.line)}) << added.join(u'\n').toStdString();
        else
            EXPECT_TRUE(floorLines.isEmpty()) << added.join(u'\n').toStdString();
    }
}
