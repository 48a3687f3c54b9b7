// Feeds arbitrary gateway bytes, in chunks of arbitrary size, through a
// gateway link's read handling with a handler of its own (no socket, no
// database, no application): every branch of the dispatcher (login answer,
// submit answer, DELIVER reading, link tests, TERMINATE) sees whatever
// bodies the input makes up, in CMPP 2.0 and 3.0, before the login and
// after an accepted one. The handler keeps some
// read events' replies and sends them later, as one waiting for a commit.
#include <fuzzer/FuzzedDataProvider.h>

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "link/GatewayLink.h"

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
};

// Holds the bracket's invariants: handed-on packets only inside a read
// event, one replies block per DELIVER, no nesting.
struct Handler : gateway::IncomingHandler {
    bool inEvent = false;
    qsizetype delivers = 0;
    bool holdReplies = false;
    QList<gateway::DeliverReplies> held;

    void readEventStarted() override
    {
        check(!inEvent);
        inEvent = true;
        delivers = 0;
    }
    void submitAnswered(quint32, const cmpp::Decoded<cmpp::SubmitResp> &answer,
                        const gateway::InFlight *request) override
    {
        check(inEvent);
        check(answer || !answer.error.what.isEmpty());
        check(request == nullptr); // nothing was ever sent
    }
    void deliverReceived(const cmpp::Deliver &d, bool fixedPartRead) override
    {
        check(inEvent);
        check(fixedPartRead || d.msgContent.isEmpty());
        check(d.msgContent.size() <= 255);
        ++delivers;
    }
    void readEventFinished(gateway::DeliverReplies replies) override
    {
        check(inEvent);
        check(replies.size() == delivers);
        inEvent = false;
        if (holdReplies)
            held.append(std::move(replies));
        else
            check(!replies.send(true)); // no socket: nothing is written
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static World world;
    FuzzedDataProvider in(data, size);
    Handler handler;
    gateway::GatewayLink link([] { return std::pair<QString, int>(QStringLiteral("127.0.0.1"), 1); },
                              [] { return QDateTime::currentDateTime(); });
    gateway::LinkSettings settings;
    // Made-up login answers carry no real authenticator.
    settings.verifyGateway = false;
    settings.version = in.ConsumeBool() ? cmpp::Version::V3_0 : cmpp::Version::V2_0;
    link.setSettings(settings);
    link.setHandler(&handler);
    handler.holdReplies = in.ConsumeBool();
    const quint32 firstSequence = link.peekSequenceId();
    if (in.ConsumeBool()) {
        // Half the inputs start logged in, so that the fuzzer need not find a
        // login answer before it reaches the DELIVER and SUBMIT_RESP branches.
        cmpp::ConnectResp accepted;
        accepted.authenticatorIsmg = QByteArray(16, '\0');
        accepted.version = quint8(settings.version);
        link.feed(cmpp::encodePacket(accepted, 1, settings.version));
        check(link.isUp());
    }

    while (in.remaining_bytes() > 0) {
        const size_t chunk = in.ConsumeIntegralInRange<size_t>(0, 600);
        const std::string bytes = in.ConsumeBytesAsString(chunk);
        link.feed(QByteArray(bytes.data(), qsizetype(bytes.size())));
        check(!handler.inEvent);
        // Handling what the gateway sent never takes a Sequence_Id of ours.
        check(link.peekSequenceId() == firstSequence);
    }
    for (const gateway::DeliverReplies &r : handler.held)
        check(!r.send(false));
    return 0;
}
