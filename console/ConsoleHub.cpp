/*
 * Turns the Controller's signals into feed events in two steps: a signal stores the new text and
 * marks it changed, and a single-shot timer later pushes what was marked. Lines and panel changes
 * are kept only while there is a subscriber, but link texts and samples are kept at all times,
 * because a new stream's first state is built from them. That state goes out in subscribe, after
 * the older changes have been handed over. The members have no lock, so calls have to stay on the
 * event thread.
 */
#include "console/ConsoleHub.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "app/Controller.h"
#include "mt/Outbox.h"

namespace console {

ConsoleHub::ConsoleHub(Controller &core, std::shared_ptr<Feed> feed, QObject *parent)
    : QObject(parent), m_core(core), m_feed(std::move(feed))
{
    connect(&core.activityLog(), &ActivityLog::lineAdded, this, &ConsoleHub::onLine);
    connect(&core.activityLog(), &ActivityLog::cleared, this, &ConsoleHub::onCleared);
    connect(&core, &Controller::panelChanged, this, &ConsoleHub::onPanel);
    // Each link's own state, in the network panel's words.
    for (int i = 0; i < core.linkCount(); ++i) {
        // The starting text is assumed, not asked of the link: the hub has to be built before the
        // links begin to connect, or a link stays shown as unconnected until its next signal.
        m_linkTexts.append(QStringLiteral("网络：未连接"));
        gateway::GatewayLink &link = core.link(i);
        // The index is captured by value, since the slot runs long after this loop has ended.
        connect(&link, &gateway::GatewayLink::socketConnecting, this,
                [this, i] { setLinkText(i, QStringLiteral("网络：正在连接...")); });
        connect(&link, &gateway::GatewayLink::socketConnected, this,
                [this, i] { setLinkText(i, QStringLiteral("网络：已连接")); });
        connect(&link, &gateway::GatewayLink::socketDisconnected, this,
                [this, i] { setLinkText(i, QStringLiteral("网络：已断开")); });
    }
    m_panelTexts.resize(Controller::PanelCount);
    m_panelChanged.assign(size_t(Controller::PanelCount), false);
    m_linkChanged.assign(size_t(m_linkTexts.size()), false);
    m_handOver.setSingleShot(true);
    m_handOver.setInterval(HandOverMsecs);
    connect(&m_handOver, &QTimer::timeout, this, &ConsoleHub::handOver);
    // The first reading is taken before the timer starts, so that the first sample covers one
    // interval and not everything since zero.
    m_last = read();
    connect(&m_tick, &QTimer::timeout, this, &ConsoleHub::sampleNow);
    m_tick.start(SampleMsecs);
}

Reading ConsoleHub::read() const
{
    const TrafficCounters &c = m_core.counters();
    const mt::Outbox &outbox = m_core.outbox();
    Reading r;
    r.atMs = QDateTime::currentMSecsSinceEpoch();
    r.submitsSent = quint64(outbox.sentCount());
    r.submitsAnswered = c.submitsAnswered();
    r.delivers = c.delivers();
    r.deliverLatency = c.deliverAnswerLatency();
    r.windowInUse = outbox.inFlight();
    // One link's capacity stands for all of them: 16 on each of 2 links gives 32. Links with
    // different capacities would need a sum.
    r.windowSize = m_core.link().inFlight().capacity() * m_core.linkCount();
    r.throttled = outbox.throttled();
    r.throttleEpisodes = quint64(outbox.throttleEpisodes());
    return r;
}

// The counters are running totals, so a sample is the difference between two readings, and m_last
// moves on with each call. The ring is filled without subscribers too: a console opened later
// still gets the past minutes.
void ConsoleHub::sampleNow()
{
    const Reading now = read();
    const Sample s = sampleBetween(m_last, now);
    m_last = now;
    m_ring.add(s);
    if (m_subscribers > 0)
        m_feed->push(FeedEvent{FeedEvent::Sample, 0, 0, {}, {},
                               QJsonDocument(s.toJson()).toJson(QJsonDocument::Compact)});
}

// The open streams get what was gathered before the new one's state, which
// already holds it.
void ConsoleHub::subscribe(quint64 stream)
{
    handOver();
    ++m_subscribers;
    // Init carries the number of the stream it is for; the other events pushed here carry 0. The
    // count is raised first, so changes after this state are gathered.
    m_feed->push(FeedEvent{FeedEvent::Init, stream, 0, {}, {}, initJson()});
}

void ConsoleHub::unsubscribe()
{
    // An extra call leaves the count at 0 instead of making it negative, which would let the == 0
    // tests pass changes through.
    if (m_subscribers > 0)
        --m_subscribers;
    if (m_subscribers == 0)
        dropGathered();
}

// Panel texts come from the Controller, because m_panelTexts misses changes made while no console
// was open. Link texts come from m_linkTexts, which has no such gap.
QByteArray ConsoleHub::initJson() const
{
    QJsonArray panels;
    for (int i = 0; i < Controller::PanelCount; ++i)
        panels.append(m_core.panelText(i));
    QJsonArray links;
    for (int i = 0; i < m_linkTexts.size(); ++i)
        links.append(QJsonObject{{QStringLiteral("name"), QStringLiteral("连接%1").arg(i + 1)},
                                 {QStringLiteral("text"), m_linkTexts.at(i)}});
    const QStringList &all = m_core.activityLog().lines();
    QJsonArray log;
    // With 1500 lines the copy starts at 500; with 300 the difference is negative and qMax makes
    // it 0.
    for (qsizetype i = qMax<qsizetype>(0, all.size() - LogLinesOnConnect); i < all.size(); ++i)
        log.append(all.at(i));
    QJsonArray samples;
    for (const Sample &s : m_ring.samples())
        samples.append(s.toJson());
    const QJsonObject init{{QStringLiteral("panels"), panels},
                           {QStringLiteral("links"), links},
                           {QStringLiteral("log"), log},
                           {QStringLiteral("logLimit"), m_core.params().ClearInfoLineCount},
                           {QStringLiteral("samples"), samples}};
    return QJsonDocument(init).toJson(QJsonDocument::Compact);
}

void ConsoleHub::onLine(const QString &line)
{
    if (m_subscribers == 0)
        return;
    m_lines.append(line);
    gathered();
}

// The clearing goes in its place among the lines: a browser gets every line,
// and the clearing after them (once per ClearInfoLineCount lines at most).
void ConsoleHub::onCleared()
{
    if (m_subscribers == 0)
        return;
    handOver();
    m_feed->push(FeedEvent{FeedEvent::Cleared, 0, 0, {}, {}, {}});
}

void ConsoleHub::onPanel(int index, const QString &text)
{
    if (m_subscribers == 0 || index < 0 || index >= m_panelTexts.size())
        return;
    m_panelTexts[index] = text;
    m_panelChanged[size_t(index)] = true;
    gathered();
}

void ConsoleHub::setLinkText(int index, const QString &text)
{
    if (index < 0 || index >= m_linkTexts.size())
        return;
    // Stored before the subscriber test, unlike a panel's text: initJson has no other source for
    // it.
    m_linkTexts[index] = text;
    if (m_subscribers == 0)
        return;
    m_linkChanged[size_t(index)] = true;
    gathered();
}

void ConsoleHub::gathered()
{
    // A running timer is not started again: changes at 0, 10 and 40 ms leave together at 50 ms.
    // Restarting it per change would hold everything back for as long as a busy link keeps
    // logging.
    if (!m_handOver.isActive())
        m_handOver.start();
}

void ConsoleHub::handOver()
{
    // subscribe and onCleared call this directly, so the timer may still be running and would fire
    // a second time for nothing.
    m_handOver.stop();
    m_feed->appendLines(m_lines);
    for (size_t i = 0; i < m_panelChanged.size(); ++i)
        if (m_panelChanged[i])
            m_feed->push(FeedEvent{FeedEvent::Panel, 0, int(i), m_panelTexts.at(qsizetype(i)), {}, {}});
    for (size_t i = 0; i < m_linkChanged.size(); ++i)
        if (m_linkChanged[i])
            m_feed->push(FeedEvent{FeedEvent::Link, 0, int(i), m_linkTexts.at(qsizetype(i)), {}, {}});
    dropGathered();
}

void ConsoleHub::dropGathered()
{
    m_handOver.stop();
    m_lines.clear();
    // Only the marks are reset. The texts stay in their slots, where an unmarked one is not
    // pushed.
    m_panelChanged.assign(m_panelChanged.size(), false);
    m_linkChanged.assign(m_linkChanged.size(), false);
}

} // namespace console
