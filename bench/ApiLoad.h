// The HTTP API's side of a benchmark: clients that send requests over
// kept-alive connections (as fast as answered, or at a set pace) and a webhook
// receiver that answers every POST with 204 at once. Used by api-bench (the
// API in process) and by cmpp2-bench's campaign beside the API (the API of a
// cmpp2sp process). Plain threads: the bench's own loop only polls.
#pragma once

#include <QByteArray>
#include <QSet>
#include <QThread>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

inline constexpr char kApiToken[] = "bench-token-0123456789";

// A POST with the bench's token and a JSON body.
QByteArray apiPost(const QByteArray &path, const QByteArray &body);
// The bodies the bench sends: one message to one handset, and `messages` of them in one batch.
QByteArray singleMessageBody();
QByteArray batchBody(int messages);

// What a run of requests got back.
struct RequestTally {
    qint64 accepted = 0; // 202 answers
    qint64 refused = 0;  // any other status
    std::vector<qint64> latencyUs; // write to the whole answer read, per request
    void add(const RequestTally &other);
    qint64 percentileUs(double p) const; // sorts a copy; 0 when empty
};

// `count` requests one after the other on one kept-alive connection to
// 127.0.0.1:port, each sent when the one before is answered. Stops early when
// the connection fails or an answer takes 30 s.
RequestTally sendAll(quint16 port, const QByteArray &request, int count);

// `clients` connections sending `request` until stopped, together at most
// `perSecond` requests a second (0: as fast as answered); each request is sent
// when the one before it is answered and its turn has come.
class PacedClients {
public:
    PacedClients(quint16 port, QByteArray request, int clients, double perSecond);
    ~PacedClients();
    void start();
    // Stops the clients (the requests out are answered first) and returns their tally.
    RequestTally stop();
    double seconds() const; // from start() to stop()

private:
    void client(int index);
    quint16 m_port;
    QByteArray m_request;
    int m_clients;
    double m_perSecond;
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
    std::mutex m_mutex;
    RequestTally m_tally; // under m_mutex
    qint64 m_startNs = 0;
    qint64 m_stopNs = 0;
};

// Answers every POST with 204 at once, on a thread of its own; counts the
// events (by "event_id") and the distinct ids among them.
class WebhookReceiver : public QThread {
public:
    std::atomic<qint64> events{0};
    std::atomic<qint64> requests{0};
    std::atomic<quint16> port{0};
    // Listens and returns its port (0 when it could not).
    quint16 listen();
    qint64 distinctEvents() const;
    void finish(); // quits the thread and waits

protected:
    void run() override;

private:
    void count(const QByteArray &body);
    mutable std::mutex m_mutex;
    QSet<qint64> m_ids; // under m_mutex
};

} // namespace bench
