// Arbitrary bodies under every Command_Id, in both protocol versions, through
// the typed codec. Decoding must never read past the bytes (ASan), and a body
// that decodes must encode again into a packet that decodes to the same value.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cmpp/Packets.h"

#define check(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "fuzz_codec: failed: %s (line %d)\n", #cond, __LINE__);          \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

namespace {

using namespace cmpp;

constexpr quint32 Commands[] = {CMPP_CONNECT, CMPP_CONNECT_RESP, CMPP_TERMINATE, CMPP_TERMINATE_RESP,
                                CMPP_SUBMIT, CMPP_SUBMIT_RESP, CMPP_DELIVER, CMPP_DELIVER_RESP,
                                CMPP_ACTIVE_TEST, CMPP_ACTIVE_TEST_RESP, 0x00000006};

// What must survive encoding again. Some decoders take more than one shape
// (a report of either size, a short LinkID, a CONNECT_RESP of the other
// layout, a one-byte or empty ACTIVE_TEST_RESP); their values must still agree.
template <class P>
bool sameAfterReencoding(const P &a, const P &b, const Layout &) { return a == b; }

bool sameAfterReencoding(const Deliver &a, const Deliver &b, const Layout &l)
{
    Deliver x = a, y = b;
    if (x.report) { // re-encoded in this version's size
        x.msgContent = y.msgContent;
        x.report->destTerminalId = x.report->destTerminalId.left(l.terminalIdWidth);
    }
    return x == y;
}

bool sameAfterReencoding(const ConnectResp &a, const ConnectResp &b, const Layout &)
{
    // Read in the other version's layout, its Status may not fit ours.
    return a.layoutRead != b.layoutRead || a == b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const Version version = in.ConsumeBool() ? Version::V3_0 : Version::V2_0;
    const quint32 command = in.PickValueInArray(Commands);
    const quint32 sequence = in.ConsumeIntegral<quint32>();
    const std::string body = in.ConsumeRemainingBytesAsString();
    const QByteArray packet = buildPacket(command, sequence, QByteArrayView(body.data(), qsizetype(body.size())));

    if (command == CMPP_DELIVER) {
        // What the inbox stores reads any body: never past its end, and a
        // body the strict decoder takes is read the same way.
        bool fixedPartRead = false;
        const QByteArrayView view(body.data(), qsizetype(body.size()));
        const Deliver forgiven = Deliver::readForgiving(view, layoutOf(version), &fixedPartRead);
        const Decoded<Deliver> strict = Deliver::decode(view, layoutOf(version));
        check(!strict || (fixedPartRead && forgiven == *strict));
        check(fixedPartRead == (view.size() >= Deliver::fixedSize(layoutOf(version))));
    }

    const Decoded<Frame> frame = decodePacket(packet, version);
    if (!frame) {
        check(!frame.error.what.isEmpty());
        return 0;
    }
    check(frame->header.commandId == command && frame->header.sequenceId == sequence);
    std::visit(
        [&](const auto &value) {
            using P = std::decay_t<decltype(value)>;
            const QByteArray again = encodePacket(value, sequence, version);
            check(readHeader(reinterpret_cast<const uchar *>(again.constData())).totalLength
                  == quint32(again.size()));
            const Decoded<Frame> back = decodePacket(again, version);
            check(bool(back));
            check(std::holds_alternative<P>(back->body));
            check(sameAfterReencoding(value, std::get<P>(back->body), layoutOf(version)));
        },
        frame->body);
    return 0;
}
