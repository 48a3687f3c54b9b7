// Sequence_Ids never come back while a row may wait on one: the journal keeps
// a reserve above every marked Sequence_Id, and Start numbers above it, after
// a Shut and in a new program alike.
#include "tests/core/MsgFixture.h"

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
    const quint32 reserve = rig.core->recorder()->sequenceReserve();
    EXPECT_GE(reserve, first);
    EXPECT_LE(reserve, first + 10000);
}

// The reserve is kept in the journal with the marks, a block at a time: a mark
// below it writes nothing more, one above it moves it.
TEST(SequenceIds, ReserveMovesABlockAheadOfTheMarksInTheirTransaction)
{
    coretest::CoreHome home;
    const store::ConnectionSpec spec = store::parseConnectionString(QStringLiteral("sqlite:CMPP2.db"), home.path());
    {
        store::Recorder rec(spec, 1, home.path());
        EXPECT_EQ(rec.sequenceReserve(), 0u);
        rec.beginBatch();
        rec.recordMark(QStringLiteral("1"), 7);
        ASSERT_TRUE(rec.commitBatch());
        EXPECT_EQ(rec.sequenceReserve(), 7u + 10000u);
        rec.beginBatch();
        rec.recordMark(QStringLiteral("2"), 9000);
        ASSERT_TRUE(rec.commitBatch());
        EXPECT_EQ(rec.sequenceReserve(), 7u + 10000u);
        rec.recordMark(QStringLiteral("3"), 20000); // alone: its own transaction
        EXPECT_EQ(rec.sequenceReserve(), 30000u);
        rec.stop(1000);
    }
    store::Recorder again(spec, 1, home.path());
    EXPECT_EQ(again.openError(), QString());
    EXPECT_EQ(again.sequenceReserve(), 30000u);
}
