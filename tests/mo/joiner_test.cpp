// Long inbound messages joined: parts kept in the journal until the message
// is whole, in any order, duplicates ignored; incomplete ones released after
// the timeout; nothing lost across a close and reopen of the journal.
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "mo/DeliverDecode.h"
#include "tests/mo/DeliverBytes.h"
#include "mo/LongMessageJoiner.h"
#include "store/Journal.h"

using namespace Qt::StringLiterals;
using Outcome = mo::LongMessageJoiner::Outcome;

namespace {

QByteArray hex(const char *h) { return QByteArray::fromHex(h); }

// A DELIVER body: Msg_Id `msgId`, source `src`, TP_udhi 1, the given coding and content.
QByteArray deliver(quint8 msgId, const QByteArray &src, quint8 msgFmt, const QByteArray &content)
{
    QByteArray f(65, '\0');
    f[0] = char(msgId);
    f.replace(8, 7, "1065800");
    f[40] = 1;
    f[41] = char(msgFmt);
    f.replace(42, src.size(), src);
    f[64] = char(content.size());
    f.resize(65);
    return f + content + QByteArray(8, '\0');
}

// Part `number` of `total` with an 8-bit reference, UCS-2 text.
QByteArray part8(quint8 ref, quint8 total, quint8 number, const QString &text, const QByteArray &src = "13800000001")
{
    QByteArray ucs2;
    for (QChar c : text)
        ucs2 += char(c.unicode() >> 8), ucs2 += char(c.unicode() & 0xFF);
    const char udh[] = {0x05, 0x00, 0x03, char(ref), char(total), char(number)};
    return deliver(number, src, 8, QByteArray(udh, 6) + ucs2);
}

class JoinerTest : public ::testing::Test {
protected:
    void SetUp() override { open(); }
    void open()
    {
        QString error;
        journal = store::Journal::open(dir.filePath("Spool.db"), store::Journal::Role::Writer, &error);
        ASSERT_NE(journal, nullptr) << error.toStdString();
    }
    // One DELIVER in a batch of its own, committed as the inbox does before answering.
    mo::LongMessageJoiner::Result offer(const QByteArray &body)
    {
        QString error;
        EXPECT_TRUE(journal->begin(&error)) << error.toStdString();
        const mo::LongMessageJoiner::Result r = joiner.offer(journal.get(), decodeDeliver(body));
        EXPECT_TRUE(journal->commit(&error)) << error.toStdString();
        return r;
    }
    mo::LongMessageJoiner::Released release()
    {
        QString error;
        EXPECT_TRUE(journal->begin(&error));
        mo::LongMessageJoiner::Released r = joiner.releaseExpired(journal.get());
        EXPECT_TRUE(journal->commit(&error));
        return r;
    }

