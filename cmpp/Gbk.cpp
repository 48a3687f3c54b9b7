#include "cmpp/Gbk.h"

#include <QtEndian>
#include <cerrno>
#include <iconv.h>

namespace gbk {
namespace {

// One iconv handle per direction and thread, opened on first use and reused:
// opening a handle costs more than converting a whole message. The endianness
// is always named: plain "UTF-16" would write a byte-order mark.
class Converter
{
public:
    Converter(const char *to, const char *from, const char *fallbackTo, const char *fallbackFrom)
    {
        cd_ = iconv_open(to, from);
        if (cd_ == invalid())
            cd_ = iconv_open(fallbackTo, fallbackFrom);
    }
    ~Converter()
    {
        if (cd_ != invalid())
            iconv_close(cd_);
    }
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;

    bool ok() const { return cd_ != invalid(); }

    // Converts [in, in+inLeft) into out (appending). Calls onBad for every
    // input position iconv cannot convert (EILSEQ) or that ends the input
    // incomplete (EINVAL); onBad appends a replacement and returns how many
    // input bytes to skip.
    template<typename OnBad>
    void run(const char *in, size_t inLeft, QByteArray &out, OnBad onBad)
    {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        char *src = const_cast<char *>(in);
        while (inLeft > 0) {
            const qsizetype used = out.size();
            const size_t room = inLeft * 2 + 8;
            out.resize(used + qsizetype(room));
            char *dst = out.data() + used;
            size_t dstLeft = room;
            const size_t r = iconv(cd_, &src, &inLeft, &dst, &dstLeft);
            out.resize(used + qsizetype(room - dstLeft));
            if (r != size_t(-1) || inLeft == 0)
                break;
            if (errno == E2BIG)
                continue;
            // EILSEQ or EINVAL (a lone lead byte at the very end): replace and
            // go on behind the bad input.
            size_t skip = onBad(reinterpret_cast<const uchar *>(src), inLeft, out);
            if (skip > inLeft)
                skip = inLeft;
            src += skip;
            inLeft -= skip;
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        }
    }

private:
    static iconv_t invalid() { return reinterpret_cast<iconv_t>(-1); }
    iconv_t cd_;
};

Converter &toUtf16Converter()
{
    thread_local Converter c("UTF-16BE", "CP936", "UTF-16BE", "GBK");
    return c;
}

Converter &fromUtf16Converter()
{
    thread_local Converter c("CP936", "UTF-16BE", "GBK", "UTF-16BE");
    return c;
}

bool isTrailByte(uchar c) { return c >= 0x40 && c <= 0xFE && c != 0x7F; }

// GBK bytes to UTF-16BE bytes. A byte pair that GBK does not map (a lead byte
// with a valid trail byte, such as the user-defined area) becomes one U+FFFD,
// any other bad byte one U+FFFD of its own, as the Windows converter does.
QByteArray gbkToUtf16BE(const char *bytes, qsizetype n)
{
    QByteArray out;
    if (n <= 0)
        return out;
    Converter &c = toUtf16Converter();
    if (!c.ok())
        return out;
    out.reserve(n * 2);
    c.run(bytes, size_t(n), out, [](const uchar *p, size_t left, QByteArray &o) -> size_t {
        o.append('\xFF').append('\xFD');
        if (left >= 2 && isLeadByte(p[0]) && isTrailByte(p[1]))
            return 2;
        return 1;
    });
    return out;
}

} // namespace

QByteArray fromUnicode(const QString &text)
{
    QByteArray out;
    if (text.isEmpty())
        return out;
    Converter &c = fromUtf16Converter();
    if (!c.ok())
        return out;
    QByteArray be(text.size() * 2, Qt::Uninitialized);
    qToBigEndian<quint16>(text.utf16(), text.size(), be.data());
    out.reserve(be.size());
    c.run(be.constData(), size_t(be.size()), out, [](const uchar *p, size_t left, QByteArray &o) -> size_t {
        o.append('?');
        // A surrogate pair is one character: one '?' for both units.
        const quint16 u = quint16((p[0] << 8) | p[1]);
        if (QChar::isHighSurrogate(u) && left >= 4) {
            const quint16 low = quint16((p[2] << 8) | p[3]);
            if (QChar::isLowSurrogate(low))
                return 4;
        }
        return 2;
    });
    return out;
}

QString toUnicode(const QByteArray &bytes)
{
    const QByteArray be = gbkToUtf16BE(bytes.constData(), bytes.size());
    return fromUcs2BE(be.constData(), be.size());
}

QByteArray toUcs2BE(const QByteArray &gbkBytes)
{
    return gbkToUtf16BE(gbkBytes.constData(), gbkBytes.size());
}

QString fromUcs2BE(const char *bytes, qsizetype n)
{
    const qsizetype units = n / 2;
    QString s(units, Qt::Uninitialized);
    qFromBigEndian<quint16>(bytes, units, s.data());
    return s;
}

} // namespace gbk
