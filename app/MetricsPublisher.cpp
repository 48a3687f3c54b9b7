/*
 * Collects figures from the controller's links, traffic counters, outbox, recorder and retention
 * into one MetricsSnapshot and hands it to the HTTP endpoint. Signals from the links keep a small
 * history per link, from which logins, reconnections and the reported state are worked out. A
 * timer tick or a link change leads to publish(), which does nothing while there is no server. The
 * history is counted from construction on, even before start() has opened the port. A failed
 * start() leaves the object without a server and with port 0.
 */
#include "app/MetricsPublisher.h"

#include <QDateTime>
#include <QHostAddress>

#include "app/Controller.h"
#include "app/MetricsServer.h"
#include "cmpp/Protocol.h"
#include "mt/Outbox.h"
#include "store/Recorder.h"
#include "app/Retention.h"
#include "store/Purge.h"

MetricsPublisher::MetricsPublisher(Controller &core, QObject *parent)
    : QObject(parent), m_core(core), m_startTime(QDateTime::currentSecsSinceEpoch())
{
    // The history is sized once, before the signals are connected, because each lambda carries its
    // link's index straight into m_links. The number of links must therefore not change while this
    // object lives.
    m_links.resize(core.linkCount());
    for (int i = 0; i < core.linkCount(); ++i)
        connect(&core.link(i), &gateway::GatewayLink::stateChanged, this,
                [this, i](gateway::State state, gateway::LinkEvent error) { onLinkState(i, state, error); });
    connect(&m_tick, &QTimer::timeout, this, &MetricsPublisher::publish);
}

// Defined here because the header only forward-declares MetricsServer, and the unique_ptr needs
// the complete type to delete it.
MetricsPublisher::~MetricsPublisher() = default;

std::unique_ptr<MetricsPublisher> MetricsPublisher::startIfConfigured(Controller &core)
{
    const LoadedSettings &s = core.settings();
    // Zero or less means no endpoint was asked for, so nothing is logged. A port above 65535 goes
    // on to start(), which refuses it with a line in the activity log.
    if (s.metricsPort <= 0)
        return nullptr;
    auto publisher = std::make_unique<MetricsPublisher>(core);
    if (publisher->start(s.metricsAddress, s.metricsPort) == 0)
        return nullptr;
    return publisher;
}

quint16 MetricsPublisher::start(const QString &address, int port)
{
    // QHostAddress reads literal addresses only. A host name is not looked up; it gives a null
    // address and ends in the error below.
    const QHostAddress host(address);
    QString error;
    if (host.isNull())
        error = QStringLiteral("%1 is not an address").arg(address);
    else if (port < 0 || port > 65535)
        error = QStringLiteral("port %1 is outside 1-65535").arg(port);
    else {
        m_server = std::make_unique<MetricsServer>();
        m_port = m_server->listen(host, quint16(port), &error);
    }
    // Still 0 after a bad address, a port out of range or a refused listen, so one branch handles
    // all three. Dropping the server ends its thread and turns later publish() calls into no-ops.
    if (m_port == 0) {
        m_server.reset();
        m_core.activityLog().writeLine(QStringLiteral("监控端口无法监听(MetricsAddress=%1, MetricsPort=%2): %3. 监控未启用.")
                                               .arg(address)
                                               .arg(port)
                                               .arg(error));
        return 0;
    }
    // The first snapshot goes out before the timer starts, so that /healthz need not answer
    // "starting" for a whole interval.
    publish();
    m_tick.start(IntervalMsecs);
    return m_port;
}

void MetricsPublisher::onLinkState(int index, gateway::State state, gateway::LinkEvent error)
{
    LinkHistory &h = m_links[index];
    // The earlier event decides below whether this attempt is a reconnection. The new one is
    // stored whatever the state, since linkStateValue() judges a link that is down by it.
    const gateway::LinkEvent before = std::exchange(h.lastError, error);
    if (state == gateway::State::Up)
        ++h.logins;
    // A session's attempt after the link went down (dropped, or an attempt
    // that failed) is a reconnection. A Start ends the session before it
    // dials, and a link beside the first dials its first time in a session
    // that is already open, not having been down since.
    else if (state == gateway::State::Connecting && m_core.link(index).sessionOpen()
             && before != gateway::LinkEvent::None && before != gateway::LinkEvent::Closed)
        ++h.reconnections;
    // Queued: the figures are read once the link has finished its change.
    if (m_server)
        QMetaObject::invokeMethod(this, &MetricsPublisher::publish, Qt::QueuedConnection);
}

