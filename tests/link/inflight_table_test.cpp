// The in-flight table: window capacity, answers, expiry and the hand-back
// when the connection closes.
#include <gtest/gtest.h>

#include "cmpp/Protocol.h"
#include "link/InFlightTable.h"

using gateway::InFlight;
using gateway::InFlightTable;

// Room for a submit depends on how many submits are unanswered, not on how many entries the table
// holds. After two offers the size is 2, but only one entry is a submit, so a window of 2 still
// has room.
TEST(InFlightTable, WindowCountsSubmitsOnly)
{
    InFlightTable t(2);
    EXPECT_TRUE(t.hasRoomFor(cmpp::CMPP_SUBMIT));
    t.offer({1, cmpp::CMPP_SUBMIT, QStringLiteral("row1"), 0});
    t.offer({2, cmpp::CMPP_ACTIVE_TEST, {}, 0});
    EXPECT_TRUE(t.hasRoomFor(cmpp::CMPP_SUBMIT));
    t.offer({3, cmpp::CMPP_SUBMIT, QStringLiteral("row2"), 0});
    EXPECT_FALSE(t.hasRoomFor(cmpp::CMPP_SUBMIT));
    EXPECT_TRUE(t.hasRoomFor(cmpp::CMPP_ACTIVE_TEST)); // link tests never wait for the window

    InFlight answered;
    EXPECT_FALSE(t.complete(3, cmpp::CMPP_ACTIVE_TEST)); // the answer must match the request's command
    ASSERT_TRUE(t.complete(3, cmpp::CMPP_SUBMIT, &answered));
    EXPECT_EQ(answered.key, QStringLiteral("row2"));
    EXPECT_FALSE(t.complete(3, cmpp::CMPP_SUBMIT)); // answered once
    EXPECT_TRUE(t.hasRoomFor(cmpp::CMPP_SUBMIT));
    EXPECT_EQ(t.size(), 2);

    // A capacity of 0 means no limit, so a thousand unanswered submits still leave room.
    InFlightTable unlimited(0);
    for (quint32 s = 1; s <= 1000; ++s)
        unlimited.offer({s, cmpp::CMPP_SUBMIT, {}, 0});
    EXPECT_TRUE(unlimited.hasRoomFor(cmpp::CMPP_SUBMIT));
}

TEST(InFlightTable, ExpiryAndCloseHandBackOldestFirst)
{
    InFlightTable t;
    // Sequence 7 goes in before 5, so a table that handed entries back in the order offered would
    // fail below.
    t.offer({7, cmpp::CMPP_SUBMIT, QStringLiteral("b"), 2000});
    t.offer({5, cmpp::CMPP_SUBMIT, QStringLiteral("a"), 1000});
    t.offer({9, cmpp::CMPP_SUBMIT, QStringLiteral("c"), 59000});
    t.offer({6, cmpp::CMPP_ACTIVE_TEST, {}, 0});

    EXPECT_TRUE(t.expire(60999, 60000, cmpp::CMPP_SUBMIT).isEmpty()); // 59.999 s is not yet 60
    // An age equal to the timeout counts as expired: b is 62000 - 2000 = 60000 ms old and goes,
    // while c at 3000 ms stays. The link test is 62000 ms old but has another command, so it is
    // left for takeAll().
    const QList<InFlight> gone = t.expire(62000, 60000, cmpp::CMPP_SUBMIT);
    ASSERT_EQ(gone.size(), 2);
    EXPECT_EQ(gone[0].key, QStringLiteral("a"));
    EXPECT_EQ(gone[1].key, QStringLiteral("b"));
    EXPECT_EQ(t.countOf(cmpp::CMPP_SUBMIT), 1);

    const QList<InFlight> all = t.takeAll();
    ASSERT_EQ(all.size(), 2);
    EXPECT_EQ(all[0].sequenceId, 6u);
    EXPECT_EQ(all[1].sequenceId, 9u);
    EXPECT_EQ(t.size(), 0);
    EXPECT_EQ(t.countOf(cmpp::CMPP_SUBMIT), 0);
}
