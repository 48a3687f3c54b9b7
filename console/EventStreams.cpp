#include "console/EventStreams.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

#include "http/Stream.h"

namespace console {

QByteArray sseFrame(const QByteArray &name, const QByteArray &data)
{
    return "event: " + name + "\ndata: " + data + "\n\n";
}

EventStreams::EventStreams(std::shared_ptr<Feed> feed, std::function<void(quint64)> subscribe,
                           std::function<void()> unsubscribe, QObject *parent)
    : QObject(parent), m_feed(std::move(feed)), m_subscribe(std::move(subscribe)),
      m_unsubscribe(std::move(unsubscribe)), m_gather(new QTimer(this)), m_keepAlive(new QTimer(this))
{
    m_gather->setSingleShot(true);
    m_gather->setInterval(GatherMsecs);
    connect(m_gather, &QTimer::timeout, this, &EventStreams::drain);
    m_keepAlive->setInterval(KeepAliveMsecs);
    // A comment line now and then: proxies and the browser see the stream alive.
    connect(m_keepAlive, &QTimer::timeout, this, [this] { broadcast(": keep-alive\n\n"); });
    QPointer<EventStreams> self(this);
    m_feed->setWake([self] {
        QMetaObject::invokeMethod(self.data(), [self] {
            if (self)
                self->scheduleDrain();
        }, Qt::QueuedConnection);
    });
}

EventStreams::~EventStreams()
{
    m_feed->setWake(nullptr);
    for (Entry &e : m_streams)
        e.stream->setClosedHandler(nullptr);
}

http::Response EventStreams::open(const http::Headers &headers)
{
    if (count() >= MaxStreams)
        return http::Response{503, "text/plain; charset=utf-8", "too many consoles are open\n", headers, {}};
    QPointer<EventStreams> self(this);
    http::Response r{200, "text/event-stream; charset=utf-8", "retry: 3000\n\n", headers, {}};
    r.stream = [self](std::shared_ptr<http::Stream> stream) {
        if (!self) {
            stream->close();
            return;
        }
        const quint64 id = self->m_nextId++;
        stream->setClosedHandler([self, id] {
            if (!self)
                return;
            // Not removed at once: the close may come in the middle of a broadcast.
            QMetaObject::invokeMethod(self.data(), [self] {
                if (self)
                    self->dropClosed();
            }, Qt::QueuedConnection);
            (void)id;
        });
        self->m_streams.push_back(Entry{id, std::move(stream), false});
        if (self->m_streams.size() == 1)
            self->m_keepAlive->start();
        emit self->countChanged(self->count());
        self->m_subscribe(id);
    };
    return r;
}

void EventStreams::dropClosed()
{
    const size_t before = m_streams.size();
    std::erase_if(m_streams, [this](const Entry &e) {
        if (e.stream->isOpen())
            return false;
        m_unsubscribe();
        return true;
    });
    if (m_streams.size() == before)
        return;
    if (m_streams.empty())
        m_keepAlive->stop();
    emit countChanged(count());
}

void EventStreams::scheduleDrain()
{
    if (!m_gather->isActive())
        m_gather->start();
}

void EventStreams::broadcast(const QByteArray &frame)
{
    // A write may drop its client, whose entry then goes at dropClosed().
    const std::vector<Entry> streams = m_streams;
    for (const Entry &e : streams)
        if (e.ready)
            e.stream->write(frame);
}

void EventStreams::closeAll()
{
    const std::vector<Entry> streams = m_streams;
    for (const Entry &e : streams)
        e.stream->close(); // the browser opens a new one, which starts afresh
}

void EventStreams::setQueue(const QByteArray &json)
{
    m_queueFrame = sseFrame("queue", json);
    broadcast(m_queueFrame);
}

void EventStreams::drain()
{
    const std::vector<FeedEvent> events = m_feed->take();
    QByteArray frames; // the changes for every ready stream, in order
    const auto flush = [&] {
        if (!frames.isEmpty())
            broadcast(frames);
        frames.clear();
    };
    for (const FeedEvent &e : events) {
        switch (e.kind) {
        case FeedEvent::Init: {
            flush(); // what came before the Init is in its state already
            for (Entry &entry : m_streams) {
                if (entry.id != e.target)
                    continue;
                entry.ready = true;
                entry.stream->write(sseFrame("init", e.json) + m_queueFrame);
            }
            break;
        }
        case FeedEvent::Lines: {
            QJsonArray lines;
            for (const QString &line : e.lines)
                lines.append(line);
            frames += sseFrame("log", QJsonDocument(lines).toJson(QJsonDocument::Compact));
            break;
        }
        case FeedEvent::Cleared:
            frames += sseFrame("clear", "{}");
            break;
        case FeedEvent::Panel:
        case FeedEvent::Link: {
            const QJsonObject o{{QStringLiteral("index"), e.index}, {QStringLiteral("text"), e.text}};
            frames += sseFrame(e.kind == FeedEvent::Panel ? "panel" : "link",
                               QJsonDocument(o).toJson(QJsonDocument::Compact));
            break;
        }
        case FeedEvent::Sample:
            frames += sseFrame("sample", e.json);
            break;
        case FeedEvent::Resync:
            frames.clear();
            closeAll();
            return;
        }
    }
    flush();
}

} // namespace console
