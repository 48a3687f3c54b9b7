// Field-by-field writing and bounds-checked reading of packet bodies. Integers
// wider than one byte are big-endian; fixed-width texts are cut to their width
// and zero-padded on the way out, and read up to their first zero byte.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <cstring>

namespace cmpp {

class BodyWriter {
public:
    explicit BodyWriter(qsizetype expectedSize = 0) { m_out.reserve(expectedSize); }

    void u8(quint8 v) { m_out.append(char(v)); }
    // The low `width` bytes of v, most significant first (width 1 to 4).
    void uint(int width, quint32 v)
    {
        for (int i = width - 1; i >= 0; --i)
            m_out.append(char(v >> (8 * i)));
    }
    void u32(quint32 v) { uint(4, v); }
    void text(const QByteArray &v, int width)
    {
        const qsizetype n = qMin<qsizetype>(v.size(), width);
        m_out.append(v.constData(), n);
        m_out.append(width - n, '\0');
    }
    void raw(QByteArrayView v) { m_out.append(v.data(), v.size()); }
    void raw(const uchar *p, int n) { m_out.append(reinterpret_cast<const char *>(p), n); }

    qsizetype size() const { return m_out.size(); }
    QByteArray take() { return std::move(m_out); }

private:
    QByteArray m_out;
};

// Reads never run past the body: a read beyond it gives zeros and marks the
// reader failed, so a decoder reads every field and checks ok() once.
class BodyReader {
public:
    explicit BodyReader(QByteArrayView body) : m_body(body) {}

    bool ok() const { return m_ok; }
    qsizetype left() const { return m_body.size() - m_pos; }
    qsizetype pos() const { return m_pos; }

    quint8 u8() { return quint8(uint(1)); }
    quint32 uint(int width)
    {
        if (!take(width))
            return 0;
        quint32 v = 0;
        for (int i = 0; i < width; ++i)
            v = (v << 8) | uchar(m_body[m_pos - width + i]);
        return v;
    }
    quint32 u32() { return uint(4); }
    QByteArray text(int width)
    {
        if (!take(width))
            return {};
        const char *p = m_body.data() + m_pos - width;
        const void *nul = std::memchr(p, 0, size_t(width));
        return QByteArray(p, nul ? static_cast<const char *>(nul) - p : width);
    }
    QByteArray raw(qsizetype n)
    {
        if (!take(n))
            return {};
        return m_body.sliced(m_pos - n, n).toByteArray();
    }
    void read(uchar *dest, int n)
    {
        if (take(n))
            std::memcpy(dest, m_body.data() + m_pos - n, size_t(n));
        else
            std::memset(dest, 0, size_t(n));
    }

private:
    bool take(qsizetype n)
    {
        if (!m_ok || n < 0 || left() < n) {
            m_ok = false;
            return false;
        }
        m_pos += n;
        return true;
    }

    QByteArrayView m_body;
    qsizetype m_pos = 0;
    bool m_ok = true;
};

} // namespace cmpp
