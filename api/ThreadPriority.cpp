#include "api/ThreadPriority.h"

#include <cerrno>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace api {

namespace {

constexpr int BackgroundNice = 10; // as the recording pool

pid_t threadId()
{
    return pid_t(::syscall(SYS_gettid));
}

} // namespace

void lowerThisThreadPriority()
{
    // On Linux the nice value belongs to the thread, not to the process.
    ::setpriority(PRIO_PROCESS, id_t(threadId()), BackgroundNice);
}

int thisThreadNice()
{
    errno = 0;
    return ::getpriority(PRIO_PROCESS, id_t(threadId()));
}

} // namespace api
