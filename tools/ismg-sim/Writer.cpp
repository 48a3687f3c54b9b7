#include "tools/ismg-sim/Writer.h"

#include <QTcpSocket>

namespace ismg {

Writer::Writer(QTcpSocket *socket, QObject *parent) : QObject(parent), m_socket(socket)
{
    m_joinTimer.setSingleShot(true);
    connect(&m_joinTimer, &QTimer::timeout, this, &Writer::flushJoined);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &Writer::onBytesWritten);
    // Nagle off always: a split chunk must be its own segment, and a status
    // report written right behind its SUBMIT_RESP must not wait for the
    // client's delayed ACK (which holds the client's small answers back too).
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
}

void Writer::setShape(int splitBytes, int joinPackets, int joinWaitMs)
{
    m_split = qMax(0, splitBytes);
    m_join = joinPackets > 1 ? joinPackets : 0;
    m_joinTimer.setInterval(qMax(0, joinWaitMs));
    if (!m_join)
        flushJoined();
    if (!m_split && !m_chunks.isEmpty() && !m_chunkInFlight) {
        m_socket->write(m_chunks);
        m_chunks.clear();
    }
}

void Writer::send(const QByteArray &packet)
{
    if (!m_join) {
        put(packet);
        return;
    }
    m_joined.append(packet);
    if (++m_joinedCount >= m_join)
        flushJoined();
    else if (!m_joinTimer.isActive())
        m_joinTimer.start();
}

void Writer::flushJoined()
{
    m_joinTimer.stop();
    if (m_joined.isEmpty())
        return;
    const QByteArray bytes = m_joined;
    m_joined.clear();
    m_joinedCount = 0;
    put(bytes);
}

void Writer::put(const QByteArray &bytes)
{
    if (!m_split && m_chunks.isEmpty()) {
        m_socket->write(bytes);
        return;
    }
    m_chunks.append(bytes);
    if (!m_chunkInFlight)
        writeNextChunk();
}

void Writer::writeNextChunk()
{
    if (m_chunks.isEmpty()) {
        maybeClose();
        return;
    }
    const qsizetype n = m_split > 0 ? qMin<qsizetype>(m_split, m_chunks.size()) : m_chunks.size();
    m_chunkInFlight = true;
    m_socket->write(m_chunks.constData(), n);
    m_chunks.remove(0, n);
}

void Writer::onBytesWritten()
{
    if (!m_chunkInFlight || m_socket->bytesToWrite() > 0) {
        maybeClose();
        return;
    }
    m_chunkInFlight = false;
    // The next chunk goes out on a later turn of the loop, after this one has
    // left the process, so the kernel cannot merge them.
    QTimer::singleShot(0, this, [this] {
        if (!m_chunkInFlight)
            writeNextChunk();
    });
}

bool Writer::drained() const
{
    return m_joined.isEmpty() && m_chunks.isEmpty() && !m_chunkInFlight;
}

void Writer::closeWhenDrained()
{
    m_closeWhenDrained = true;
    flushJoined();
    maybeClose();
}

void Writer::maybeClose()
{
    // disconnectFromHost() itself waits for Qt's own buffer to empty.
    if (m_closeWhenDrained && drained())
        m_socket->disconnectFromHost();
}

} // namespace ismg
