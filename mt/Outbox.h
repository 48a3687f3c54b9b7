// The outbox: keeps a bounded buffer of queue rows fetched ahead on a store
// thread (already encoded as SUBMIT bodies), sends them over the gateway link
// as fast as the window, the pacing and the gateway's flow control allow, and
// hands the gateway's answers to the recorder. With several links to the
// gateway, one outbox feeds them all: a row goes out on whichever logged-in
// link has a free window slot. Nothing here calls the
// database: fetches run on the store worker, marks and answers go through the
// recorder's journal, so the thread that answers the gateway never waits.
#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QTimer>
#include <deque>
#include <memory>

#include "link/GatewayLink.h"
#include "mt/SendPacer.h"
#include "store/Database.h"

namespace store { class Recorder; class DbWorker; }

namespace mt {

struct OutboxSettings {
    int loopIntervalMs = 1000; // how often an idle outbox looks at the queue (0: never)
    int delayMs = 20;          // pause after each SUBMIT (0: until the clock moves on; < 0: none)
    int window = 16;           // SUBMITs unanswered at a time (0: no limit)
    int maxRate = 0;           // SUBMITs per second, evenly spaced (0: no cap)
    int answerTimeoutMs = 60000; // an unanswered SUBMIT frees its window slot after this
    int flowQuietMs = 10000;   // a flow-control episode ends after this long without a Result 8
    QByteArray spCorpId;       // GBK, Msg_src of every SUBMIT
    bool maskBadWords = false;
    int baseFetchFlag = 1;
    cmpp::Version version = cmpp::Version::V2_0; // the layout SUBMITs are built in
};

// One fetched row, held compactly until it goes out.
struct OutboundRow {
    QString id;
    QByteArray body;   // the SUBMIT body, empty when the row is refused
    int refusal = 0;   // negative: the row cannot be sent (refusalText says why)
    QString refusalText;
    bool switchedToUcs2 = false; // its text GBK lacks went out as UCS-2 (logged when written)
};

class Outbox : public QObject {
    Q_OBJECT
public:
    explicit Outbox(gateway::GatewayLink &link, QObject *parent = nullptr);
    ~Outbox() override;
    // One more link fed by this outbox. All links must share one Sequence_Id
    // counter (GatewayLink::shareSequence): the marks and answers are keyed by it.
    void addLink(gateway::GatewayLink &link);
    int linkCount() const { return int(m_links.size()); }

    void setSettings(const OutboxSettings &s);
    const OutboxSettings &settings() const { return m_settings; }
    void setBadWords(const QList<QByteArray> &words) { m_badWords = words; }
    const QList<QByteArray> &badWords() const { return m_badWords; }
    // The database the fetches read and the recorder that takes marks and
    // answers; both null while there is no database.
    void attach(const store::ConnectionSpec &database, store::Recorder *recorder);
    void detach();

    // Rows are fetched and sent between start() and stop(); stop() keeps the
    // SUBMITs in flight (their answers are still recorded).
    void start();
    void stop();
    bool timerActive() const { return m_timer.isActive(); }
    bool isStarted() const { return m_started; }
    int inFlight() const; // over all links

    int acceptedCount() const { return m_accepted; }
    void resetCounts() { m_accepted = 0; }
    qint64 sentCount() const { return m_sent; }
    qint64 rowsFetched() const { return m_rowsFetched; }
    // From the first Result 8 of an episode until it has been quiet.
    bool throttled() const { return m_flowRefusals > 0; }
    int throttleEpisodes() const { return m_throttleEpisodes; }
    int buffered() const { return int(m_buffer.size()); }

    // The gateway's answer to one of our SUBMITs.
    void onSubmitAnswered(quint32 sequenceId, const cmpp::SubmitResp &answer);
    // A fetch now (what the timer's tick does).
    void tick();

signals:
    void logLine(const QString &text);
    void acceptedCountChanged(int count);

private:
    void requestFetch();
    void onFetched(quint64 generation, QList<OutboundRow> rows, bool fullPage, int expired,
                   const QString &error);
    void schedulePump(int delayMs = 0);
    void pump();
    // SUBMITs numbered and marked by pump(), written once the marks are saved.
    struct Outgoing {
        OutboundRow row;
        quint32 sequenceId;
        int link; // index in m_links
    };
    struct Prepared {
        QList<Outgoing> outgoing;
        QList<OutboundRow> refusedRows;
        int refused = 0;
        QString firstRefusal;
        qint64 preparedAt = 0;
    };
    void marksCommitted(Prepared &batch, bool saved);
    void expireUnanswered();
    void onMarksApplied(const QStringList &ids);
    bool mayFetch() const;
    bool anyLinkUp() const;
    void applyWindow();
    void flowControlRefused(qint64 now);
    void flowControlQuiet(qint64 now);

    QList<gateway::GatewayLink *> m_links;
    QList<int> m_preparing; // per link: SUBMITs whose marks are on their way to the journal
    int m_nextLink = 0; // where the search for a free slot starts, so that links take turns
    OutboxSettings m_settings;
    QList<QByteArray> m_badWords;
    store::Recorder *m_recorder = nullptr;
    std::unique_ptr<store::DbWorker> m_worker;
    quint64 m_generation = 0; // bumps at attach/detach/stop: late fetch results are dropped
    quint64 m_recorderGeneration = 0; // bumps at attach/detach: late journal answers are dropped

    QTimer m_timer;       // the idle look at the queue
    QTimer m_pumpTimer;   // single shot: the next send
    QTimer m_expiryTimer; // unanswered SUBMITs
    bool m_started = false;
    bool m_fetching = false;
    bool m_lastFetchFull = false;
    bool m_waitForReplay = false; // marks replayed from the journal must land before a fetch
    bool m_failing = false;

    std::deque<OutboundRow> m_buffer;
    QSet<QString> m_held; // rows buffered, or sent and not yet marked in the database
    QStringList m_deferredApplied; // marks applied while a fetch was reading
    QElapsedTimer m_clock;
    qint64 m_lastSendMs = -1;
    qint64 m_lastExpireMs = -1; // when a fetch last filed given-up rows
    SendPacer m_pacer;    // MaxRate
    qint64 m_pausedUntilMs = 0;
    int m_backoffMs = 0;  // flow control: 0, or the current pause
    // A flow-control episode: one log line when it starts, one when the
    // gateway has refused nothing for flowQuietMs and something was accepted
    // since, so a gateway that refuses a few every second is one episode.
    int m_throttleEpisodes = 0;
    int m_flowRefusals = 0;        // Result 8 answers in this episode; 0: none open
    qint64 m_lastFlowRefusalMs = 0;
    bool m_acceptedSinceRefusal = false;
    QTimer m_flowQuietTimer;

    int m_accepted = 0;
    qint64 m_sent = 0;
    qint64 m_rowsFetched = 0;
};

} // namespace mt
