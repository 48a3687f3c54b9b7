/*
 * Checks the GBK conversions against literal bytes in both directions. Input that cannot be
 * decoded turns into U+FFFD and the text after it still comes through, while a character GBK has
 * no place for is written as '?'. The big-endian UCS-2 helpers are checked the same way, and the
 * last test runs the converters on two threads at once and expects each to get its own results.
 */
#include <gtest/gtest.h>

#include <thread>
#include "tests/mt/Printers.h"
#include "cmpp/Gbk.h"

using namespace Qt::StringLiterals;

namespace {

// fromHex skips the spaces, so a literal can be grouped by character.
QByteArray hex(const char *h) { return QByteArray::fromHex(h); }

struct ToUnicodeCase {
    const char *name;
    QByteArray gbk;
    QString text;
};

TEST(Gbk, ToUnicode)
{
    // In 8140 40 the first 0x40 is the trail byte of U+4E02 and the second is a plain '@', so
    // bytes have to be paired from the start.
    const ToUnicodeCase cases[] = {
        {"ascii", "abc", u"abc"_s},
        {"two characters", hex("D6D0 CEC4"), u"\u4E2D\u6587"_s},
        {"trail byte 0x40", hex("8140 40"), u"\u4E02@"_s},
        {"0x80 is the euro sign", hex("80"), u"\u20AC"_s},
        {"embedded NUL kept", hex("61 00 62"), QString::fromUtf16(u"a\0b", 3)},
        // iconv calls a lone lead byte at the end "incomplete", not an error.
        {"lone lead byte at the end", hex("61 D6"), u"a\uFFFD"_s},
        {"unmapped pair is one replacement", hex("AAA1 61"), u"\uFFFDa"_s},
        {"lead byte without trail", hex("81 20 61"), u"\uFFFD a"_s},
        {"0xFF", hex("FF 61"), u"\uFFFDa"_s},
        {"empty", QByteArray(), QString()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(gbk::toUnicode(c.gbk), c.text) << c.name;
}

TEST(Gbk, FromUnicode)
{
    const struct {
        const char *name;
        QString text;
        QByteArray gbk;
    } cases[] = {
        {"ascii and Chinese", u"a\u4E2D\u6587"_s, hex("61 D6D0 CEC4")},
        {"euro sign", u"\u20AC"_s, hex("80")},
        {"emoji is one '?'", u"x\U0001F600y"_s, "x?y"},
        {"Ext-A character is '?'", u"\u4DB5"_s, "?"},
        {"lone surrogate is '?'", QString(QChar(0xD83D)) + u"a"_s, "?a"},
        {"empty", QString(), QByteArray()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(gbk::fromUnicode(c.text).toHex(' '), c.gbk.toHex(' ')) << c.name;
}

TEST(Gbk, Ucs2BigEndian)
{
    // Big-endian, no byte-order mark.
    EXPECT_EQ(gbk::toUcs2BE(hex("D6D0 41")).toHex(' '), "4e 2d 00 41");
    EXPECT_TRUE(gbk::toUcs2BE(QByteArray()).isEmpty());

    // Straight from UCS-2: a surrogate pair survives; an odd last byte is ignored.
    const QByteArray ucs2 = hex("D83D DE00 4DB5 0041 20");
    // The four whole units give a surrogate pair, U+4DB5 and 'A'; the ninth byte, 0x20, has no
    // partner.
    EXPECT_EQ(gbk::fromUcs2BE(ucs2.constData(), ucs2.size()), u"\U0001F600\u4DB5A"_s);
    EXPECT_EQ(gbk::fromUcs2BE(ucs2.constData(), 1), QString());
}

TEST(Gbk, ConvertsOnSeveralThreadsAtOnce)
{
    // Each thread has its own handles; a shared one would mix up the outputs.
    auto work = [](const QByteArray &in, const QString &want, bool *ok) {
        for (int i = 0; i < 2000 && *ok; ++i)
            *ok = gbk::toUnicode(in) == want && gbk::fromUnicode(want) == in;
    };
    // One flag per thread, so neither writes what the other reads; okB may be read only after the
    // join.
    bool okA = true, okB = true;
    std::thread other(work, hex("D6D0 CEC4 C4E3 BAC3"), u"\u4E2D\u6587\u4F60\u597D"_s, &okB);
    work("plain ascii text", u"plain ascii text"_s, &okA);
    other.join();
    EXPECT_TRUE(okA);
    EXPECT_TRUE(okB);
}

} // namespace
