// The part book: parts of long messages as the event thread sees them while
// batches are on their way to the journal. A failed batch takes back every
// change not committed, and only those.
#include <gtest/gtest.h>

#include "store/PartBook.h"

namespace {

QList<int> numbers(store::PartBook &book, const QByteArray &group)
{
    QList<store::PartStore::Part> parts;
    QString error;
    EXPECT_TRUE(book.parts(group, &parts, &error));
    QList<int> out;
    for (const auto &p : parts)
        out.append(p.number);
    return out;
}

} // namespace

TEST(PartBook, FailedBatchTakesBackWhatWasNotCommitted)
{
    store::PartBook book;
    book.load({{"g", store::PartStore::Part{1, 100, "one"}}});
    bool added = false;
    QString error;

    // Batch A keeps part 2 and is committed.
    ASSERT_TRUE(book.keepPart("g", 2, 101, "two", &added, &error));
    EXPECT_TRUE(added);
    const QList<store::PartBook::Change> a = book.takeChanges();
    // Batch B keeps part 3 while A is on its way; a duplicate notes nothing.
    ASSERT_TRUE(book.keepPart("g", 3, 102, "three", &added, &error));
    ASSERT_TRUE(book.keepPart("g", 1, 103, "again", &added, &error));
    EXPECT_FALSE(added);
    const QList<store::PartBook::Change> b = book.takeChanges();
    EXPECT_EQ(b.size(), 1);
    EXPECT_EQ(numbers(book, "g"), (QList<int>{1, 2, 3}));
    // Batch C, open, removes the group.
    ASSERT_TRUE(book.removeParts("g", &error));
    EXPECT_EQ(numbers(book, "g"), QList<int>{});

    book.committed(a);
    book.discardUncommitted(); // B failed: its part is gone, C's removal (still open) stands
    EXPECT_EQ(numbers(book, "g"), QList<int>{});
    const QList<store::PartBook::Change> c = book.takeChanges();
    ASSERT_EQ(c.size(), 1);
    EXPECT_TRUE(c[0].remove);
    book.discardUncommitted(); // C failed too
    EXPECT_EQ(numbers(book, "g"), (QList<int>{1, 2}));
}

TEST(PartBook, GroupsByFirstArrivalOldestFirst)
{
    store::PartBook book;
    book.load({{"late", store::PartStore::Part{2, 50, "x"}},
               {"late", store::PartStore::Part{1, 300, "y"}},
               {"early", store::PartStore::Part{1, 40, "z"}},
               {"new", store::PartStore::Part{1, 500, "w"}}});
    QList<QByteArray> groups;
    QString error;
    ASSERT_TRUE(book.partGroupsArrivedBy(100, &groups, &error));
    EXPECT_EQ(groups, (QList<QByteArray>{"early", "late"}));
}
