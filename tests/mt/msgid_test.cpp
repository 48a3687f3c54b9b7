/*
 * Checks that the eight bytes of a message id give the expected dotted text and 64-bit number.
 */
#include <gtest/gtest.h>

#include "tests/mt/Printers.h"
#include "mt/MsgId.h"

namespace {

TEST(MsgId, TextAndValue)
{
    const struct {
        uchar bytes[8];
        // 0x32 0xA4 begins with the bits 0011 00101 01001, which read 03, 05 and 09.
        const char *text;
        // Byte 0 is the lowest, so 0x32 ends up as the last two digits.
        quint64 value;
    } cases[] = {
        {{0x32, 0xA4, 0x70, 0x80, 0x01, 0x2C, 0x02, 0x01}, "03.05.09.07.02.300.513", 0x01022C018070A432ull},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "00.00.00.00.00.0.0", 0},
        {{1, 2, 3, 4, 5, 6, 7, 8}, "00.02.00.32.12.263430.1800", 0x0807060504030201ull},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "15.31.31.63.63.4194303.65535",
         0xFFFFFFFFFFFFFFFFull},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(mt::msgIdText(c.bytes), QString::fromLatin1(c.text));
        EXPECT_EQ(quint64(mt::msgIdValue(c.bytes)), c.value) << c.text;
    }
}

} // namespace
