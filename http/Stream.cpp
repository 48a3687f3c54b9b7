/*
 * Forwards a stream's writes to its connection while both last; afterwards writes return false and
 * the unsent count is 0.
 */
#include "http/Stream.h"

#include "http/HttpConnection.h"

namespace http {

Stream::Stream(Connection *connection) : m_connection(connection) {}

bool Stream::write(const QByteArray &bytes)
{
    if (!m_open || !m_connection)
        return false;
    return m_connection->streamWrite(bytes);
}

void Stream::close()
{
    if (m_open && m_connection)
        m_connection->streamClose();
}

qint64 Stream::unsentBytes() const
{
    return m_open && m_connection ? m_connection->streamUnsent() : 0;
}

void Stream::ended()
{
    if (!m_open)
        return;
    // Cleared before the handler runs, so a write or close from inside it does nothing.
    m_open = false;
    m_connection = nullptr;
    if (auto handler = std::move(m_onClosed))
        handler();
}

} // namespace http
