// The headless runner's standard output: whole lines, written without ever
// blocking the event thread. Lines of one turn of the event loop go out in
// one write (a busy run prints several lines a message). A pipe or socket that nobody reads fills up;
// the lines that do not fit then are dropped (the log file and the database
// keep the record) and a note says how many once there is room again. A
// closed output (the reader gone) is given up for good, quietly: the program
// goes on.
#pragma once

#include <QByteArray>
#include <QObject>

class QSocketNotifier;

class HeadlessOutput : public QObject {
    Q_OBJECT
public:
    // Takes the descriptor as it is; a pipe or socket is made non-blocking.
    explicit HeadlessOutput(int fd, QObject *parent = nullptr);
    // Writes what the last turn gathered (the loop may have ended before it).
    ~HeadlessOutput() override;

    void writeLine(const QByteArray &line);
    // Writes what is gathered now (at the end of a run, before the exit).
    void writePending();

    bool isClosed() const { return m_closed; }
    quint64 droppedLines() const { return m_droppedTotal; }

    // What waits for room at most; beyond it lines are dropped.
    static constexpr qsizetype MaxPendingBytes = 16 * 1024;
    // Lines gathered past this much are written at once rather than at the
    // end of the turn, so that gathering never drops a line.
    static constexpr qsizetype GatherBytes = 8 * 1024;

private:
    void flush();
    void flushGathered();

    int m_fd;
    bool m_closed = false;
    QByteArray m_pending;
    quint64 m_dropped = 0;      // since the last note
    quint64 m_droppedTotal = 0;
    QSocketNotifier *m_writable = nullptr;
    bool m_flushPosted = false;
    bool m_waitingForRoom = false; // the last write found the output full
};
