// The console's view of the running program, on the event thread: it mirrors
// what the window shows (the five panels, each link's state, the activity
// log) into the Feed while a console is open, samples the charts' figures
// once a second into a ring of the last 10 minutes, and runs Start and Shut
// as the window's buttons do. It reads only values that are already there:
// no database call, no wait.
//
// A busy link logs a line and changes a panel per answer. Per change the hub
// only keeps it: the lines logged since the last hand-over, and each panel's
// and link's latest text (a browser shows the latest, not each step). The
// gathered changes go to the Feed together a few times a second, under one
// lock: the sending pays next to nothing per line for an open console.
#pragma once

#include <QObject>
#include <QStringList>
#include <QTimer>
#include <memory>
#include <vector>

#include "console/Feed.h"
#include "console/Samples.h"

class Controller;

namespace console {

class ConsoleHub : public QObject {
    Q_OBJECT
public:
    static constexpr int SampleMsecs = 1000;
    static constexpr int LogLinesOnConnect = 1000;
    // Changes are handed to the Feed this long after the first one gathered:
    // a human-facing view, where a twentieth of a second is not seen.
    static constexpr int HandOverMsecs = 50;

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
    // Hands the gathered changes to the Feed now (the timer does it by itself).
    void handOver();

private:
    Reading read() const;
    void onLine(const QString &line);
    void onCleared();
    void onPanel(int index, const QString &text);
    void setLinkText(int index, const QString &text);
    void gathered();
    void dropGathered();

    Controller &m_core;
    std::shared_ptr<Feed> m_feed;
    int m_subscribers = 0;
    QStringList m_linkTexts;
    // Gathered since the last hand-over, while a console is open.
    QStringList m_lines;
    QStringList m_panelTexts;    // each changed panel's latest text
    std::vector<bool> m_panelChanged;
    std::vector<bool> m_linkChanged;
    QTimer m_handOver;
    SampleRing m_ring;
    Reading m_last;
    QTimer m_tick;
};

} // namespace console
