// The read handler through a real socket: packets split over many reads or
// joined in one, bad lengths, unknown commands and short bodies. The peer
// writes bytes spelled out here; the core's answers are compared byte for byte.
#include <gtest/gtest.h>

#include "tests/core/CoreFixture.h"

using namespace coretest;

namespace {

// Writes each chunk and waits until the core has read it, so every chunk is a
// read event of its own.
void feed(LinkRig &rig, const QList<QByteArray> &chunks)
{
    for (const QByteArray &chunk : chunks) {
        // The spy is set up before the send, so a read that follows at once is still counted. The
        // socket is asked for again for each chunk, so the link has to be up whenever feed runs.
        QSignalSpy read(rig.core->link().socket(), &QTcpSocket::readyRead);
        rig.peer.send(chunk);
        ASSERT_TRUE(read.wait(5000));
    }
}

// What the core wrote since `from`, as hex.
QStringList sentSince(const LinkRig &rig, qsizetype from)
{
    // `from` is an index into the peer's list taken before the bytes under test were fed, which
    // keeps the login's own packets out of the comparison.
    QStringList out;
    for (const Received &r : rig.peer.received.mid(from))
        out.append(spacedHex(r.bytes));
    return out;
}

// The length is given explicitly because a plain "\0" literal would convert to an empty array.
const QByteArray reserved(1, '\0');

} // namespace

// One connection serves all rounds, so bytes wrongly left over or dropped in one round also upset
// the next.
TEST(LinkFraming, PacketsSplitAtEveryByte)
{
    LinkRig rig;
    ASSERT_TRUE(rig.startAndLogIn());
    // Turns off Nagle's algorithm, which could hold a tiny chunk back until the previous one is
    // acknowledged.
    rig.peer.conn->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // The gateway's link test (seq 7) and an answer to ours: 25 bytes.
    const QByteArray stream = hex("00 00 00 0C 00 00 00 08 00 00 00 07"
                                  "00 00 00 0D 80 00 00 08 00 00 00 02 00");
    // The answer repeats the sequence number of the gateway's test, 7. The second packet is itself
    // an answer and must draw none, only the log line below.
    const QString answer = QStringLiteral("00 00 00 0D 80 00 00 08 00 00 00 07 00");
    const QString line = QStringLiteral("网关回应:收到网关的测试包回应.");

    QList<QList<QByteArray>> splits;
    // The 25 bytes give 24 two-part splits: k = 5 cuts inside the first header, k = 12 falls
    // exactly between the packets, and k = 24 holds back only the last body byte.
    for (int k = 1; k < stream.size(); ++k)
        splits.append({stream.left(k), stream.mid(k)});
    QList<QByteArray> bytes;
    for (char c : stream)
        bytes.append(QByteArray(1, c));
    splits.append(bytes);

    for (const QList<QByteArray> &chunks : splits) {
        // A trace of 1 fits two rounds: the split after the first byte and the final byte-by-byte
        // one.
        SCOPED_TRACE(chunks.first().size());
        const qsizetype sent = rig.peer.received.size();
        const qsizetype lines = messages(*rig.core).size();
        feed(rig, chunks);
        ASSERT_TRUE(QTest::qWaitFor([&] { return rig.peer.received.size() > sent; }, 5000));
        EXPECT_EQ(sentSince(rig, sent), QStringList({answer}));
        EXPECT_EQ(messages(*rig.core).mid(lines), QStringList({line}));
    }
    EXPECT_TRUE(rig.peer.connected());
}

TEST(LinkFraming, OneWriteManyCases)
{
    struct Case {
        const char *name;
        QByteArray stream;
        QStringList answers;
        QStringList lines;
        // Sequence numbers tie answers to packets: 21 comes back as 0x15, while the unknown
        // command's 20 never does. Both bad lengths sit just outside the limits (0x0B = 11 under
        // the 12-byte header, 0x1001 = 4097 over 4096) and follow a good packet, whose answer must
        // still go out before the close. Only 12 bytes of the 4097 are sent, so the header alone
        // must be enough to refuse it.
        bool closes;
    } cases[] = {
            {"several packets, bodies a branch does not read are skipped",
             packet(0x00000008, 1) + packet(0x80000008, 50, reserved) + packet(0x00000008, 2)
                     + packet(0x80000002, 51, "xyz") + packet(0x00000008, 3),
             {"00 00 00 0D 80 00 00 08 00 00 00 01 00", "00 00 00 0D 80 00 00 08 00 00 00 02 00",
              "00 00 00 0D 80 00 00 08 00 00 00 03 00"},
             {QStringLiteral("网关回应:收到网关的测试包回应."), QStringLiteral("网关回应:已断开连接.")},
             false},
            {"unknown command skipped silently",
             packet(0x00000006, 20, "ABCD") + packet(0x00000008, 21),
             {"00 00 00 0D 80 00 00 08 00 00 00 15 00"},
             {},
             false},
            {"short CONNECT_RESP body, next packet still aligned",
             packet(0x80000001, 30, QByteArray(5, '\0')) + packet(0x00000008, 4),
             {"00 00 00 0D 80 00 00 08 00 00 00 04 00"},
             {QStringLiteral("网关回应:登陆回应包出错!")},
             false},
            {"Total_Length below the header",
             packet(0x00000008, 5) + hex("00 00 00 0B 00 00 00 08 00 00 00 06"),
             {"00 00 00 0D 80 00 00 08 00 00 00 05 00"},
             {QStringLiteral("网关数据包长度错误(Total_Length=11),断开连接.")},
             true},
            {"Total_Length above 4096",
             packet(0x00000008, 5) + hex("00 00 10 01 00 00 00 05 00 00 00 06"),
             {"00 00 00 0D 80 00 00 08 00 00 00 05 00"},
             {QStringLiteral("网关数据包长度错误(Total_Length=4097),断开连接.")},
             true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own rig, since some end the connection and the disconnect count below
        // must start from zero.
        LinkRig rig;
        ASSERT_TRUE(rig.startAndLogIn());
        const qsizetype sent = rig.peer.received.size();
        const qsizetype lines = messages(*rig.core).size();

        feed(rig, {c.stream});
        // Waits for at least the expected number; the exact comparison after it catches a surplus
        // or misordered answer.
        ASSERT_TRUE(QTest::qWaitFor([&] { return rig.peer.received.size() >= sent + c.answers.size(); }, 5000));

        EXPECT_EQ(sentSince(rig, sent), c.answers);
        EXPECT_EQ(messages(*rig.core).mid(lines), c.lines);
        if (c.closes) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return rig.peer.disconnects == 1; }, 5000));
            EXPECT_EQ(rig.core->panelText(1), QStringLiteral("网络：已断开"));
        } else {
            EXPECT_TRUE(rig.peer.connected());
        }
        // Holds for the closed cases too: loggedIn() stays true when an established link drops.
        EXPECT_TRUE(rig.core->loggedIn());
    }
}