int MetricsPublisher::linkStateValue(int index) const
{
    const gateway::GatewayLink &link = m_core.link(index);
    switch (link.state()) {
    case gateway::State::Connecting: return LinkConnecting;
    case gateway::State::AwaitingLogin: return LinkAwaitingLogin;
    case gateway::State::Up: return LinkLoggedIn;
    case gateway::State::Closing: return LinkStopped; // logging out on purpose
    case gateway::State::Down: break;
    }
    // Closed on purpose with no session to reopen: stopped (Shut, or not
    // started yet); any other way down is a link that should be up.
    const gateway::LinkEvent last = m_links[index].lastError;
    // Both conditions must hold for LinkStopped. A link last closed on purpose while its session
    // is open counts as down, and so does a dropped link whose session is gone.
    const bool onPurpose = last == gateway::LinkEvent::None || last == gateway::LinkEvent::Closed;
    return onPurpose && !link.sessionOpen() ? LinkStopped : LinkDown;
}

MetricsSnapshot MetricsPublisher::snapshot() const
{
    const TrafficCounters &c = m_core.counters();
    gateway::GatewayLink &link = m_core.link();
    MetricsSnapshot s;
    for (int i = 0; i < int(m_links.size()); ++i)
        s.links.append({linkStateValue(i), m_links[i].logins, m_links[i].reconnections});
    s.submitAnswersByResult = c.submitAnswersByResult();
    const mt::Outbox &outbox = m_core.outbox();
    // Each link has a window of its own: the figures are their sums.
    s.windowInUse = outbox.inFlight();
    // One link's capacity times the number of links: 16 on each of 3 links gives 48. This relies
    // on all links having the same window.
    s.windowSize = link.inFlight().capacity() * m_core.linkCount();
    s.submitsSentTotal = quint64(outbox.sentCount());
    s.rowsFetchedTotal = quint64(outbox.rowsFetched());
    s.throttled = outbox.throttled();
    s.throttleEnteredTotal = quint64(outbox.throttleEpisodes());
    s.deliverMessagesTotal = c.earlierMessages() + quint64(m_core.deliverCount());
    s.deliverReportsTotal = c.earlierReports() + quint64(m_core.reportCount());
    const quint64 known = s.deliverMessagesTotal + s.deliverReportsTotal;
    // The subtraction is unsigned and would wrap if the known kinds outnumbered the counted
    // DELIVERs. 10 delivered with 8 known gives 2; 8 delivered with 10 known gives 0.
    s.deliverOtherTotal = c.delivers() > known ? c.delivers() - known : 0;
    s.deliverAnswerLatency = c.deliverAnswerLatency();
    if (const store::Recorder *r = m_core.recorder())
        s.journalBacklog = quint64(qMax(0, r->pending()));
    s.recordingFailuresTotal = c.recordingFailures();
    s.recordingRetriesTotal = m_core.recordingRetries();
    s.recordingFailing = c.recordingFailing();
    s.journalProblem = m_core.journalProblem();
    s.processStartTime = m_startTime;
    s.retentionOn = m_core.settings().keepDays > 0;
    if (s.retentionOn) {
        const Retention &retention = m_core.retention();
        s.purgedRowsByTable = retention.purgedTotals();
        s.archivedRowsByTable = retention.archivedTotals();
        // value() yields 0 for a table nothing was purged from, so each table has an entry from
        // the first snapshot on. Archive entries are added this way only when an archive directory
        // is set.
        for (const QString &table : store::purgeTables()) {
            s.purgedRowsByTable.insert(table, s.purgedRowsByTable.value(table));
            if (!m_core.settings().archiveDir.isEmpty())
                s.archivedRowsByTable.insert(table, s.archivedRowsByTable.value(table));
        }
        s.oldestFinishedRowSeconds = retention.oldestFinishedSeconds().value_or(-1);
    }
    // Health is judged from the fields filled in above. The added sources run afterwards, so their
    // figures take no part in the judgement.
    judgeHealth(s);
    for (const auto &source : m_sources)
        source(s);
    return s;
}

void MetricsPublisher::publish()
{
    if (m_server)
        m_server->publish(snapshot());
}
