// The controller's links: their wiring, the network panel over all of them,
// their notices and states, and the links beside the first, which keep
// sessions of their own.
#include "app/Controller.h"

#include "app/LinkNotices.h"
#include "cmpp/ResultTexts.h"
#include "mt/Outbox.h"

void Controller::wireLink(int index)
{
    gateway::GatewayLink *l = m_links[size_t(index)].get();
    l->setHandler(this);
    l->setLoginGate([this, index] { return onLoginAccepted(index); });
    connect(l, &gateway::GatewayLink::socketConnecting, this,
            [this] { updateNetworkPanel(QStringLiteral("网络：正在连接...")); });
    connect(l, &gateway::GatewayLink::socketConnected, this, [this] {
        updateNetworkPanel(QStringLiteral("网络：已连接"));
    });
    connect(l, &gateway::GatewayLink::socketDisconnected, this, [this] {
        updateNetworkPanel(QStringLiteral("网络：已断开"));
    });
    connect(l, &gateway::GatewayLink::notice, this,
            [this, index](gateway::LinkEvent n, qint64 arg) { onLinkNotice(index, n, arg); });
    connect(l, &gateway::GatewayLink::stateChanged, this,
            [this, index](gateway::State s, gateway::LinkEvent e) { onLinkState(index, s, e); });
    // No quiet fallback to the gateway's version: the operator sets Version.
    connect(l, &gateway::GatewayLink::versionMismatchFound, this, [this, index](quint8 ours, quint8 theirs, quint32) {
        writeInfo(linkPrefix(index) + cmpp::versionMismatchText(ours, theirs));
    });
}

// One link: the event's own text, as ever. Several: how many are connected
// while any is, else what the event says.
void Controller::updateNetworkPanel(const QString &oneLinkText)
{
    const int connected = m_links.size() > 1 ? linksConnected() : 0;
    if (connected == 0)
        setPanel(Panel::Network, oneLinkText);
    else
        setPanel(Panel::Network, QStringLiteral("网络：已连接 %1/%2").arg(connected).arg(m_links.size()));
}

int Controller::linksConnected() const
{
    int n = 0;
    for (const auto &l : m_links)
        n += l->isConnected() ? 1 : 0;
    return n;
}

bool Controller::anyLinkConnected() const
{
    return linksConnected() > 0;
}

QString Controller::linkPrefix(int index) const
{
    if (m_links.size() < 2)
        return {};
    return QStringLiteral("[连接%1] ").arg(index + 1);
}

void Controller::onLinkNotice(int index, gateway::LinkEvent n, qint64 arg)
{
    if (n == gateway::LinkEvent::LogoutAnswered)
        m_logoutAwaited[size_t(index)] = false;
    writeInfo(linkPrefix(index) + linkNoticeText(n, arg));
}

void Controller::onLinkState(int index, gateway::State s, gateway::LinkEvent e)
{
    if (index > 0)
        return; // the other links reconnect by themselves; the first one decides a Start
    if (s == gateway::State::Up) {
        if (m_startPending)
            openOtherLinks();
        m_startPending = false;
        emit loginAccepted();
    } else if (s == gateway::State::Down && e != gateway::LinkEvent::None) {
        // Every other way out of a login has its own line already; a gateway
        // that simply hangs up would otherwise leave only the panel text.
        if (m_startPending && e == gateway::LinkEvent::ConnectionLost)
            writeInfo(QStringLiteral("网关在登陆完成前断开了连接."));
        abortStart();
    }
}

// The links beside the first: each opens a session of its own, so that its
// link tests log it in again whenever it is down, whatever the others do.
void Controller::openOtherLinks()
{
    for (size_t i = 1; i < m_links.size(); ++i) {
        gateway::GatewayLink &l = *m_links[i];
        l.beginSession();
        l.startLinkTests();
        if (!l.isConnected() && !l.connectionPending())
            l.open({});
    }
}

void Controller::closeOtherLinks()
{
    for (size_t i = 1; i < m_links.size(); ++i) {
        gateway::GatewayLink &l = *m_links[i];
        l.stopLinkTests();
        if (l.isConnected() || l.connectionPending()) {
            l.sendTerminate();
            l.close();
        }
    }
}
