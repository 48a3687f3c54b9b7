// The headless output gathers the lines of one turn of the event loop into
// one write, never drops a line for gathering, and writes what is gathered
// when asked at the end of a run.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "app/HeadlessOutput.h"

namespace {

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe()
    {
        EXPECT_EQ(::pipe(fds), 0);
        ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    }
    ~Pipe()
    {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    QByteArray readAll()
    {
        QByteArray got;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0)
                return got;
            got.append(buf, n);
        }
    }
};

QByteArray lines(int from, int count)
{
    QByteArray all;
    for (int i = from; i < from + count; ++i)
        all += "line " + QByteArray::number(i).rightJustified(6, '0') + " of the activity log\n";
    return all;
}

void writeLines(HeadlessOutput &out, int from, int count)
{
    const QByteArray all = lines(from, count);
    for (const QByteArray &l : all.split('\n'))
        if (!l.isEmpty())
            out.writeLine(l + '\n');
}

} // namespace

TEST(HeadlessOutput, LinesOfOneTurnLeaveTogetherAtItsEnd)
{
    Pipe p;
    HeadlessOutput out(p.fds[1]);
    writeLines(out, 0, 50);
    EXPECT_TRUE(p.readAll().isEmpty()) << "written before the turn ended";
    QCoreApplication::processEvents();
    EXPECT_EQ(p.readAll(), lines(0, 50));
}

TEST(HeadlessOutput, ABusyTurnLosesNoLineToGathering)
{
    // More in one turn than the output ever holds back: written as it grows.
    Pipe p;
    HeadlessOutput out(p.fds[1]);
    writeLines(out, 0, 1500);
    QCoreApplication::processEvents();
    EXPECT_EQ(p.readAll(), lines(0, 1500));
    EXPECT_EQ(out.droppedLines(), 0u);
}

TEST(HeadlessOutput, WhatIsGatheredIsWrittenAtTheEndOfARun)
{
    Pipe p;
    {
        HeadlessOutput out(p.fds[1]);
        writeLines(out, 0, 3);
        out.writePending();
        EXPECT_EQ(p.readAll(), lines(0, 3));
        writeLines(out, 3, 2); // the loop has ended: the destructor writes them
    }
    EXPECT_EQ(p.readAll(), lines(3, 2));
}
