// Cuts a TCP byte stream into whole CMPP packets by Total_Length.
#pragma once

#include <QByteArray>
#include "cmpp/Protocol.h"

namespace cmpp {

class Framer {
public:
    enum Result { NeedMore, Packet, Broken };

    void append(const char *data, qsizetype size);
    void append(const QByteArray &bytes) { append(bytes.constData(), bytes.size()); }

    // Packet: `packet` holds exactly one whole packet (header included) and it is
    // consumed. NeedMore: nothing complete yet. Broken: Total_Length below 12 or
    // above MaxPacketSize; `header` holds the offending header and the buffer is
    // left as it is (the caller closes the connection and calls clear()).
    Result next(QByteArray &packet, Header &header);

    void clear();
    qsizetype buffered() const { return m_buf.size() - m_pos; }

private:
    QByteArray m_buf;
    qsizetype m_pos = 0;
};

} // namespace cmpp
