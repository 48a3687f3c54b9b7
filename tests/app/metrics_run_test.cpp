// The metrics endpoint of the running program: the built cmpp2sp, headless,
// against the in-process gateway simulator with a SQLite store, scraped over
// real HTTP while it sends, receives, loses its link and gets it back.
#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QSqlError>
#include <QSqlDatabase>
#include <QStandardPaths>
#include <QTcpServer>
#include <csignal>

#include "tests/app/HttpGet.h"
#include "tests/core/MsgFixture.h"

namespace {

const QString kBinary = QStringLiteral(CMPP2_BINARY_DIR "/app/cmpp2sp");
const QByteArray kSecret = "Pw7metrics"; // must never be served

using apptest::Reply;
using apptest::freePort;
using apptest::get;

// The running program: its stdout collected, stopped by SIGTERM.
struct Program {
    QProcess p;
    QString out;
    explicit Program(const QString &home)
    {
        QObject::connect(&p, &QProcess::readyReadStandardOutput,
                         [this] { out += QString::fromUtf8(p.readAllStandardOutput()); });
        p.start(kBinary, {QStringLiteral("--headless"), QStringLiteral("--home"), home});
    }
    ~Program()
    {
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished();
        }
    }
    bool waitFor(const QString &text, int msecs = 15000)
    {
        return QTest::qWaitFor([&] { return out.contains(text); }, msecs);
    }
    int terminate()
    {
        ::kill(pid_t(p.processId()), SIGTERM);
        if (!p.waitForFinished(20000))
            return -1;
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }
};

struct Rig {
    coretest::CoreHome home;
    ismg::IsmgGateway sim;
    quint16 metricsPort = freePort();
    std::unique_ptr<msgtest::StoreView> db;

    Rig()
    {
        ismg::IsmgConfig c = sim.config();
        c.secret = kSecret;
        sim.setConfig(c);
        EXPECT_TRUE(sim.listen());
        home.write(QStringLiteral("CMPP2.ini"),
                   QStringLiteral("[Option]\r\nIP=127.0.0.1\r\nPort=%1\r\nDelayTime=0\r\nLoopTime=50\r\n"
                                  "CheckTime=500\r\nSPCorpID=901234\r\nPasswd=%2\r\n"
                                  "AdoConn=sqlite:CMPP2.db\r\nMetricsPort=%3\r\n")
                       .arg(sim.port())
                       .arg(QString::fromLatin1(kSecret))
                       .arg(metricsPort)
                       .toUtf8());
        home.write(QStringLiteral("BadWord.DB"), QByteArray());
        db = std::make_unique<msgtest::StoreView>(home.path());
    }

    // Scrapes until the text holds every line (the program publishes about
    // once a second and at every change of the link).
    QByteArray metricsWith(const QList<QByteArray> &lines)
    {
        QByteArray body;
        // A timeout leaves the last text for the caller's checks to show.
        (void)QTest::qWaitFor([&] {
            body = get(metricsPort, QStringLiteral("/metrics")).body;
            for (const QByteArray &l : lines)
                if (!body.contains(l))
                    return false;
            return true;
        }, 10000);
        return body;
    }
    // Until /healthz answers this status with one of these bodies.
    bool healthBecomes(int status, const QList<QByteArray> &bodies)
    {
        return QTest::qWaitFor([&] {
            const Reply r = get(metricsPort, QStringLiteral("/healthz"));
            return r.status == status && bodies.contains(r.body);
        }, 15000);
    }
};

void expectAllOf(const QByteArray &text, const QList<QByteArray> &lines)
{
    for (const QByteArray &l : lines)
        EXPECT_TRUE(text.contains(l)) << "missing: " << l.constData() << "\nin:\n" << text.constData();
}

void expectPromtoolAccepts(const QByteArray &text)
{
    const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
    if (promtool.isEmpty()) {
        if (qEnvironmentVariable("CI") == QLatin1String("true"))
            ADD_FAILURE() << "promtool is missing (Debian package prometheus)";
        return;
    }
    QProcess check;
    check.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
    ASSERT_TRUE(check.waitForStarted());
    check.write(text);
    check.closeWriteChannel();
    ASSERT_TRUE(check.waitForFinished(30000));
    EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardOutput().constData()
                                   << check.readAllStandardError().constData();
}

} // namespace

