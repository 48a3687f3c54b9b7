// Feeds arbitrary gateway bytes, in chunks of arbitrary size, through the read
// handler of a controller whose Start opened its store and journal (in a
// temporary directory) but found no gateway: every branch of the dispatcher
// (login answer, bad-word load, submit answer, DELIVER decoding and its
// journal batch, link tests, TERMINATE) sees whatever bodies the input makes up.
#include <fuzzer/FuzzedDataProvider.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/Controller.h"

#define check(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "fuzz_dispatcher: failed: %s (line %d)\n", #cond, __LINE__);     \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

namespace {
struct World {
    int argc = 1;
    char arg0[16] = "fuzz_dispatcher";
    char *argv[2] = {arg0, nullptr};
    QCoreApplication app{argc, argv};
    QTemporaryDir home;
    World()
    {
        // A bad-word list, so that an accepted login reads a file.
        QFile f(home.filePath(QStringLiteral("BadWord.DB")));
        if (f.open(QIODevice::WriteOnly))
            f.write("abc\r\n\xB7\xA8\xC2\xD6\rxyz");
        // Made-up login answers carry no real authenticator; port 1 refuses,
        // so Start opens the store and the journal and then stops.
        QFile ini(home.filePath(QStringLiteral("CMPP2.ini")));
        if (ini.open(QIODevice::WriteOnly))
            ini.write("[Option]\r\nVerifyGateway=0\r\nAdoConn=sqlite:CMPP2.db\r\nIP=127.0.0.1\r\n"
                      "Port=1\r\nCheckTime=0\r\nLoopTime=0\r\n");
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static World world;
    FuzzedDataProvider in(data, size);
    Controller core(world.home.path());
    core.start(); // the recorder and its journal exist from here on
    check(core.recorder() != nullptr);

    while (in.remaining_bytes() > 0) {
        const size_t chunk = in.ConsumeIntegralInRange<size_t>(0, 600);
        const std::string bytes = in.ConsumeBytesAsString(chunk);
        core.link().feed(QByteArray(bytes.data(), qsizetype(bytes.size())));
        // Handling what the gateway sent never takes a Sequence_Id of ours.
        check(core.nextSequence() == 1);
    }
    // Only an accepted CONNECT_RESP logs in, and it loads the whole list.
    check(!core.loggedIn() || core.badWords().size() == 3);
    return 0;
}
