// The console's view of the running program, on the event thread: it mirrors
// what the window shows (the five panels, each link's state, the activity
// log) into the Feed while a console is open, samples the charts' figures
// once a second into a ring of the last 10 minutes, and runs Start and Shut
// as the window's buttons do. It reads only values that are already there:
// no database call, no wait.
#pragma once

#include <QObject>
#include <QStringList>
#include <QTimer>
#include <memory>

#include "console/Feed.h"
#include "console/Samples.h"

class Controller;

namespace console {

class ConsoleHub : public QObject {
    Q_OBJECT
public:
    static constexpr int SampleMsecs = 1000;
    static constexpr int LogLinesOnConnect = 1000;

    ConsoleHub(Controller &core, std::shared_ptr<Feed> feed, QObject *parent = nullptr);

    // Event thread (the HTTP side gets here through queued calls).
    void subscribe(quint64 stream);
    void unsubscribe();
    int subscribers() const { return m_subscribers; }
    const SampleRing &samples() const { return m_ring; }
    // The state a new stream starts from, as JSON.
    QByteArray initJson() const;
    // Takes one sample now (the timer does it every second).
    void sampleNow();

private:
    Reading read() const;
    void onLine(const QString &line);
    void onCleared();
    void onPanel(int index, const QString &text);
    void setLinkText(int index, const QString &text);

    Controller &m_core;
    std::shared_ptr<Feed> m_feed;
    int m_subscribers = 0;
    QStringList m_linkTexts;
    SampleRing m_ring;
    Reading m_last;
    QTimer m_tick;
};

} // namespace console
