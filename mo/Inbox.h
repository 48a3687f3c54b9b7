// The inbox: each CMPP_DELIVER (an inbound message or a status report) is
// decoded, logged, handed to the recorder and counted; its CMPP_DELIVER_RESP
// waits until the records of its read event are saved (the caller writes it
// when the recorder says so), so the gateway is never told "received" for
// something that could be lost.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTimer>
#include <memory>
#include <utility>

#include "cmpp/Version.h"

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

    // The protocol version DELIVERs are read and answered in.
    void setVersion(cmpp::Version v) { m_version = v; }
    cmpp::Version version() const { return m_version; }

    void onDeliver(quint32 sequenceId, QByteArrayView body);

    // The answers owed to the DELIVERs of one read event.
    class Replies {
    public:
        bool isEmpty() const { return m_pending.isEmpty(); }
        // One block of whole packets in the version the DELIVERs came in:
        // Result 0 when their records were saved, 9 when not (the gateway
        // keeps the message and delivers it again).
        QByteArray packets(bool saved) const;

    private:
        friend class Inbox;
        struct Pending {
            quint32 sequenceId;
            uchar msgId[8];
        };
        QList<Pending> m_pending;
        cmpp::Version m_version = cmpp::Version::V2_0;
    };
    // The answers owed to the DELIVERs since the last call.
    Replies takeReplies() { return std::exchange(m_replies, Replies()); }
    void dropReplies() { m_replies = Replies(); }
    bool hasReplies() const { return !m_replies.isEmpty(); }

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
    Replies m_replies;
    cmpp::Version m_version = cmpp::Version::V2_0;
    int m_messages = 0;
    int m_reports = 0;
};

} // namespace mo
