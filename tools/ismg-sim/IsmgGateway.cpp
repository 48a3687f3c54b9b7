/*
 * Owns the listening socket, the client sessions and the two desks, and ties them together. A new
 * connection becomes a Session in m_sessions; its login makes it m_active, the one client that
 * activeSession offers for DELIVERs, and lets the delivery desk pump what is waiting. When it
 * closes, another logged-in session takes its place. Settings, counters, the clock and the Msg_Id
 * sequence are also kept here, and two timers drive the periodic ACTIVE_TESTs and forced drops.
 */
#include "tools/ismg-sim/IsmgGateway.h"

#include <QTcpServer>
#include <QTcpSocket>

#include "tools/ismg-sim/DeliverDesk.h"
#include "tools/ismg-sim/Session.h"
#include "tools/ismg-sim/SubmitDesk.h"

namespace ismg {

IsmgGateway::IsmgGateway(QObject *parent) : IsmgGateway(IsmgConfig(), parent) {}

IsmgGateway::IsmgGateway(const IsmgConfig &config, QObject *parent)
    : QObject(parent), m_config(config), m_server(new QTcpServer(this)),
      m_clock([] { return QDateTime::currentDateTime(); }),
      m_submitDesk(std::make_unique<SubmitDesk>(this)),
      m_deliverDesk(std::make_unique<DeliverDesk>(this))
{
    // Registration by name lets these types pass through queued signal connections.
    qRegisterMetaType<ismg::SubmitRecord>();
    qRegisterMetaType<ismg::BurstStats>();
    connect(m_server, &QTcpServer::newConnection, this, &IsmgGateway::onNewConnection);
    connect(&m_activeTestTimer, &QTimer::timeout, this, &IsmgGateway::onActiveTestTick);
    connect(&m_dropTimer, &QTimer::timeout, this, &IsmgGateway::dropConnections);
    applyTimers();
}

IsmgGateway::~IsmgGateway()
{
    // Sessions report their closing to the desks, which must still exist.
    for (Session *s : std::as_const(m_sessions))
        s->disconnect(this);
    // With the signals cut, onSessionClosed cannot take entries out of m_sessions while this walks
    // the list.
    qDeleteAll(m_sessions);
    m_sessions.clear();
}

bool IsmgGateway::listen(quint16 port, const QHostAddress &address)
{
    return m_server->listen(address, port);
}

quint16 IsmgGateway::port() const { return m_server->serverPort(); }
QHostAddress IsmgGateway::address() const { return m_server->serverAddress(); }
QString IsmgGateway::errorString() const { return m_server->errorString(); }

void IsmgGateway::close()
{
    // Listening ends before the drop, so a client that reconnects at once is not accepted again.
    m_server->close();
    dropConnections();
}

void IsmgGateway::setConfig(const IsmgConfig &config)
{
    // Must be worked out before m_config is overwritten, or the old silent flag is lost.
    const bool leftSilence = m_config.silent && !config.silent;
    m_config = config;
    applyTimers();
    for (Session *s : std::as_const(m_sessions))
        s->applyShape();
    if (leftSilence)
        m_deliverDesk->pump();
}

void IsmgGateway::applyTimers()
{
    // A timer already running at the right interval is left alone, so changing an unrelated
    // setting does not restart its period: with dropEveryMs 5000 and 3000 ms gone, the drop still
    // comes 2000 ms later.
    auto apply = [](QTimer &t, int ms) {
        if (ms <= 0)
            t.stop();
        else if (!t.isActive() || t.interval() != ms)
            t.start(ms);
    };
    apply(m_activeTestTimer, m_config.activeTestPeriodMs);
    apply(m_dropTimer, m_config.dropEveryMs);
}

IsmgStats IsmgGateway::stats() const
{
    IsmgStats s = m_stats;
    // Counted afresh from the sessions at each call, so resetStats does not affect this figure.
    s.deliversOutstanding = 0;
    for (const Session *x : m_sessions)
        s.deliversOutstanding += quint64(x->outstanding.size());
    return s;
}

void IsmgGateway::resetStats() { m_stats = IsmgStats(); }

// now() calls the clock without a check, so an empty function here would throw
// std::bad_function_call there.
void IsmgGateway::setClock(std::function<QDateTime()> clock) { m_clock = std::move(clock); }
QDateTime IsmgGateway::now() const { return m_clock(); }

QByteArray IsmgGateway::nextMsgId()
{
    // The sequence goes in as 16 bits and comes round after 65536 ids; beyond that, only the time
    // fields tell ids apart, so a clock that stands still would repeat them.
    return encodeMsgId(msgIdParts(now(), m_config.gatewayCode, m_msgIdSequence++));
}

void IsmgGateway::keepSubmit(const SubmitRecord &r)
{
    if (!m_config.keepSubmits)
        return;
    m_submits.append(r);
    // A limit of 0 or less counts as 1, so the newest record stays. A lowered limit takes effect
    // at the next kept SUBMIT: going from 20000 records to a limit of 100, that call holds 20001
    // and removes the oldest 19901.
    const int limit = qMax(1, m_config.keptSubmitsLimit);
    if (m_submits.size() > limit)
        m_submits.remove(0, m_submits.size() - limit);
}

bool IsmgGateway::hasLoggedInClient() const { return activeSession() != nullptr; }

int IsmgGateway::loggedInCount() const
{
    return int(loggedInSessionIds().size());
}

QList<int> IsmgGateway::loggedInSessionIds() const
{
    QList<int> ids;
    for (const Session *s : m_sessions)
        if (s->loggedIn() && s->connected())
            ids.append(s->id());
    return ids;
}

bool IsmgGateway::dropSession(int sessionId)
{
    for (Session *s : std::as_const(m_sessions)) {
        if (s->id() == sessionId) {
            s->drop();
            return true;
        }
    }
    return false;
}

Session *IsmgGateway::activeSession() const
{
    // Silence makes every client look absent here, which is why setConfig pumps once it ends.
    if (m_config.silent || !m_active || !m_active->connected() || !m_active->loggedIn())
        return nullptr;
    return m_active;
}

void IsmgGateway::onNewConnection()
{
    // One newConnection signal may stand for several pending sockets, so the queue is emptied each
    // time.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        auto *s = new Session(m_nextSessionId++, socket, this);
        m_sessions.append(s);
        connect(s, &Session::closed, this, &IsmgGateway::onSessionClosed);
        ++m_stats.connects;
        emit clientConnected(s->id());
    }
}

