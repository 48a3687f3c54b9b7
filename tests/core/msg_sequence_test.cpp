// Sequence_Ids never come back while a row may wait on one: the journal keeps
// a reserve above every marked Sequence_Id, and Start numbers above it, after
// a Shut and in a new program alike.
#include "tests/core/MsgFixture.h"
#include "../common/CommitWait.h"

using namespace msgtest;

namespace {

quint32 highestSent(const ismg::IsmgGateway &sim)
{
    quint32 highest = 0;
    for (const ismg::SubmitRecord &r : sim.submits())
        highest = qMax(highest, r.sequenceId);
    return highest;
}

} // namespace

TEST(SequenceIds, StartNumbersAboveEverySubmitOfAnEarlierSessionOrProgram)
{
    SimRig rig([](MsgIni &ini) { ini.delayTime = -1; });
    rig.configure([](ismg::IsmgConfig &c) {
        c.noSubmitResp = true; // left unanswered: the rows wait on their Sequence_Ids
        c.sendReports = false;
    });
    rig.db->queue(handsetRows(3));
    ASSERT_TRUE(rig.startAndLogIn());
    ASSERT_TRUE(waitUntil([&] { return rig.sim.submits().size() == 3; })) << rig.log();
    const quint32 first = highestSent(rig.sim);

    // Shut and Start again: the numbers go on above the reserve.
    ASSERT_TRUE(coretest::shutAndWait(*rig.core, 15000));
    ASSERT_TRUE(rig.startAndLogIn());
    EXPECT_GT(rig.core->nextSequence(), first);
    ASSERT_TRUE(coretest::shutAndWait(*rig.core, 15000));

    // A new program in the same directory starts above them too (a fresh
    // counter would start at 1).
    rig.core = std::make_unique<Controller>(rig.home.path());
    EXPECT_EQ(rig.core->nextSequence(), 1u);
    ASSERT_TRUE(rig.startAndLogIn());
    EXPECT_GT(rig.core->nextSequence(), first + 1); // the CONNECT took one above the reserve
    const quint32 floor = rig.core->recorder()->sequenceFloor();
    EXPECT_GE(floor, first);
    EXPECT_GT(rig.core->recorder()->sequenceReserve(), floor); // the next block, reserved at once
}

// The reserve is kept in the journal a block at a time: one when the
// recorder is made, then one with the mark that passes it (a mark below it
// writes nothing more). The next recorder starts above the last one.
TEST(SequenceIds, ReserveMovesABlockAheadOfTheMarks)
{
    coretest::CoreHome home;
    const store::ConnectionSpec spec = store::parseConnectionString(QStringLiteral("sqlite:CMPP2.db"), home.path());
    {
        store::Recorder rec(spec, 1, home.path());
        EXPECT_EQ(rec.sequenceFloor(), 0u);
        EXPECT_EQ(rec.sequenceReserve(), 10001u);
        rec.beginBatch();
        rec.recordMark(QStringLiteral("1"), 7);
        rec.recordMark(QStringLiteral("2"), 10001);
        ASSERT_TRUE(testing_support::commitAndWait(rec));
        EXPECT_EQ(rec.sequenceReserve(), 10001u);
        rec.beginBatch();
        rec.recordMark(QStringLiteral("3"), 10002);
        ASSERT_TRUE(testing_support::commitAndWait(rec));
        EXPECT_EQ(rec.sequenceReserve(), 20002u);
        rec.recordMark(QStringLiteral("4"), 30000); // alone: its own transaction
        ASSERT_TRUE(rec.flushJournal(20000));
        EXPECT_EQ(rec.sequenceReserve(), 40000u);
        rec.stop(1000);
    }
    store::Recorder again(spec, 1, home.path());
    EXPECT_EQ(again.openError(), QString());
    EXPECT_EQ(again.sequenceFloor(), 40000u);
    EXPECT_EQ(again.sequenceReserve(), 50001u);
}
