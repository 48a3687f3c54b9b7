// The gateway connection: opening and closing the socket, the login
// (CMPP_CONNECT and its answer), the link test and the logout.
//
// Nothing here waits in a loop: a connection attempt continues from the
// socket's connected/error signals or a single-shot timer, and an object per
// attempt (m_connectWait) carries those connections, so dropping it cancels the
// attempt's continuation.
#include "app/Core.h"

#include <QFile>
#include <QLoggingCategory>
#include <QTcpSocket>

#include "cmpp/Gbk.h"
#include "cmpp/ResultTexts.h"

namespace {
Q_LOGGING_CATEGORY(lcLink, "cmpp.link", QtInfoMsg)

// A CMPP gateway stops answering a client whose link tests go unanswered three
// times; we hold the gateway to the same rule.
constexpr int MaxUnansweredTests = 3;

bool isConnected(const QTcpSocket *s)
{
    return s && s->state() == QAbstractSocket::ConnectedState;
}

// BadWord.DB: one entry per line; a line ends at CR LF, LF or CR; a line end at
// the very end adds no entry; an empty line is an empty entry.
QList<QByteArray> splitLines(const QByteArray &text)
{
    QList<QByteArray> lines;
    qsizetype start = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char c = text[i];
        if (c != '\r' && c != '\n')
            continue;
        lines.append(text.mid(start, i - start));
        if (c == '\r' && i + 1 < n && text[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    if (start < n)
        lines.append(text.mid(start));
    return lines;
}
} // namespace

void TCmpp2Core::wireLink()
{
    if (m_linkWired)
        return;
    m_linkWired = true;

    // Qt::UniqueConnection: the shell may already have wired the timers.
    connect(&LoopTimer, &QTimer::timeout, this, &TCmpp2Core::LoopTimerTimer, Qt::UniqueConnection);
    connect(&CheckTimer, &QTimer::timeout, this, &TCmpp2Core::CheckTimerTimer, Qt::UniqueConnection);
    m_loginTimer.setSingleShot(true);
    connect(&m_loginTimer, &QTimer::timeout, this, &TCmpp2Core::onLoginTimeout);

    if (!CMPP2Socket)
        CMPP2Socket = new QTcpSocket(this);
    QTcpSocket *s = CMPP2Socket;
    // "Connecting" once per attempt: a host name passes HostLookupState first.
    connect(s, &QAbstractSocket::stateChanged, this,
            [this, previous = QAbstractSocket::UnconnectedState](QAbstractSocket::SocketState st) mutable {
                const bool attempt = st == QAbstractSocket::HostLookupState
                        || (st == QAbstractSocket::ConnectingState
                            && previous != QAbstractSocket::HostLookupState);
                previous = st;
                if (attempt)
                    CMPP2SocketConnecting();
            });
    connect(s, &QTcpSocket::connected, this, [this] {
        m_unansweredTests = 0;
        m_loginAccepted = false;
        m_framer.clear();
        CMPP2SocketConnect();
    });
    connect(s, &QTcpSocket::disconnected, this, &TCmpp2Core::onSocketDisconnected);
    connect(s, &QTcpSocket::readyRead, this, &TCmpp2Core::CMPP2SocketRead);
    // Socket errors are never shown to the operator: a failed attempt ends in
    // OpenSocket's failure line, a dropped link in the disconnect panel text.
    connect(s, &QAbstractSocket::errorOccurred, this, [s](QAbstractSocket::SocketError e) {
        qCDebug(lcLink) << "socket error" << e << s->errorString();
    });
}

void TCmpp2Core::onSocketDisconnected()
{
    m_loginAccepted = false;
    m_loginTimer.stop();
    m_unansweredTests = 0;
    m_framer.clear();
    CMPP2SocketDisconnect();
}

void TCmpp2Core::dropConnection()
{
    delete m_connectWait; // a pending attempt's continuation never runs
    m_loginTimer.stop();
    m_loginAccepted = false;
    m_unansweredTests = 0;
    m_framer.clear();
    if (!CMPP2Socket)
        return;
    if (CMPP2Socket->state() == QAbstractSocket::ConnectedState) {
        // What was handed to the socket (a CMPP_TERMINATE, its answer) goes out
        // before the close: push Qt's buffer to the kernel, then close.
        CMPP2Socket->flush();
        CMPP2Socket->disconnectFromHost();
    }
    if (CMPP2Socket->state() != QAbstractSocket::UnconnectedState)
        CMPP2Socket->abort();
}

void TCmpp2Core::OpenSocket(std::function<void(bool)> done)
{
    wireLink();
    const GatewayAddress addr = readGatewayAddress(iniPath());
    dropConnection();

    auto *attempt = new QObject(this);
    m_connectWait = attempt;
    auto finish = [this, attempt, done = std::move(done)](bool ok) {
        if (m_connectWait != attempt)
            return; // cancelled or already finished
        m_connectWait = nullptr;
        attempt->deleteLater();
        if (ok) {
            WriteInfo(QStringLiteral("SOCKET环境初使化成功..."));
        } else {
            // A refused or unreachable gateway ends the wait at once; a silent
            // one after the 5 seconds. Either way nothing stays half open.
            if (CMPP2Socket->state() != QAbstractSocket::UnconnectedState)
                CMPP2Socket->abort();
            WriteInfo(QStringLiteral("SOCKET连接失败，请检查网络及配置文件!"));
        }
        if (done)
            done(ok);
    };
    // Queued: an attempt that fails inside connectToHost() must not continue
    // the caller's sequence before OpenSocket has returned.
    connect(CMPP2Socket, &QTcpSocket::connected, attempt, [finish] { finish(true); },
            Qt::QueuedConnection);
    connect(CMPP2Socket, &QAbstractSocket::errorOccurred, attempt, [finish] { finish(false); },
            Qt::QueuedConnection);
    QTimer::singleShot(m_connectTimeoutMs, attempt, [finish] { finish(false); });

    qCDebug(lcLink) << "connecting to" << addr.ip << addr.port;
    CMPP2Socket->connectToHost(addr.ip, quint16(addr.port));
}

void TCmpp2Core::CloseSocket()
{
    dropConnection();
    WriteInfo(QStringLiteral("服务器断开连接成功."));
}

bool TCmpp2Core::sendRequest(const QByteArray &packet)
{
    if (!isConnected(CMPP2Socket))
        return false;
    // Qt takes the whole packet into its buffer or fails; flush() hands it to
    // the kernel without blocking. "Sent" means handed over, as with a socket
    // send: a peer that vanished unnoticed loses it, and the link test finds out.
    if (CMPP2Socket->write(packet) != packet.size())
        return false;
    CMPP2Socket->flush();
    return true;
}

void TCmpp2Core::sendResponse(const QByteArray &packet)
{
    if (!isConnected(CMPP2Socket))
        return;
    CMPP2Socket->write(packet);
    CMPP2Socket->flush();
}

bool TCmpp2Core::CMPP2_CONNECT()
{
    const QByteArray packet =
            cmpp::buildConnect(CMPP2_GetLSH(), gbk::fromUnicode(FParams.SPCorpID),
                               gbk::fromUnicode(FParams.Passwd), m_clock->now());
    if (!isConnected(CMPP2Socket))
        return false;
    if (!sendRequest(packet)) {
        WriteInfo(QStringLiteral("登陆网关失败.!"));
        return false;
    }
    WriteInfo(QStringLiteral("正在登陆网关,请稍候..."));
    m_loginAccepted = false;
    if (m_loginTimeoutMs > 0)
        m_loginTimer.start(m_loginTimeoutMs);
    return true;
}

void TCmpp2Core::onLoginTimeout()
{
    WriteInfo(QStringLiteral("网关未在%1秒内回应登陆请求,断开连接.")
                      .arg(QString::number(m_loginTimeoutMs / 1000.0)));
    dropConnection();
    if (m_startLoginPending) {
        m_startLoginPending = false;
        emit startAborted();
    }
}

bool TCmpp2Core::loadBadWords()
{
    QFile f(m_programDir + QStringLiteral("/BadWord.DB"));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = f.readAll();
    if (f.error() != QFileDevice::NoError)
        return false;
    FBadWords = splitLines(text);
    return true;
}

void TCmpp2Core::onConnectResp(quint32, QByteArrayView body)
{
    if (body.size() < 18) {
        WriteInfo(QStringLiteral("网关回应:登陆回应包出错!"));
        return;
    }
    m_loginTimer.stop();
    const quint8 status = quint8(body[0]);
    const bool startLogin = std::exchange(m_startLoginPending, false);
    if (status != 0) {
        WriteInfo(QStringLiteral("网关回应:登陆失败，可能为:") + cmpp::GetConnectStatusText(status)
                  + QStringLiteral(",错误代码:") + QString::number(status));
        if (startLogin)
            emit startAborted();
        return;
    }
    WriteInfo(QStringLiteral("网关回应:登陆成功."));
    FBadWords.clear();
    if (loadBadWords()) {
        WriteInfo(QStringLiteral("非法字过滤引荐载入成功..."));
    } else if (FParams.CanPackBadWord == QLatin1String("1")) {
        // Masking is on but its list is missing: sending unmasked text is not
        // an option, so the login stays incomplete and says why.
        WriteInfo(QStringLiteral("非法字过滤文件BadWord.DB无法读取,登陆未完成."));
        if (startLogin)
            emit startAborted();
        return;
    } else {
        WriteInfo(QStringLiteral("非法字过滤文件BadWord.DB无法读取,过滤未启用,继续登陆."));
    }
    FLoggedIn = true;
    m_loginAccepted = true;
    emit loginAccepted();
}

void TCmpp2Core::CMPP2_ACTIVE_TEST(std::function<void(bool)> done)
{
    const quint32 seq = CMPP2_GetLSH();
    if (isConnected(CMPP2Socket)) {
        sendActiveTest(seq, done);
        return;
    }
    if (m_connectWait) {
        // A reconnection is already under way (ticks shorter than its wait).
        if (done)
            done(false);
        return;
    }
    OpenSocket([this, seq, done](bool ok) {
        if (!ok || !CMPP2_CONNECT()) {
            if (done)
                done(false);
            return;
        }
        // Right behind the new CMPP_CONNECT, without waiting for its answer.
        sendActiveTest(seq, done);
    });
}

void TCmpp2Core::sendActiveTest(quint32 seq, const std::function<void(bool)> &done)
{
    if (m_unansweredTests >= MaxUnansweredTests) {
        WriteInfo(QStringLiteral("链路测试连续%1次无回应,断开连接.").arg(MaxUnansweredTests));
        dropConnection();
        if (done)
            done(false);
        return;
    }
    const bool ok = sendRequest(cmpp::buildActiveTest(seq));
    if (ok) {
        ++m_unansweredTests;
        WriteInfo(QStringLiteral("进行链路测试........."));
    } else {
        WriteInfo(QStringLiteral("链路测试失败."));
    }
    if (done)
        done(ok);
}

bool TCmpp2Core::CMPP2_TERMINATE()
{
    const QByteArray packet = cmpp::buildTerminate(CMPP2_GetLSH());
    if (!isConnected(CMPP2Socket))
        return false;
    if (!sendRequest(packet)) {
        WriteInfo(QStringLiteral("退出网关失败.!"));
        return false;
    }
    WriteInfo(QStringLiteral("正在退出网关,请稍候..."));
    return true;
}

void TCmpp2Core::onTerminateResp(quint32)
{
    WriteInfo(QStringLiteral("网关回应:已断开连接."));
}

void TCmpp2Core::onActiveTestResp(quint32)
{
    m_unansweredTests = 0;
    WriteInfo(QStringLiteral("网关回应:收到网关的测试包回应."));
}

void TCmpp2Core::onActiveTest(quint32 seq)
{
    sendResponse(cmpp::buildActiveTestResp(seq));
}

void TCmpp2Core::onTerminate(quint32 seq)
{
    // The gateway ends the session: answer, then close; while logged in the
    // next link-test tick reconnects as after any dropped link.
    sendResponse(cmpp::buildTerminateResp(seq));
    WriteInfo(QStringLiteral("网关请求断开连接,已回应并断开."));
    dropConnection();
}
