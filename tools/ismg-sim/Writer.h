// Writes whole packets to one client socket, shaped by the fault switches:
// several packets gathered into one write, or every packet cut into chunks
// written one event-loop turn apart so that each leaves as its own segment.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QTimer>

class QTcpSocket;

namespace ismg {

class Writer : public QObject {
public:
    explicit Writer(QTcpSocket *socket, QObject *parent = nullptr);

    void setShape(int splitBytes, int joinPackets, int joinWaitMs);
    void send(const QByteArray &packet);
    // Disconnects gracefully once everything given to send() has been written.
    void closeWhenDrained();
    bool drained() const;

private:
    void flushJoined();
    void put(const QByteArray &bytes);
    void writeNextChunk();
    void onBytesWritten();
    void maybeClose();

    QTcpSocket *m_socket;
    int m_split = 0;
    int m_join = 0;
    QByteArray m_joined;
    int m_joinedCount = 0;
    QTimer m_joinTimer;
    QByteArray m_chunks; // split mode: bytes not yet written
    bool m_chunkInFlight = false;
    bool m_closeWhenDrained = false;
};

} // namespace ismg
