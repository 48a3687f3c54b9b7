// Packets the client sends, checked byte for byte against literal hex.
#include <gtest/gtest.h>

#include <QDate>
#include <QDateTime>
#include <QTime>

#include "cmpp/Protocol.h"

using namespace cmpp;

namespace {

QByteArray hex(const char *text) { return QByteArray::fromHex(QByteArray(text)); }

QDateTime at(int y, int mo, int d, int h, int mi, int s)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s));
}

// Digests are md5sum of the authenticator input written out with printf, e.g.
// printf '901234\000\000\000\000\000\000\000\000\000%s' secret0305140709 | md5sum
TEST(Connect, LiteralBytes)
{
    const struct {
        const char *name;
        quint32 seq;
        const char *spCorpId;
        const char *passwd;
        QDateTime when;
        const char *expected;
    } cases[] = {
        {"six-byte id", 1, "901234", "secret", at(2024, 3, 5, 14, 7, 9),
         "00000027" "00000001" "00000001" "393031323334"
         "bad313556e7e9dd913dae2e5299ba2f9" "20" "123013e5"},
        // Offset 17 stays zero; the digest holds only the 5 bytes before the 9 zeros.
        // Largest Timestamp: 1231235959 = 49 63 2B 77.
        {"five-byte id, 31 Dec 23:59:59", 0xFFFFFFFF, "90123", "pw", at(2023, 12, 31, 23, 59, 59),
         "00000027" "00000001" "ffffffff" "393031323300"
         "bdcb2882eb84a745b509c14ca39afd71" "20" "49632b77"},
        // Empty password: input is 5 + 9 + 0 + 10 bytes. "0101000000" loses its
        // leading zero as a number: 101000000 = 06 05 23 40.
        {"empty password, 1 Jan midnight", 2, "12345", "", at(2025, 1, 1, 0, 0, 0),
         "00000027" "00000001" "00000002" "313233343500"
         "972a07d491c326afcc952c02bd9fd7be" "20" "06052340"},
        // 12 + 14 bytes of settings, more than the 17 that fit the classic 36-byte
        // area: the whole input is digested and Source_Addr keeps the first 6 bytes.
        {"long settings", 3, "SP9012345678", "LongerSecret99", at(2025, 1, 1, 0, 0, 0),
         "00000027" "00000001" "00000003" "535039303132"
         "8429b28474545bb3b37cafbe0dd96d98" "20" "06052340"},
    };
    for (const auto &c : cases) {
        const QByteArray packet = buildConnect(c.seq, c.spCorpId, c.passwd, c.when);
        EXPECT_EQ(packet.toHex().toStdString(), hex(c.expected).toHex().toStdString()) << c.name;
    }
}

TEST(Connect, TimestampTextAndNumber)
{
    const struct { QDateTime when; const char *text; quint32 number; } cases[] = {
        {at(2023, 12, 31, 23, 59, 59), "1231235959", 1231235959u},
        {at(2025, 1, 1, 0, 0, 0), "0101000000", 101000000u},
        {at(2024, 3, 5, 14, 7, 9), "0305140709", 305140709u},
        {at(2024, 10, 9, 8, 0, 1), "1009080001", 1009080001u},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(timestampText(c.when), QByteArray(c.text));
        EXPECT_EQ(timestampNumber(c.text), c.number) << c.text;
    }
}

TEST(FixedPackets, LiteralBytes)
{
    const uchar msgId[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    const struct { const char *name; QByteArray packet; const char *expected; } cases[] = {
        {"ACTIVE_TEST_RESP seq 7", buildActiveTestResp(7), "0000000d" "80000008" "00000007" "00"},
        {"ACTIVE_TEST", buildActiveTest(0x01020304), "0000000c" "00000008" "01020304"},
        {"TERMINATE", buildTerminate(5), "0000000c" "00000002" "00000005"},
        {"TERMINATE_RESP", buildTerminateResp(9), "0000000c" "80000002" "00000009"},
        // Msg_Id echoed in the order received; Result one byte.
        {"DELIVER_RESP", buildDeliverResp(0xA1B2C3D4, msgId, 9),
         "00000015" "80000005" "a1b2c3d4" "1122334455667788" "09"},
        {"packet with body", buildPacket(CMPP_SUBMIT, 0x10, "abc"),
         "0000000f" "00000004" "00000010" "616263"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.packet.toHex().toStdString(), hex(c.expected).toHex().toStdString()) << c.name;
}

TEST(Header, ReadsNetworkOrder)
{
    const QByteArray bytes = hex("0000001a" "80000004" "deadbeef");
    const Header h = readHeader(reinterpret_cast<const uchar *>(bytes.constData()));
    EXPECT_EQ(h.totalLength, 26u);
    EXPECT_EQ(h.commandId, quint32(CMPP_SUBMIT_RESP));
    EXPECT_EQ(h.sequenceId, 0xDEADBEEFu);
}

TEST(Sequence, StartsAtOneWrapsToTwoNeverZero)
{
    SequenceCounter seq;
    EXPECT_EQ(seq.take(), 1u);
    EXPECT_EQ(seq.take(), 2u);
    EXPECT_EQ(seq.take(), 3u);

    seq.next = 0xFFFFFFFEu;
    EXPECT_EQ(seq.take(), 0xFFFFFFFEu);
    EXPECT_EQ(seq.take(), 0xFFFFFFFFu);
    EXPECT_EQ(seq.take(), 2u);
    EXPECT_EQ(seq.take(), 3u);
}

} // namespace
