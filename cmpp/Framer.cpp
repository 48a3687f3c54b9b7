// Reassembly of whole packets from a TCP stream that may split or join them.
#include "cmpp/Framer.h"

namespace {
// A consumed prefix is dropped only once it is at least this long and at least
// as long as what is still waiting, so each byte is moved at most a bounded
// number of times however the stream is cut.
constexpr qsizetype CompactThreshold = 8192;
} // namespace

namespace cmpp {

void Framer::append(const char *data, qsizetype size)
{
    if (size <= 0)
        return;
    if (m_pos == m_buf.size()) {
        m_buf.resize(0); // keeps the capacity for the next read
        m_pos = 0;
    } else if (m_pos >= CompactThreshold && m_pos >= m_buf.size() - m_pos) {
        m_buf.remove(0, m_pos);
        m_pos = 0;
    }
    m_buf.append(data, size);
}

Framer::Result Framer::next(QByteArray &packet, Header &header)
{
    const qsizetype waiting = m_buf.size() - m_pos;
    if (waiting < HeaderSize)
        return NeedMore;
    const Header h = readHeader(reinterpret_cast<const uchar *>(m_buf.constData()) + m_pos);
    if (h.totalLength < quint32(HeaderSize) || h.totalLength > MaxPacketSize) {
        header = h;
        return Broken;
    }
    if (waiting < qsizetype(h.totalLength))
        return NeedMore;
    packet = m_buf.mid(m_pos, qsizetype(h.totalLength));
    header = h;
    m_pos += qsizetype(h.totalLength);
    if (m_pos == m_buf.size()) {
        m_buf.resize(0);
        m_pos = 0;
    }
    return Packet;
}

void Framer::clear()
{
    m_buf.clear();
    m_pos = 0;
}

} // namespace cmpp
