#include <gtest/gtest.h>

#include <cstring>
#include "tests/mt/Printers.h"
#include "cmpp/Gbk.h"
#include "mt/TextPrep.h"

namespace {

QByteArray hex(const char *h) { return QByteArray::fromHex(h); }
QByteArray times(const char *h, int n) { return QByteArray::fromHex(h).repeated(n); }

TEST(TextPrep, TrimBytes)
{
    const struct {
        QByteArray in, out;
    } cases[] = {
        {"  hello \n", "hello"},
        {hex("09 00 1F 61 20 62 0D 0A 20"), "a b"}, // control bytes at the ends, space inside stays
        {hex("21 7F"), hex("21 7F")},               // 0x21 and 0x7F are not trimmed
        {hex("20 09 00"), ""},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mt::trimBytes(c.in).toHex(' '), c.out.toHex(' ')) << c.in.toHex(' ').constData();
}

TEST(TextPrep, CutGbkKeepsWholeCharacters)
{
    const struct {
        const char *name;
        QByteArray in;
        int limit;
        QByteArray out;
    } cases[] = {
        {"shorter stays whole", "abc", 5, "abc"},
        {"ascii cut at the limit", "abcdef", 4, "abcd"},
        {"character ends on the limit", QByteArray(157, 'a') + hex("D6D0 78"), 159,
         QByteArray(157, 'a') + hex("D6D0")},
        {"lead byte on the limit drops the character", QByteArray(158, 'a') + hex("D6D0"), 159,
         QByteArray(158, 'a')},
        {"trail byte that looks like ascii", hex("8140 8140"), 3, hex("8140")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mt::cutGbk(c.in, c.limit).toHex(' '), c.out.toHex(' ')) << c.name;
}

TEST(TextPrep, starOutBadWords)
{
    const struct {
        const char *name;
        QList<QByteArray> words;
        QByteArray text, out;
    } cases[] = {
        {"later entry matches an earlier '#'", {"ab", "#c"}, "abc", "#"},
        {"one '#' per occurrence", {"ab"}, "xababyab", "x##y#"},
        {"resumes behind a replacement", {"aa"}, "aaa", "#a"},
        {"case sensitive", {"AB"}, "ab", "ab"},
        {"empty entry changes nothing", {""}, "abc", "abc"},
        {"empty list", {}, "abc", "abc"},
        {"empty text", {"a"}, "", ""},
        {"Chinese word", {hex("D6D0")}, hex("61 D6D0 62 D6D0"), hex("61 23 62 23")},
        // D0 CE is the trail byte of one character and the lead of the next.
        {"across two characters not masked", {hex("D0CE")}, hex("D6D0 CEC4"), hex("D6D0 CEC4")},
        // '@' (0x40) is also the trail byte of 0x81 0x40.
        {"trail byte is not a character start", {"@"}, hex("8140 40"), hex("8140 23")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mt::starOutBadWords(c.text, c.words).toHex(' '), c.out.toHex(' ')) << c.name;
}

TEST(TextPrep, gbkToUcs2)
{
    uchar dest[270];

    std::memset(dest, 0xEE, sizeof dest);
    ASSERT_EQ(mt::gbkToUcs2("\xD6\xD0" "A", dest, 3), 4);
    EXPECT_EQ(QByteArray(reinterpret_cast<char *>(dest), 7).toHex(' '), "4e 2d 00 41 00 00 ee");

    const QByteArray ascii134(134, 'a');
    std::memset(dest, 0xEE, sizeof dest);
    ASSERT_EQ(mt::gbkToUcs2(ascii134.constData(), dest, 134), 268);
    EXPECT_EQ(QByteArray(reinterpret_cast<char *>(dest), 270), times("0061", 134) + hex("0000"));

    // More than 134 units fails as a whole; an empty source gives nothing.
    const QByteArray ascii135(135, 'a');
    EXPECT_EQ(mt::gbkToUcs2(ascii135.constData(), dest, 135), 0);
    EXPECT_EQ(mt::gbkToUcs2("", dest, 0), 0);
}

TEST(TextPrep, copyPadded)
{
    const struct {
        QByteArray src;
        int width;
        QByteArray out; // width bytes, then the untouched sentinel
    } cases[] = {
        {"abc", 5, hex("61 62 63 00 00 ee")},
        {"abcde", 5, hex("61 62 63 64 65 ee")}, // fills the field: no terminating zero
        {"abcdefg", 5, hex("61 62 63 64 65 ee")},
        {"", 3, hex("00 00 00 ee")},
    };
    for (const auto &c : cases) {
        uchar dest[16];
        std::memset(dest, 0xEE, sizeof dest);
        mt::copyPadded(c.src, dest, c.width);
        EXPECT_EQ(QByteArray(reinterpret_cast<char *>(dest), c.width + 1).toHex(' '), c.out.toHex(' '))
            << c.src.constData();
    }
}

TEST(TextPrep, PrepareContent)
{
    const QByteArray udh = hex("05 00 03 2A 03 01");
    const QByteArray zhong = hex("D6D0"); // U+4E2D
    const struct {
        const char *name;
        qint64 tpUdhi, msgFmt;
        QByteArray text;
        QList<QByteArray> badWords; // masking on when not empty
        QByteArray content;
        quint8 msgFmtOut;
    } cases[] = {
        // Single form, as the bytes stand.
        {"159 bytes go out whole", 0, 0, QByteArray(159, 'a'), {}, QByteArray(159, 'a'), 0},
        {"160 bytes lose the last", 0, 0, QByteArray(160, 'a'), {}, QByteArray(159, 'a'), 0},
        {"Msg_Fmt 15 cut to 140", 0, 15, QByteArray(150, 'b'), {}, QByteArray(140, 'b'), 15},
        {"GBK under Msg_Fmt 15 unchanged", 0, 15, hex("D6D0 CEC4"), {}, hex("D6D0 CEC4"), 15},
        {"trimmed", 0, 0, "  hello\r\n", {}, "hello", 0},
        {"masked", 0, 0, "a bad b", {"bad"}, "a # b", 0},
        {"one-byte field value", 0, 256 + 4, "x", {}, "x", 4},
        // A cut in the middle of a character drops it whole, and the bad word it
        // carried is not masked in what is left.
        {"cut mid-character", 0, 0, QByteArray(158, 'a') + zhong, {zhong}, QByteArray(158, 'a'), 0},
        {"bad word broken by the cut", 0, 0, QByteArray(157, 'a') + "xyz", {"yz"},
         QByteArray(157, 'a') + "xy", 0},
        // Single form with Msg_Fmt 8: converted to UCS-2, at most 70 characters.
        {"Msg_Fmt 8 converted", 0, 8, "Hi" + zhong, {}, hex("0048 0069 4E2D"), 8},
        {"Msg_Fmt 8, 80 Chinese characters", 0, 8, zhong.repeated(80), {}, times("4E2D", 70), 8},
        {"Msg_Fmt 8, 150 ascii", 0, 8, QByteArray(150, 'a'), {}, times("0061", 70), 8},
        // Long-message segments.
        {"70 Chinese characters", 1, 8, zhong.repeated(70), {}, udh + times("4E2D", 67), 8},
        {"100 ascii", 1, 8, QByteArray(100, 'a'), {}, udh + times("0061", 67), 8},
        {"20 characters", 1, 8, zhong.repeated(10) + "abcdefghij", {},
         udh + times("4E2D", 10) + hex("0061 0062 0063 0064 0065 0066 0067 0068 0069 006A"), 8},
        {"segment ending in a space", 1, 8, "seg ", {}, udh + hex("0073 0065 0067"), 8},
        {"empty segment is the header alone", 1, 8, "", {}, udh, 8},
        {"masked before conversion", 1, 8, "abc", {"b"}, udh + hex("0061 0023 0063"), 8},
        // Segments of every text format are UCS-2 and say so; binary data keeps its format.
        {"Msg_Fmt 15 segment says UCS-2", 1, 15, zhong, {}, udh + hex("4E2D"), 8},
        {"Msg_Fmt 4 segment keeps 4", 1, 4, zhong, {}, udh + hex("4E2D"), 4},
        {"Msg_Fmt 3 segment keeps 3", 1, 3, "ab", {}, udh + hex("0061 0062"), 3},
        // Msg_Fmt 0 segment: no 134-unit failure, first 67 characters, sent as UCS-2.
        {"Msg_Fmt 0 segment, 150 ascii", 1, 0, QByteArray(150, 'a'), {}, udh + times("0061", 67), 8},
        {"Msg_Fmt 0 segment, Chinese", 1, 0, hex("D6D0 CEC4"), {}, udh + hex("4E2D 6587"), 8},
    };
    for (const auto &c : cases) {
        const mt::PreparedContent p =
            mt::prepareContent(c.text, c.tpUdhi, c.msgFmt, !c.badWords.isEmpty(), c.badWords,
                               c.tpUdhi == 1 ? udh : QByteArray());
        EXPECT_EQ(p.content.toHex(' '), c.content.toHex(' ')) << c.name;
        EXPECT_EQ(p.msgFmt, c.msgFmtOut) << c.name;
    }
}

// A long message's segment, queued in any text format, goes out as UCS-2
// under Msg_Fmt 8, made from the database's text.
TEST(TextPrep, SegmentsOfEveryTextFormatAreUcs2)
{
    const QByteArray udh = hex("05 00 03 07 02 01");
    const QString text = QStringLiteral(u"GBK行的长短信第一段。");
    const QByteArray ucs2 = hex("0047 0042 004b 884c 7684 957f 77ed 4fe1 7b2c 4e00 6bb5 3002");
    for (qint64 fmt : {0, 8, 15}) {
        const mt::PreparedContent p =
            mt::prepareContent(hex("47424bd0d0b5c4b3a4b6ccd0c5b5dad2bbb6cea1a3"), text, 1, fmt, false, {}, udh);
        EXPECT_EQ(p.content.toHex(' '), (udh + ucs2).toHex(' ')) << fmt;
        EXPECT_EQ(p.msgFmt, 8) << fmt;
    }
}

// Characters GBK lacks arrive exactly, and a pair of surrogates is never cut
// in half by the 70- and 67-unit limits.
TEST(TextPrep, Ucs2FromTheDatabaseText)
{
    const QByteArray udh = hex("05 00 03 07 02 01");
    const QString emoji = QStringLiteral(u"\U0001F600");    // D83D DE00
    const QString rareCjk = QStringLiteral(u"\U00020BB7");  // D842 DFB7
    const QString a69 = QString(69, QLatin1Char('a'));
    const QString a66 = QString(66, QLatin1Char('a'));
    const struct {
        const char *name;
        qint64 tpUdhi, msgFmt;
        QString text;
        QList<QByteArray> badWords;
        QByteArray content;
    } cases[] = {
        {"emoji and rare CJK, single form", 0, 8, " A" + emoji + rareCjk + "\n", {},
         hex("0041 d83d de00 d842 dfb7")},
        {"emoji and rare CJK, segment", 1, 15, emoji + rareCjk, {}, udh + hex("d83d de00 d842 dfb7")},
        {"pair across the 70-unit cut goes whole", 0, 8, a69 + emoji, {}, times("0061", 69)},
        {"pair before the 70-unit cut stays", 0, 8, a69.left(68) + emoji + "b", {},
         times("0061", 68) + hex("d83d de00")},
        {"pair across the 67-unit cut goes whole", 1, 8, a66 + rareCjk, {}, udh + times("0061", 66)},
        {"GBK bad word masked in the text", 0, 8, QStringLiteral(u"中") + emoji + QStringLiteral(u"文"),
         {hex("D6D0")}, hex("0023 d83d de00 6587")},
    };
    for (const auto &c : cases) {
        const mt::PreparedContent p = mt::prepareContent(gbk::fromUnicode(c.text), c.text, c.tpUdhi, c.msgFmt,
                                                         !c.badWords.isEmpty(), c.badWords,
                                                         c.tpUdhi == 1 ? udh : QByteArray());
        EXPECT_EQ(p.content.toHex(' '), c.content.toHex(' ')) << c.name;
    }
}

// A Msg_Fmt 15 row whose text holds characters GBK lacks goes out as UCS-2
// under Msg_Fmt 8 (and says so, for the log) instead of with '?' in their
// place; text GBK carries, and text that came as GBK bytes, stay GBK.
TEST(TextPrep, Format15TextGbkCannotCarryGoesAsUcs2)
{
    const QString emoji = QStringLiteral(u"\U0001F600");    // D83D DE00
    const QString rareCjk = QStringLiteral(u"\U00020BB7");  // D842 DFB7
    const struct {
        const char *name;
        qint64 msgFmt;
        QString text;
        QList<QByteArray> badWords;
        QByteArray content;
        quint8 msgFmtOut;
        bool switched;
    } cases[] = {
        {"emoji", 15, QStringLiteral(u"好") + emoji, {}, hex("597D D83D DE00"), 8, true},
        {"rare CJK, trimmed", 15, QStringLiteral(u" 你") + rareCjk + "\r\n", {}, hex("4F60 D842 DFB7"), 8, true},
        {"cut at 70 units like a Msg_Fmt 8 row", 15, emoji + QString(80, QLatin1Char('a')), {},
         hex("D83D DE00") + times("0061", 68), 8, true},
        {"bad word masked", 15, QStringLiteral(u"中") + emoji, {hex("D6D0")}, hex("0023 D83D DE00"), 8, true},
        {"GBK carries it all", 15, QStringLiteral(u"你好€"), {}, hex("C4E3 BAC3 80"), 15, false},
        {"Msg_Fmt 0 is left as it was", 0, QStringLiteral(u"好") + emoji, {}, hex("BAC3 3F"), 0, false},
    };
    for (const auto &c : cases) {
        const mt::PreparedContent p = mt::prepareContent(gbk::fromUnicode(c.text), c.text, 0, c.msgFmt,
                                                         !c.badWords.isEmpty(), c.badWords, {});
        EXPECT_EQ(p.content.toHex(' '), c.content.toHex(' ')) << c.name;
        EXPECT_EQ(p.msgFmt, c.msgFmtOut) << c.name;
        EXPECT_EQ(p.switchedToUcs2, c.switched) << c.name;
    }
    // Bytes with no database text: GBK's user-defined area is not GBK's to
    // know, yet nothing was lost, so they go out as they came.
    const mt::PreparedContent raw = mt::prepareContent(hex("AAA1 41"), 0, 15, false, {}, {});
    EXPECT_EQ(raw.content.toHex(' '), hex("AAA1 41").toHex(' '));
    EXPECT_EQ(raw.msgFmt, 15);
    EXPECT_FALSE(raw.switchedToUcs2);
}

TEST(TextPrep, MaskingOffLeavesBadWords)
{
    const mt::PreparedContent p = mt::prepareContent("a bad b", 0, 0, false, {"bad"}, {});
    EXPECT_EQ(p.content, "a bad b");
}

} // namespace
