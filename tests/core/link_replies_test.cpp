// The DELIVERs of one read event are saved together before any of them is
// answered: Result 0 when the journal took them, 9 when it could not (the
// gateway then keeps them and delivers them again).
#include <gtest/gtest.h>

#include <QDir>

#include "tests/core/CoreFixture.h"

using namespace coretest;

namespace {

// An MO message "你好" (GBK) from 13800138000 to 1065800, Msg_Id as given.
QByteArray moDeliver(quint32 seq, const QByteArray &msgId)
{
    const QByteArray body = msgId + QByteArray("1065800").leftJustified(21, '\0')
            + QByteArray("MO").leftJustified(10, '\0') + hex("00 00 0F")
            + QByteArray("13800138000").leftJustified(21, '\0') + hex("00 04") + hex("C4 E3 BA C3")
            + QByteArray(8, '\0');
    return packet(0x00000005, seq, body);
}

} // namespace

TEST(LinkReplies, DeliversOfOneReadAreAnsweredAfterSaving)
{
    struct Case {
        bool journalWritable;
        QStringList replies;
        QStringList lines;
    } cases[] = {
            {true,
             {"00 00 00 15 80 00 00 05 00 00 00 21 01 02 03 04 05 06 07 08 00",
              "00 00 00 15 80 00 00 05 00 00 00 22 11 12 13 14 15 16 17 18 00"},
             {QStringLiteral("收到{13800138000}短信{4}."), QStringLiteral("收到{13800138000}短信{4}.")}},
            {false,
             {"00 00 00 15 80 00 00 05 00 00 00 21 01 02 03 04 05 06 07 08 09",
              "00 00 00 15 80 00 00 05 00 00 00 22 11 12 13 14 15 16 17 18 09"},
             {QStringLiteral("收到{13800138000}短信{4}."), QStringLiteral("收到{13800138000}短信{4}."),
              QStringLiteral("短信记录无法保存,已回应网关稍后重发.")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.journalWritable);
        LinkRig rig;
        if (!c.journalWritable) // a directory where the journal file should be
            QDir(rig.home.path()).mkdir(QStringLiteral("Spool.db"));
        ASSERT_TRUE(rig.startAndLogIn());
        const qsizetype sent = rig.peer.received.size();
        const qsizetype lines = messages(*rig.core).size();

        rig.peer.send(moDeliver(0x21, hex("01 02 03 04 05 06 07 08"))
                      + moDeliver(0x22, hex("11 12 13 14 15 16 17 18")));
        ASSERT_TRUE(QTest::qWaitFor([&] { return rig.peer.received.size() >= sent + 2; }, 5000));

        QStringList replies;
        for (const Received &r : rig.peer.received.mid(sent))
            replies.append(spacedHex(r.bytes));
        EXPECT_EQ(replies, c.replies);
        EXPECT_EQ(messages(*rig.core).mid(lines), c.lines);
    }
}
