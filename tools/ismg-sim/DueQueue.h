// Work to run after a delay, in due order, on one timer: thousands of pending
// status reports or delayed answers cost one QTimer, not one each.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <deque>
#include <functional>

namespace ismg {

class DueQueue : public QObject {
public:
    explicit DueQueue(QObject *parent = nullptr);

    // Runs `fn` from the event loop once `delayMs` have passed (0: at the next
    // turn of the loop). Items due at the same time run in the order scheduled.
    void schedule(int delayMs, std::function<void()> fn);
    void clear();
    qsizetype size() const { return qsizetype(m_items.size()); }

private:
    struct Item {
        qint64 due;
        std::function<void()> fn;
    };
    void fire();
    void arm();

    QElapsedTimer m_clock;
    std::deque<Item> m_items;
    QTimer m_timer;
};

} // namespace ismg