void IsmgGateway::onSessionLoggedIn(Session *s)
{
    // The latest login takes over the DELIVERs, even while an earlier client is still logged in.
    m_active = s;
    m_deliverDesk->pump();
}

void IsmgGateway::onSessionClosed(Session *s)
{
    // Taken out first, so the search for a successor below cannot pick the closing session; the
    // desk is told while the object still exists.
    m_sessions.removeOne(s);
    ++m_stats.disconnects;
    m_deliverDesk->onSessionClosed(s);
    if (m_active == s) {
        m_active = nullptr;
        // Another logged-in client, if there is one, takes over the DELIVERs.
        for (auto it = m_sessions.crbegin(); it != m_sessions.crend(); ++it) {
            if ((*it)->loggedIn() && (*it)->connected()) {
                m_active = *it;
                break;
            }
        }
    }
    emit clientDisconnected(s->id());
    // The session is still emitting its closed signal, so it must not be deleted before control
    // returns to the event loop.
    s->deleteLater();
    if (m_active)
        m_deliverDesk->pump();
}

// --- actions

void IsmgGateway::onActiveTestTick()
{
    // Silence holds back the periodic test only; sendActiveTest itself does not look at the flag.
    if (m_config.silent)
        return;
    sendActiveTest();
}

void IsmgGateway::sendActiveTest()
{
    for (Session *s : std::as_const(m_sessions)) {
        if (!s->loggedIn())
            continue;
        const quint32 seq = nextSequence();
        // A test counts and is announced only if the session took it; the sequence number is used
        // up either way.
        if (s->send(cmpp::buildActiveTest(seq))) {
            ++m_stats.activeTestsSent;
            emit activeTestSent(s->id(), seq);
        }
    }
}

void IsmgGateway::sendTerminate()
{
    // Goes to every connection, including those that have not logged in.
    for (Session *s : std::as_const(m_sessions))
        s->send(cmpp::buildTerminate(nextSequence()));
}

void IsmgGateway::sendRaw(const QByteArray &bytes)
{
    for (Session *s : std::as_const(m_sessions))
        s->sendRaw(bytes);
}

void IsmgGateway::sendBadLength(quint32 totalLength)
{
    QByteArray h = cmpp::buildActiveTest(nextSequence());
    // Total_Length is the first four bytes of the header, so only the claimed length changes; the
    // number of bytes sent stays that of an ordinary ACTIVE_TEST.
    cmpp::putU32(reinterpret_cast<uchar *>(h.data()), totalLength);
    sendRaw(h);
}

void IsmgGateway::dropConnections()
{
    // Works on a copy, because a dropped session can lead to onSessionClosed, which removes it
    // from m_sessions.
    const QList<Session *> all = m_sessions;
    for (Session *s : all)
        s->drop();
}

void IsmgGateway::sendMo(int count, int ratePerSecond, MoCoding coding, const QString &text,
                         bool longMessage)
{
    m_deliverDesk->sendMo(count, ratePerSecond, coding, text, longMessage);
}

quint32 IsmgGateway::sendDeliver(const DeliverFields &fields)
{
    return m_deliverDesk->sendNow(fields);
}

bool IsmgGateway::startBurst(int count, int window, int reportPercent, int ratePerSecond)
{
    // The numbers go on unchecked; whether a burst starts is the desk's decision.
    return m_deliverDesk->startBurst(count, window, reportPercent, ratePerSecond);
}

bool IsmgGateway::burstRunning() const { return m_deliverDesk->burstRunning(); }
BurstStats IsmgGateway::burstStats() const { return m_deliverDesk->burstStats(); }

} // namespace ismg
