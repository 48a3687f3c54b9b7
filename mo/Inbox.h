// The inbox: each CMPP_DELIVER (an inbound message or a status report) is
// mapped to its record, logged, handed to the recorder and counted. Its
// CMPP_DELIVER_RESP is the link's, written once the records of its read event
// are saved, so the gateway is never told "received" for something that
// could be lost.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTimer>
#include <memory>

#include "cmpp/Version.h"

namespace cmpp { struct Deliver; }

namespace store { class Recorder; }

namespace mo {

class LongMessageJoiner;
struct DecodedDeliver;

class Inbox : public QObject {
    Q_OBJECT
public:
    explicit Inbox(QObject *parent = nullptr);
    ~Inbox() override;

    void setRecorder(store::Recorder *recorder);
    // JoinLongMO and LongMOTimeout. While on, the parts of a long message are
    // kept in the recorder's part book, saved with the batch that acknowledges them,
    // and one message is recorded once all are there; parts still missing
    // after timeoutSeconds are released by a timer as what arrived.
    void setJoining(bool on, int timeoutSeconds);
    bool joining() const { return m_joiner != nullptr; }
    // Messages of parts whose timeout has passed, recorded in a batch of
    // their own (the timer's work, callable at any time outside a batch).
    void releaseExpiredParts();

    // The protocol version DELIVERs come in (under 2.0 their trailing bytes
    // are Reserve, no LinkID).
    void setVersion(cmpp::Version v) { m_version = v; }
    cmpp::Version version() const { return m_version; }

    // A DELIVER as the link read it (fixedPartRead false: its body ended
    // inside the fixed part): logged, recorded into the recorder's open
    // batch, counted. Its answer is the link's, once that batch is saved.
    void onDeliver(const cmpp::Deliver &deliver, bool fixedPartRead);

    int messageCount() const { return m_messages; }
    int reportCount() const { return m_reports; }
    void resetCounts() { m_messages = m_reports = 0; }

signals:
    void logLine(const QString &text);
    void messageCountChanged(int count);
    void reportCountChanged(int count);

private:
    bool offerPart(const DecodedDeliver &d);
    void updateReleaseTimer();

    store::Recorder *m_recorder = nullptr;
    std::unique_ptr<LongMessageJoiner> m_joiner;
    QTimer m_releaseTimer;
    cmpp::Version m_version = cmpp::Version::V2_0;
    int m_messages = 0;
    int m_reports = 0;
};

} // namespace mo
