// Store threads given up on at Shut while stuck in a database call (a store
// held locked by another process, a server that does not answer): they are
// left to finish by themselves rather than joined, and what they were writing
// stays in the journal for the next start. While any is still running the
// process must end without running destructors that they may still reach
// (std::_Exit after the event loop, see main.cpp).
#pragma once

#include <atomic>

namespace store {

inline std::atomic<int> &threadsLeftBehind()
{
    static std::atomic<int> count{0};
    return count;
}

} // namespace store
