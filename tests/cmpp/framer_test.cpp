// Cutting a TCP stream into packets by Total_Length, however it is split or joined.
#include <gtest/gtest.h>

#include <QList>

#include "cmpp/Framer.h"

using namespace cmpp;

namespace {

QByteArray hex(const char *text) { return QByteArray::fromHex(QByteArray(text)); }

// Three packets of different lengths as a gateway sends them back to back.
const QByteArray activeTest = hex("0000000c" "00000008" "00000001");
const QByteArray connectResp = hex("0000001e" "80000001" "00000002"
                                   "00" "00112233445566778899aabbccddeeff" "20");
const QByteArray activeTestResp = hex("0000000d" "80000008" "00000003" "00");

// Appends each piece and drains after it; fails the test on Broken.
QList<QByteArray> feed(Framer &f, const QList<QByteArray> &pieces)
{
    QList<QByteArray> out;
    for (const QByteArray &piece : pieces) {
        f.append(piece);
        QByteArray packet;
        Header h;
        for (;;) {
            const Framer::Result r = f.next(packet, h);
            if (r == Framer::NeedMore)
                break;
            EXPECT_EQ(r, Framer::Packet);
            if (r != Framer::Packet)
                return out;
            EXPECT_EQ(qsizetype(h.totalLength), packet.size());
            out.append(packet);
        }
    }
    return out;
}

TEST(Framer, StreamSplitAtEveryPairOfPositions)
{
    const QByteArray stream = activeTest + connectResp + activeTestResp;
    const QList<QByteArray> expected = {activeTest, connectResp, activeTestResp};
    // i == j and the ends give empty pieces, which must change nothing.
    for (qsizetype i = 0; i <= stream.size(); ++i) {
        for (qsizetype j = i; j <= stream.size(); ++j) {
            Framer f;
            const QList<QByteArray> got =
                feed(f, {stream.left(i), stream.mid(i, j - i), stream.mid(j)});
            ASSERT_EQ(got, expected) << "cut at " << i << " and " << j;
            EXPECT_EQ(f.buffered(), 0);
        }
    }
}

TEST(Framer, OneByteAtATimeAndAllAtOnce)
{
    const QByteArray stream = activeTest + connectResp + activeTestResp;
    const QList<QByteArray> expected = {activeTest, connectResp, activeTestResp};
    QList<QByteArray> bytes;
    for (char c : stream)
        bytes.append(QByteArray(1, c));
    Framer a, b;
    EXPECT_EQ(feed(a, bytes), expected);
    EXPECT_EQ(feed(b, {stream}), expected);
}

TEST(Framer, HeaderFieldsOfTheCutPacket)
{
    Framer f;
    f.append(connectResp + activeTest.left(5));
    QByteArray packet;
    Header h;
    ASSERT_EQ(f.next(packet, h), Framer::Packet);
    EXPECT_EQ(h.totalLength, 30u);
    EXPECT_EQ(h.commandId, quint32(CMPP_CONNECT_RESP));
    EXPECT_EQ(h.sequenceId, 2u);
    EXPECT_EQ(f.next(packet, h), Framer::NeedMore);
    EXPECT_EQ(f.buffered(), 5);
}

TEST(Framer, LengthLimitsAreInclusive)
{
    QByteArray largest(4096, '\x5a');
    largest.replace(0, 12, hex("00001000" "00000005" "0000002a"));
    Framer f;
    EXPECT_EQ(feed(f, {activeTest, largest.left(2000), largest.mid(2000), activeTest}),
              (QList<QByteArray>{activeTest, largest, activeTest}));
}

TEST(Framer, BadTotalLengthIsBrokenAndKeepsTheBytes)
{
    const struct { const char *header; quint32 length; } cases[] = {
        {"00000000" "00000008" "00000009", 0},
        {"0000000b" "00000008" "00000009", 11},
        {"00001001" "00000005" "00000009", 4097},
        {"ffffffff" "00000005" "00000009", 0xFFFFFFFF},
    };
    for (const auto &c : cases) {
        Framer f;
        QByteArray packet;
        Header h;
        // A good packet ahead of the bad one still comes out.
        f.append(activeTest + hex(c.header).left(11));
        ASSERT_EQ(f.next(packet, h), Framer::Packet);
        EXPECT_EQ(f.next(packet, h), Framer::NeedMore) << "needs a whole header first";
        f.append(hex(c.header).right(1) + "tail");
        for (int again = 0; again < 2; ++again) {
            ASSERT_EQ(f.next(packet, h), Framer::Broken) << c.length;
            EXPECT_EQ(h.totalLength, c.length);
            EXPECT_EQ(h.sequenceId, 9u);
            EXPECT_EQ(f.buffered(), 16);
        }
        f.clear();
        EXPECT_EQ(f.buffered(), 0);
        EXPECT_EQ(feed(f, {activeTestResp}), QList<QByteArray>{activeTestResp});
    }
}

// Long runs of reads cut across packet boundaries, some so that the buffer
// never runs empty (the consumed prefix must be dropped as it goes): every
// packet comes out in order and the backlog stays below one packet.
TEST(Framer, LongStreamStaysBoundedAndInOrder)
{
    QByteArray stream;
    const int count = 20000;
    for (int i = 0; i < count; ++i) {
        QByteArray p = activeTestResp;
        p[8] = char(i >> 24);
        p[9] = char(i >> 16);
        p[10] = char(i >> 8);
        p[11] = char(i);
        stream += p;
    }
    const struct { qsizetype head, step; } cuts[] = {{7, 7}, {5, 13}, {1, 4096}, {12, 26}};
    for (const auto &cut : cuts) {
        Framer f;
        QByteArray packet;
        Header h;
        quint32 nextSeq = 0;
        for (qsizetype pos = 0; pos < stream.size();) {
            const qsizetype n = pos == 0 ? cut.head : cut.step;
            f.append(stream.mid(pos, n));
            pos += n;
            while (f.next(packet, h) == Framer::Packet)
                ASSERT_EQ(h.sequenceId, nextSeq++) << "cut " << cut.head << "/" << cut.step;
            ASSERT_LT(f.buffered(), 13);
        }
        EXPECT_EQ(nextSeq, quint32(count)) << "cut " << cut.head << "/" << cut.step;
    }
}

} // namespace
