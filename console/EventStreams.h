// The console's Server-Sent Event streams, on the HTTP thread: each browser
// that opens one gets the program's state from the hub first, then every
// change the Feed carries. Changes are gathered for a short while and written
// as a few frames; a browser that does not read is dropped by its stream's
// bound (http::Stream), never waited for.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

#include "console/Feed.h"
#include "http/HttpMessage.h"

namespace http {
class Stream;
}

namespace console {

// One event of the stream: "event: NAME\ndata: DATA\n\n" (data on one line).
QByteArray sseFrame(const QByteArray &name, const QByteArray &data);
// Appends text as a JSON string in UTF-8: quotes, backslash and control
// characters escaped, the rest as it is (a log line never breaks an event's
// single data line).
void appendJsonString(QByteArray &out, QStringView text);

class EventStreams : public QObject {
    Q_OBJECT
public:
    static constexpr int MaxStreams = 16;
    static constexpr int GatherMsecs = 50;   // changes are written this often at most
    static constexpr int KeepAliveMsecs = 15000;

    // subscribe/unsubscribe reach the hub (queued to the event thread).
    EventStreams(std::shared_ptr<Feed> feed, std::function<void(quint64)> subscribe,
                 std::function<void()> unsubscribe, QObject *parent = nullptr);
    ~EventStreams() override;

    // The streamed answer for a new browser, or 503 when there are too many.
    http::Response open(const http::Headers &headers);
    int count() const { return int(m_streams.size()); }
    // The queue figures (read on the store thread): kept for new streams and
    // sent to the open ones.
    void setQueue(const QByteArray &json);
    // Writes what the feed holds now (the gather timer does it by itself).
    void drain();

signals:
    void countChanged(int streams);

private:
    struct Entry {
        quint64 id;
        std::shared_ptr<http::Stream> stream;
        bool ready = false; // its Init went out: changes go to it
    };
    void scheduleDrain();
    void broadcast(const QByteArray &frame);
    void dropClosed();
    void closeAll();

    std::shared_ptr<Feed> m_feed;
    std::function<void(quint64)> m_subscribe;
    std::function<void()> m_unsubscribe;
    std::vector<Entry> m_streams;
    quint64 m_nextId = 1;
    QByteArray m_queueFrame;
    QTimer *m_gather;
    QTimer *m_keepAlive;
};

} // namespace console