TEST(MetricsRun, CountersMoveAndHealthFollowsTheLink)
{
    Rig rig;
    Program program(rig.home.path());
    ASSERT_TRUE(program.waitFor(QStringLiteral("网关回应:登陆成功."))) << program.out.toStdString();
    ASSERT_TRUE(rig.healthBecomes(200, {"ok\n"})) << program.out.toStdString();

    const QByteArray idle = rig.metricsWith({"cmpp2sp_link_state{link=\"1\"} 3\n"});
    expectAllOf(idle, {"cmpp2sp_link_state{link=\"1\"} 3\n", "cmpp2sp_logins_total{link=\"1\"} 1\n",
                       "cmpp2sp_reconnections_total{link=\"1\"} 0\n", "cmpp2sp_submits_sent_total 0\n",
                       "cmpp2sp_delivers_total{kind=\"message\"} 0\n",
                       "cmpp2sp_deliver_answer_seconds_count 0\n", "cmpp2sp_healthy 1\n"});
    EXPECT_FALSE(idle.contains("cmpp2sp_submit_answers_total{"));
    expectPromtoolAccepts(idle);

    // One SUBMIT, answered with Result 0.
    QSignalSpy answered(&rig.sim, &ismg::IsmgGateway::submitRespSent);
    rig.db->queue({msgtest::QueuedRow{}});
    ASSERT_TRUE(answered.wait(15000)) << program.out.toStdString();
    // One DELIVER (a message), answered by the program.
    QSignalSpy replied(&rig.sim, &ismg::IsmgGateway::deliverRespChecked);
    rig.sim.sendMo(1, 0, ismg::MoCoding::Ascii, QStringLiteral("hello"));
    ASSERT_TRUE(replied.wait(15000)) << program.out.toStdString();

    const QList<QByteArray> moved = {
        "cmpp2sp_submits_sent_total 1\n",
        "cmpp2sp_submit_answers_total{result=\"0\"} 1\n",
        "cmpp2sp_window_in_use 0\n",
        "cmpp2sp_delivers_total{kind=\"message\"} 1\n",
        "cmpp2sp_delivers_total{kind=\"report\"} 0\n",
        "cmpp2sp_delivers_total{kind=\"other\"} 0\n",
        "cmpp2sp_deliver_answer_seconds_bucket{le=\"+Inf\"} 1\n",
        "cmpp2sp_deliver_answer_seconds_count 1\n",
    };
    const QByteArray busy = rig.metricsWith(moved);
    expectAllOf(busy, moved);
    expectPromtoolAccepts(busy);
    EXPECT_FALSE(busy.contains(kSecret));
    EXPECT_FALSE(busy.contains("CMPP2.db"));

    // The gateway goes away: unhealthy, with the reason, until it is back and
    // the program has logged in again on its own.
    const quint16 gatewayPort = rig.sim.port();
    rig.sim.close();
    // Down, and dialling again now and then while nobody listens.
    EXPECT_TRUE(rig.healthBecomes(503, {"link down\n", "link connecting\n"}));
    ASSERT_TRUE(rig.sim.listen(gatewayPort));
    ASSERT_TRUE(rig.healthBecomes(200, {"ok\n"})) << program.out.toStdString();
    const QByteArray again = rig.metricsWith({"cmpp2sp_logins_total{link=\"1\"} 2\n"});
    expectAllOf(again, {"cmpp2sp_link_state{link=\"1\"} 3\n", "cmpp2sp_logins_total{link=\"1\"} 2\n"});
    EXPECT_FALSE(again.contains("cmpp2sp_reconnections_total{link=\"1\"} 0\n")) << again.constData();

    EXPECT_EQ(get(rig.metricsPort, QStringLiteral("/settings")).status, 404);
    EXPECT_FALSE(program.out.contains(QStringLiteral("监控端口无法监听")));
    EXPECT_EQ(program.terminate(), 0);
}

// A DELIVER whose record waits is timed from its own arrival, also when
// another DELIVER came in before its answer went out: the journal is held
// for ~0.5 s, one DELIVER comes at the start and one near the end, and both
// are answered when the journal is free again.
TEST(MetricsRun, EachDeliverIsTimedFromItsOwnArrival)
{
    Rig rig;
    Program program(rig.home.path());
    ASSERT_TRUE(program.waitFor(QStringLiteral("网关回应:登陆成功."))) << program.out.toStdString();

    QSqlDatabase lock = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("journal-lock"));
    lock.setDatabaseName(rig.home.file(QStringLiteral("Spool.db")));
    ASSERT_TRUE(lock.open());
    QSqlQuery hold(lock);
    ASSERT_TRUE(hold.exec(QStringLiteral("BEGIN IMMEDIATE"))) << hold.lastError().text().toStdString();

    QSignalSpy replied(&rig.sim, &ismg::IsmgGateway::deliverRespChecked);
    rig.sim.sendMo(1, 0, ismg::MoCoding::Ascii, QStringLiteral("first"));
    QTest::qWait(500);
    rig.sim.sendMo(1, 0, ismg::MoCoding::Ascii, QStringLiteral("second"));
    QTest::qWait(100);
    EXPECT_EQ(replied.size(), 0);
    ASSERT_TRUE(hold.exec(QStringLiteral("COMMIT")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return replied.size() >= 2; }, 10000)) << program.out.toStdString();

    // The first waited over half a second, the second about a tenth.
    const QByteArray text = rig.metricsWith({"cmpp2sp_deliver_answer_seconds_count 2\n"});
    EXPECT_TRUE(text.contains("cmpp2sp_deliver_answer_seconds_count 2\n")) << text.constData();
    EXPECT_TRUE(text.contains("cmpp2sp_deliver_answer_seconds_bucket{le=\"0.25\"} 1\n")) << text.constData();
    EXPECT_TRUE(text.contains("cmpp2sp_deliver_answer_seconds_bucket{le=\"0.5\"} 1\n")) << text.constData();
    hold.finish();
    lock.close();
    EXPECT_EQ(program.terminate(), 0);
}

// A port already taken costs the endpoint, not the program.
TEST(MetricsRun, AnEndpointThatCannotListenIsOneLineAndTheProgramGoesOn)
{
    Rig rig;
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, rig.metricsPort));
    Program program(rig.home.path());
    ASSERT_TRUE(program.waitFor(QStringLiteral("网关回应:登陆成功."))) << program.out.toStdString();
    const QString line = QStringLiteral(
            "监控端口无法监听(MetricsAddress=127.0.0.1, MetricsPort=%1): cannot listen on 127.0.0.1 port %1. 监控未启用.")
                                 .arg(rig.metricsPort);
    EXPECT_EQ(program.out.count(line), 1) << program.out.toStdString();
    EXPECT_EQ(program.terminate(), 0);
}
