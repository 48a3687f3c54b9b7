// What the console's streams are told, handed from the event thread (which
// logs, changes panels and samples) to the HTTP thread (which writes to the
// browsers). The event thread hands over whole batches (the hub gathers a
// busy log's lines between hand-overs) under a short lock and, when the queue
// was empty, wakes the other side once: a busy log costs it next to nothing,
// and nothing is queued while no console is open.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <mutex>
#include <vector>

namespace console {

struct FeedEvent {
    enum Kind {
        Init,    // a new stream's first state (json), for `target` only
        Lines,   // activity-log lines added
        Cleared, // the log was emptied (ClearInfoLineCount, or Start)
        Panel,   // panel `index` now reads `text`
        Link,    // link `index` now reads `text`
        Sample,  // one second's chart sample (json)
        Resync,  // events were lost: every stream starts again
    };
    Kind kind = Lines;
    quint64 target = 0;
    int index = 0;
    QString text;
    QStringList lines;
    QByteArray json;
};

class Feed {
public:
    // Beyond this many queued lines the HTTP side is not keeping up: the
    // queue is dropped and the streams start afresh.
    static constexpr int MaxQueuedLines = 20000;

    // Event thread.
    void push(FeedEvent event);
    // Lines added to the log, in order; joined to the lines queued last when
    // nothing came between.
    void appendLines(const QStringList &lines);
    // HTTP thread: what is queued now, in order.
    std::vector<FeedEvent> take();
    // Called (from the event thread) when the queue stops being empty; set to
    // nothing before the HTTP side goes away.
    void setWake(std::function<void()> wake);

private:
    void wakeLocked(std::unique_lock<std::mutex> &lock);
    void checkSizeLocked();

    std::mutex m_mutex;
    std::vector<FeedEvent> m_events;
    int m_lines = 0;
    bool m_woken = false;
    std::function<void()> m_wake;
};

} // namespace console
