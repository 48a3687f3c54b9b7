// The shell of the core: window creation, the status-bar panels, the database
// and socket panel handlers, the Config and About buttons.
#include "app/Core.h"

#include <QProcess>
#include <QTcpSocket>

#include "store/Recorder.h"

TCmpp2Core::TCmpp2Core(const QString &programDir, const Clock *clock, QObject *parent)
    : QObject(parent),
      m_programDir(programDir),
      m_clock(clock ? clock : &m_systemClock),
      m_log(std::make_unique<TActivityLog>(programDir, *m_clock))
{
    FormCreate();
}

TCmpp2Core::~TCmpp2Core()
{
    // Nothing may call back into a half-destroyed core: stop the timers and cut
    // the socket and a pending connection attempt loose before the members go.
    LoopTimer.stop();
    CheckTimer.stop();
    m_loginTimer.stop();
    delete m_connectWait.data();
    if (CMPP2Socket) {
        CMPP2Socket->disconnect();
        CMPP2Socket->abort();
        delete CMPP2Socket;
        CMPP2Socket = nullptr;
    }
    m_recorder.reset();
    ADOConn.reset();
}

QString TCmpp2Core::applicationTitle()
{
    return QStringLiteral("中国移动SP短信收发程序(CMPP2.0) V2.0");
}

void TCmpp2Core::setClock(const Clock *clock)
{
    m_clock = clock ? clock : &m_systemClock;
    m_log->setClock(*m_clock);
}

// Settings, FSequence := 1, an empty bad-word list and the panels' texts at
// creation. Nothing is connected and both timers stay off until Start.
void TCmpp2Core::FormCreate()
{
    m_panels[0] = QStringLiteral("数据库： 未连接"); // the blank after the colon is the original text's
    m_panels[1] = QStringLiteral("网络：未连接");
    m_panels[2] = QStringLiteral("发送短信 0 条");
    m_panels[3] = QStringLiteral("收到短信 0 条");
    m_panels[4] = QStringLiteral("状态报告 0 条");

    const LoadedSettings s = LoadParameters(iniPath());
    FParams = s.params;
    m_log->setCanWriteLog(FParams.CanWriteLog);
    m_log->setClearInfoLineCount(FParams.ClearInfoLineCount);
    // An interval of 0 means "never ticks"; a negative one is taken as 0.
    LoopTimer.setInterval(qMax(0, s.loopTime));
    CheckTimer.setInterval(qMax(0, s.checkTime));
    m_recordThreads = qMax(1, s.recordThreads);

    m_seq.FSequence = 1;
    FBadWords.clear();
}

void TCmpp2Core::setPanel(int index, const QString &text)
{
    if (index < 0 || index >= 5)
        return;
    m_panels[index] = text;
    emit panelChanged(index, text);
}

void TCmpp2Core::ADOConnBeforeConnect() { setPanel(0, QStringLiteral("数据库：正在连接,请稍候...")); }
void TCmpp2Core::ADOConnAfterConnect() { setPanel(0, QStringLiteral("数据库：已连接")); }
void TCmpp2Core::ADOConnBeforeDisconnect() { setPanel(0, QStringLiteral("数据库：正在断开,请稍候...")); }
void TCmpp2Core::ADOConnAfterDisconnect() { setPanel(0, QStringLiteral("数据库：已断开")); }

void TCmpp2Core::CMPP2SocketConnecting() { setPanel(1, QStringLiteral("网络：正在连接...")); }
void TCmpp2Core::CMPP2SocketConnect() { setPanel(1, QStringLiteral("网络：已连接")); }
void TCmpp2Core::CMPP2SocketDisconnect() { setPanel(1, QStringLiteral("网络：已断开")); }

// Opens CMPP2.ini in the desktop's editor and returns at once. The path goes to
// the editor as one argument and no shell is involved, so blanks or shell
// characters in the program directory are harmless. $VISUAL, then $EDITOR
// (each may carry arguments of its own), then the desktop's opener; if none
// starts, nothing happens.
void TCmpp2Core::SpeedButton3Click()
{
    const QString path = iniPath();
    QList<QStringList> candidates;
    for (const char *var : {"VISUAL", "EDITOR"}) {
        const QStringList command = QProcess::splitCommand(qEnvironmentVariable(var));
        if (!command.isEmpty())
            candidates.append(command);
    }
    candidates.append({QStringLiteral("xdg-open")});
    for (QStringList args : candidates) {
        const QString program = args.takeFirst();
        args.append(path);
        if (QProcess::startDetached(program, args))
            return;
    }
}

void TCmpp2Core::SpeedButton4Click() { m_log->SpeedButton4Click(); }
