// Start and Shut, the database connection of the main thread, and the
// link-test tick.
//
// Start runs its steps in order and stops silently at the first that fails.
// The wait for the gateway connection does not block: the sequence goes on
// from OpenSocket's continuation, which does nothing when another Start or a
// Shut came in between (m_generation).
#include "app/Core.h"

#include <QTcpSocket>

#include "store/Recorder.h"

namespace {
// How long Shut (and a Start that replaces the connection) waits for queued
// records to reach the database; what is left stays in the journal.
constexpr int DrainMsecs = 5000;
} // namespace

void TCmpp2Core::Button_StartClick()
{
    StartServer();
}

void TCmpp2Core::FormClose()
{
    Button_ShutClick();
}

void TCmpp2Core::StartServer()
{
    wireLink();
    const quint64 generation = ++m_generation;
    m_startLoginPending = false;

    LoopTimer.stop();
    CheckTimer.stop();
    if (CMPP2Socket && CMPP2Socket->state() == QAbstractSocket::ConnectedState) {
        CMPP2_TERMINATE();
        CloseSocket();
    }
    if (ADOConn)
        closeDatabase();
    FLoggedIn = false;
    m_log->clear();

    if (!ConnectToDB()) {
        emit startAborted();
        return;
    }
    OpenSocket([this, generation](bool connected) {
        if (generation != m_generation)
            return;
        if (!connected || !CMPP2_CONNECT()) {
            emit startAborted();
            return;
        }
        // A timer with interval 0 never ticks.
        if (CheckTimer.interval() > 0)
            CheckTimer.start();
        if (LoopTimer.interval() > 0)
            LoopTimer.start();
        FDeliverCount = 0;
        FSubmitCount = 0;
        FReportCount = 0;
        m_startLoginPending = true;
        emit startCompleted();
    });
}

bool TCmpp2Core::ConnectToDB()
{
    const QString adoConn = readAdoConn(iniPath());
    closeDatabase();
    m_dbSpec = store::parseConnectionString(adoConn, m_programDir);

    QString error;
    bool created = false;
    if (m_dbSpec.backend != store::Backend::None) {
        ADOConnBeforeConnect();
        ADOConn = store::Connection::open(m_dbSpec, &error, &created);
    } else {
        error = m_dbSpec.error;
    }
    if (!ADOConn) {
        setPanel(0, QStringLiteral("数据库：连接失败"));
        WriteInfo(QStringLiteral("数据库连接失败."));
        // The redacted form only: the password never reaches the log.
        WriteInfo(QStringLiteral("数据库连接串: %1, 原因: %2").arg(m_dbSpec.redacted, error));
        return false;
    }
    ADOConnAfterConnect();
    if (created)
        WriteInfo(QStringLiteral("已创建新数据库: %1").arg(m_dbSpec.redacted));
    WriteInfo(QStringLiteral("数据库连接成功."));

    m_recorder = std::make_unique<store::Recorder>(m_dbSpec, m_recordThreads, m_programDir);
    // Emitted on pool threads: logged on this one.
    connect(m_recorder.get(), &store::Recorder::recordingFailed, this,
            [this](const QString &reason) {
                WriteInfo(QStringLiteral("短信记录写入数据库失败,将自动重试: %1").arg(reason));
            },
            Qt::QueuedConnection);
    connect(m_recorder.get(), &store::Recorder::recordingRecovered, this,
            [this] { WriteInfo(QStringLiteral("短信记录写入数据库已恢复.")); },
            Qt::QueuedConnection);
    const int replayed = m_recorder->replay();
    if (replayed > 0)
        WriteInfo(QStringLiteral("上次未写入数据库的%1条记录已重新提交.").arg(replayed));
    return true;
}

void TCmpp2Core::closeDatabase()
{
    if (m_recorder) {
        // Blocks this thread for at most DrainMsecs; only Start and Shut get here.
        if (!m_recorder->drain(DrainMsecs))
            WriteInfo(QStringLiteral("尚有%1条记录未写入数据库,下次启动时补写.")
                              .arg(m_recorder->pending()));
        m_recorder.reset();
    }
    if (ADOConn) {
        ADOConnBeforeDisconnect();
        ADOConn.reset();
        ADOConnAfterDisconnect();
    }
}

void TCmpp2Core::Button_ShutClick()
{
    ++m_generation;
    m_startLoginPending = false;
    FLoggedIn = false;
    LoopTimer.stop();
    CheckTimer.stop();
    CMPP2_TERMINATE();
    CloseSocket();
    closeDatabase();
    emit shutCompleted();
}

void TCmpp2Core::CheckTimerTimer()
{
    if (FLoggedIn)
        CMPP2_ACTIVE_TEST();
}
