/*
 * Turns the events queued in the Feed into Server-Sent Event frames and writes them to the open
 * browser streams. A wake from the Feed is posted to this object's thread and starts a short
 * single-shot timer, whose timeout drains the feed, so a burst of changes becomes a few writes. A
 * stream is registered and subscribed when it opens, but gets no broadcast until its Init event
 * has come through the feed: it sees the full state before any change. Closed streams are removed
 * later from the event loop, and each removal gives back one subscription.
 */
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

// Encodes straight from UTF-16 into the caller's buffer, one unit or surrogate pair at a time, so
// no temporary UTF-8 copy is made for each line.
void appendJsonString(QByteArray &out, QStringView text)
{
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char32_t c = text[i].unicode();
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xf];
                } else {
                    out += char(c);
                }
            }
            continue;
        }
        char32_t code = c;
        // The ++i consumes the low half as well, or the next turn would take it for a lone one.
        // D83D DE00 becomes the single code point 1F600.
        if (QChar::isHighSurrogate(c) && i + 1 < n && text[i + 1].isLowSurrogate())
            code = QChar::surrogateToUcs4(char16_t(c), text[++i].unicode());
        else if (QChar::isSurrogate(c))
            code = 0xfffd; // a lone half of a pair has no UTF-8 form
        // Each branch writes the leading bytes, and the last continuation byte is shared by all
        // three below. U+4E2D takes the middle branch: E4, B8, then AD.
        if (code < 0x800) {
            out += char(0xc0 | (code >> 6));
        } else if (code < 0x10000) {
            out += char(0xe0 | (code >> 12));
            out += char(0x80 | ((code >> 6) & 0x3f));
        } else {
            out += char(0xf0 | (code >> 18));
            out += char(0x80 | ((code >> 12) & 0x3f));
            out += char(0x80 | ((code >> 6) & 0x3f));
        }
        out += char(0x80 | (code & 0x3f));
    }
    out += '"';
}

namespace {

// One "log" event for every line handed over since the last one.
QByteArray logFrame(const std::vector<const QStringList *> &batches)
{
    qsizetype size = 0;
    for (const QStringList *lines : batches)
        for (const QString &line : *lines)
            size += line.size() * 3 + 3; // UTF-8 of UTF-16 is at most 3 bytes a unit
    QByteArray out;
    // Only an estimate: a control character takes six bytes as an escape, and the array then grows
    // by itself. The extra 32 bytes cover the text around the lines.
    out.reserve(size + 32);
    out += "event: log\ndata: [";
    bool first = true;
    for (const QStringList *lines : batches)
        for (const QString &line : *lines) {
            if (!first)
                out += ',';
            first = false;
            appendJsonString(out, line);
        }
    out += "]\n\n";
    return out;
}

} // namespace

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
    // The wake runs on the pushing thread with the feed's lock held, so it must only post:
    // draining here would take the same mutex again in take().
    m_feed->setWake([self] {
        QMetaObject::invokeMethod(self.data(), [self] {
            if (self)
                self->scheduleDrain();
        }, Qt::QueuedConnection);
    });
}

EventStreams::~EventStreams()
{
    // Clearing the wake waits for the feed's lock, so a wake under way ends first and none starts
    // afterwards. The streams are shared and may outlive this object, hence their handlers are
    // taken off too.
    m_feed->setWake(nullptr);
    for (Entry &e : m_streams)
        e.stream->setClosedHandler(nullptr);
}

http::Response EventStreams::open(const http::Headers &headers)
{
    if (count() >= MaxStreams)
        return http::Response{503, "text/plain; charset=utf-8", "too many consoles are open\n", headers, {}};
    QPointer<EventStreams> self(this);
    // The retry field tells the browser to wait 3000 ms before it reconnects after a close.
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
        // The entry must be listed before the Init for its id is drained; otherwise the Init would
        // match no entry and the stream would never become ready.
        self->m_streams.push_back(Entry{id, std::move(stream), false});
        if (self->m_streams.size() == 1)
            self->m_keepAlive->start();
        emit self->countChanged(self->count());
        self->m_subscribe(id);
    };
    return r;
}

// Calls m_unsubscribe once for each entry removed, to balance the m_subscribe made when it opened.
// Every close posts its own call: if two streams close together, the first call removes both and
// the second finds nothing and returns without a signal.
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
    // A running timer is left alone. Restarting it at every wake could put the write off for as
    // long as changes keep coming.
    if (!m_gather->isActive())
        m_gather->start();
}

void EventStreams::broadcast(const QByteArray &frame)
{
    // A write may drop its client, whose entry then goes at dropClosed().
    const std::vector<Entry> streams = m_streams;
    // A stream still waiting for its Init is passed over, keep-alives included.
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
    // Kept so that drain() can send the latest figures right behind a new stream's Init; until the
    // first reading it is empty and adds nothing.
    m_queueFrame = sseFrame("queue", json);
    broadcast(m_queueFrame);
}

void EventStreams::drain()
{
    const std::vector<FeedEvent> events = m_feed->take();
    QByteArray frames; // the changes for every ready stream, in order
    // These point into events, which stays unchanged until drain() returns, so no line is copied
    // before it is framed.
    std::vector<const QStringList *> lines; // log lines not yet framed, in order
    const auto frameLines = [&] {
        if (!lines.empty())
            frames += logFrame(lines);
        lines.clear();
    };
    const auto flush = [&] {
        frameLines();
        if (!frames.isEmpty())
            broadcast(frames);
        frames.clear();
    };
    for (const FeedEvent &e : events) {
        switch (e.kind) {
        case FeedEvent::Init: {
            // Flushing must also come before ready is set, or the new stream would get the older
            // changes twice. With lines A, Init for 7, lines B: A goes to the streams already
            // ready, 7 gets its state, then B goes to 7 as well.
            flush(); // what came before the Init is in its state already
            for (Entry &entry : m_streams) {
                if (entry.id != e.target)
                    continue;
                entry.ready = true;
                entry.stream->write(sseFrame("init", e.json) + m_queueFrame);
            }
            break;
        }
        case FeedEvent::Lines:
            lines.push_back(&e.lines);
            break;
        case FeedEvent::Cleared:
            // Lines gathered so far are framed first, here and in the cases below, so the browser
            // sees them in feed order; lines logged before a clear would otherwise reappear after
            // it.
            frameLines();
            frames += sseFrame("clear", "{}");
            break;
        case FeedEvent::Panel:
        case FeedEvent::Link: {
            frameLines();
            const QJsonObject o{{QStringLiteral("index"), e.index}, {QStringLiteral("text"), e.text}};
            frames += sseFrame(e.kind == FeedEvent::Panel ? "panel" : "link",
                               QJsonDocument(o).toJson(QJsonDocument::Compact));
            break;
        }
        case FeedEvent::Sample:
            frameLines();
            frames += sseFrame("sample", e.json);
            break;
        case FeedEvent::Resync:
            // Changes not yet written are discarded, and the return skips the rest of the batch,
            // because every stream they could go to has just been closed.
            lines.clear();
            frames.clear();
            closeAll();
            return;
        }
    }
    flush();
}

} // namespace console
