// Feeds arbitrary bytes to the Framer in arbitrary chunk sizes and checks that
// what comes out is exactly the stream, cut at its Total_Length fields.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cmpp/Framer.h"

using namespace cmpp;

// Stops on a broken invariant, naming it.
#define check(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "fuzz_framer: failed: %s (line %d)\n", #cond, __LINE__);         \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

// Keeps its own copy of the input in stream and uses it as the model: after each call to next(),
// the result, the header and the packet bytes are compared with what stream holds at consumed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    Framer framer;
    // Bytes appended since the last clear(), and how many of them came out as packets.
    std::string stream;
    size_t consumed = 0;

    while (in.remaining_bytes() > 0) {
        // A chunk may be empty, so appending nothing is tried too. The loop still ends, because
        // picking the size itself uses up input.
        const size_t chunk = in.ConsumeIntegralInRange<size_t>(0, 5000);
        const std::string bytes = in.ConsumeBytesAsString(chunk);
        framer.append(bytes.data(), qsizetype(bytes.size()));
        stream += bytes;

        QByteArray packet;
        Header h;
        // One chunk can complete several packets, so next() is called until it asks for more or
        // breaks.
        for (;;) {
            // With 50 bytes appended and a 20-byte packet taken out, 30 must remain.
            check(framer.buffered() == qsizetype(stream.size() - consumed));
            const Framer::Result r = framer.next(packet, h);
            if (r == Framer::NeedMore) {
                const size_t waiting = stream.size() - consumed;
                // With less than a header waiting there is no length to judge by.
                if (waiting >= size_t(HeaderSize)) {
                    const Header ahead = readHeader(
                        reinterpret_cast<const uchar *>(stream.data() + consumed));
                    // Asking for more is right only while the packet is incomplete: 20 bytes
                    // waiting of an announced 40 pass, 40 of 40 fail.
                    check(waiting < ahead.totalLength);
                }
                break;
            }
            const Header ahead =
                readHeader(reinterpret_cast<const uchar *>(stream.data() + consumed));
            check(h.totalLength == ahead.totalLength && h.commandId == ahead.commandId &&
                  h.sequenceId == ahead.sequenceId);
            if (r == Framer::Broken) {
                // Both bounds are themselves valid lengths.
                check(h.totalLength < quint32(HeaderSize) || h.totalLength > MaxPacketSize);
                // Broken stays broken until the caller clears.
                Header again;
                check(framer.next(packet, again) == Framer::Broken);
                check(framer.buffered() == qsizetype(stream.size() - consumed));
                framer.clear();
                check(framer.buffered() == 0);
                // clear() also drops the rest of the chunk, so the model restarts with it and the
                // next chunk is read as beginning with a header.
                stream.clear();
                consumed = 0;
                break;
            }
            check(r == Framer::Packet);
            check(h.totalLength >= quint32(HeaderSize) && h.totalLength <= MaxPacketSize);
            check(packet.size() == qsizetype(h.totalLength));
            // The packet includes its header, so the comparison starts at consumed, which must not
            // move until afterwards.
            check(stream.compare(consumed, size_t(packet.size()), packet.constData(),
                                 size_t(packet.size())) == 0);
            consumed += size_t(packet.size());
        }
    }
    return 0;
}
