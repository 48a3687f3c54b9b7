// The inbox: each CMPP_DELIVER (an inbound message or a status report) is
// decoded, logged, handed to the recorder and counted; its CMPP_DELIVER_RESP
// waits until the records of its read event are saved, so the gateway is never
// told "received" for something that could be lost.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>

namespace store { class Recorder; }

namespace mo {

class Inbox : public QObject {
    Q_OBJECT
public:
    explicit Inbox(QObject *parent = nullptr) : QObject(parent) {}

    void setRecorder(store::Recorder *recorder) { m_recorder = recorder; }

    void onDeliver(quint32 sequenceId, QByteArrayView body);
    // The answers to the DELIVERs since the last call, as one block of whole
    // packets: Result 0 when their records were saved, 9 when not (the
    // gateway keeps the message and delivers it again).
    QByteArray takeReplies(bool saved);
    void dropReplies() { m_pending.clear(); }
    bool hasReplies() const { return !m_pending.isEmpty(); }

    int messageCount() const { return m_messages; }
    int reportCount() const { return m_reports; }
    void resetCounts() { m_messages = m_reports = 0; }

signals:
    void logLine(const QString &text);
    void messageCountChanged(int count);
    void reportCountChanged(int count);

private:
    struct PendingReply {
        quint32 sequenceId;
        uchar msgId[8];
    };
    store::Recorder *m_recorder = nullptr;
    QList<PendingReply> m_pending;
    int m_messages = 0;
    int m_reports = 0;
};

} // namespace mo