    QTemporaryDir dir;
    std::unique_ptr<store::Journal> journal;
    qint64 clock = 1700000000;
    mo::LongMessageJoiner joiner{600, [this] { return clock; }};
};

TEST_F(JoinerTest, InOrderAndReversed)
{
    const QList<QByteArray> parts = {part8(7, 3, 1, u"第一段,"_s), part8(7, 3, 2, u"第二段,"_s),
                                     part8(7, 3, 3, u"第三段。"_s)};
    for (const bool reversed : {false, true}) {
        QList<QByteArray> order = parts;
        if (reversed)
            std::reverse(order.begin(), order.end());
        EXPECT_EQ(offer(order[0]).outcome, Outcome::Kept);
        const mo::LongMessageJoiner::Result second = offer(order[1]);
        EXPECT_EQ(second.outcome, Outcome::Kept);
        EXPECT_EQ(second.logLine, u"收到{13800000001}长短信第2/3段,等待其余分段."_s);
        const mo::LongMessageJoiner::Result last = offer(order[2]);
        ASSERT_EQ(last.outcome, Outcome::Joined) << reversed;
        EXPECT_EQ(last.logLine, u"收到{13800000001}长短信3段,已合并."_s);
        EXPECT_EQ(last.message.Msg_Content, u"第一段,第二段,第三段。"_s) << reversed;
        EXPECT_EQ(last.message.Msg_Id, 1) << "the first part's";
        EXPECT_EQ(last.message.Src_terminal_Id, "13800000001");
        EXPECT_EQ(last.message.Dest_Id, "1065800");
        EXPECT_EQ(last.message.Msg_Fmt, 8);
        EXPECT_EQ(last.message.Msg_Length, 24); // 12 UCS-2 characters, headers not counted
        QList<QByteArray> groups;
        ASSERT_TRUE(journal->partGroupsArrivedBy(clock, &groups, nullptr));
        EXPECT_TRUE(groups.isEmpty()) << "parts of a joined message leave the journal";
    }
}

TEST_F(JoinerTest, DuplicatePartIgnored)
{
    EXPECT_EQ(offer(part8(9, 2, 1, u"ab"_s)).outcome, Outcome::Kept);
    const mo::LongMessageJoiner::Result dup = offer(part8(9, 2, 1, u"ab"_s));
    EXPECT_EQ(dup.outcome, Outcome::Duplicate);
    EXPECT_EQ(dup.logLine, u"收到{13800000001}长短信第1/2段重复,已忽略."_s);
    const mo::LongMessageJoiner::Result last = offer(part8(9, 2, 2, u"cd"_s));
    ASSERT_EQ(last.outcome, Outcome::Joined);
    EXPECT_EQ(last.message.Msg_Content, u"abcd"_s);
}

// Same reference and total from another number, or another total from the
// same number, is another message; a part of one never completes the other.
TEST_F(JoinerTest, MessagesAreKeptApart)
{
    EXPECT_EQ(offer(part8(5, 2, 1, u"A1"_s, "13800000001")).outcome, Outcome::Kept);
    EXPECT_EQ(offer(part8(5, 2, 2, u"B2"_s, "13900000002")).outcome, Outcome::Kept);
    EXPECT_EQ(offer(part8(5, 3, 2, u"C2"_s, "13800000001")).outcome, Outcome::Kept);
    const mo::LongMessageJoiner::Result a = offer(part8(5, 2, 2, u"A2"_s, "13800000001"));
    ASSERT_EQ(a.outcome, Outcome::Joined);
    EXPECT_EQ(a.message.Msg_Content, u"A1A2"_s);
}

// 16-bit references, and GBK text whose character the sender split between
// two parts: joined before decoding, so the character is whole again.
TEST_F(JoinerTest, SixteenBitReferenceAndGbkSplitCharacter)
{
    // "你好" is C4E3 BAC3; part 1 ends with the lead byte BA.
    const QByteArray p1 = deliver(1, "13800000001", 15, hex("06 08 04 AB CD 02 01") + hex("C4E3 BA"));
    const QByteArray p2 = deliver(2, "13800000001", 15, hex("06 08 04 AB CD 02 02") + hex("C3 21"));
    const QByteArray other8 = deliver(3, "13800000001", 15, hex("05 00 03 CD 02 02") + "x");
    EXPECT_EQ(offer(p2).outcome, Outcome::Kept);
    EXPECT_EQ(offer(other8).outcome, Outcome::Kept) << "8-bit 0xCD is not 16-bit 0xABCD";
    const mo::LongMessageJoiner::Result r = offer(p1);
    ASSERT_EQ(r.outcome, Outcome::Joined);
    EXPECT_EQ(r.message.Msg_Content, u"你好!"_s);
    EXPECT_EQ(r.message.Msg_Length, 5);
}

// What is not a joinable part is recorded as it came.
TEST_F(JoinerTest, NotAPart)
{
    const struct {
        const char *name;
        QByteArray body;
    } cases[] = {
        {"TP_udhi 0", [] { QByteArray b = part8(1, 2, 1, u"x"_s); b[40] = 0; return b; }()},
        {"no concatenation element", deliver(1, "1", 8, hex("03 70 01 00 0041"))},
        {"one part of one", part8(1, 1, 1, u"x"_s)},
        {"part 0", part8(1, 2, 0, u"x"_s)},
        {"part past the total", part8(1, 2, 3, u"x"_s)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(offer(c.body).outcome, Outcome::NotAPart) << c.name;
    EXPECT_EQ(joiner.offer(nullptr, decodeDeliver(part8(1, 2, 1, u"x"_s))).outcome, Outcome::Failed);
}

// A part still missing after LongMOTimeout: the message is stored as what
// arrived, in part order, with one log line for all released at once.
TEST_F(JoinerTest, MissingPartReleasedAfterTheTimeout)
{
    offer(part8(1, 3, 3, u"三"_s));
    offer(part8(1, 3, 1, u"一"_s));
    clock += 300;
    offer(part8(2, 2, 1, u"later"_s, "13900000002"));
    clock += 299;
    EXPECT_TRUE(release().messages.isEmpty()) << "599 s after the first part";
    clock += 1;
    const mo::LongMessageJoiner::Released first = release();
    ASSERT_TRUE(first.ok) << first.error.toStdString();
    ASSERT_EQ(first.messages.size(), 1);
    EXPECT_EQ(first.messages[0].Msg_Content, u"一三"_s);
    EXPECT_EQ(first.parts, 2);
    EXPECT_EQ(first.logLine, u"长短信等待超时: 1条不完整的长短信按已收到的2段保存."_s);
    // The missing part arriving after the release starts a new message.
    EXPECT_EQ(offer(part8(1, 3, 2, u"二"_s)).outcome, Outcome::Kept);

    clock += 300;
    const mo::LongMessageJoiner::Released second = release();
    ASSERT_EQ(second.messages.size(), 1);
    EXPECT_EQ(second.messages[0].Msg_Content, u"later"_s);
    EXPECT_TRUE(release().logLine.isEmpty());
}

// Kept parts survive the journal being closed (a restart, a kill -9) and a
// rolled-back batch (not acknowledged, so sent again) leaves no part behind.
TEST_F(JoinerTest, PartsSurviveCloseAndReopen)
{
    offer(part8(4, 3, 2, u"B"_s));
    QString error;
    ASSERT_TRUE(journal->begin(&error));
    EXPECT_EQ(joiner.offer(journal.get(), decodeDeliver(part8(4, 3, 3, u"C"_s))).outcome, Outcome::Kept);
    EXPECT_TRUE(journal->partsChanged());
    journal->rollback();

    journal.reset();
    open();
    EXPECT_EQ(offer(part8(4, 3, 1, u"A"_s)).outcome, Outcome::Kept);
    const mo::LongMessageJoiner::Result r = offer(part8(4, 3, 3, u"C"_s));
    ASSERT_EQ(r.outcome, Outcome::Joined);
    EXPECT_EQ(r.message.Msg_Content, u"ABC"_s);
}

} // namespace
