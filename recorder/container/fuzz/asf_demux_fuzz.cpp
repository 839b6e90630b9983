// libFuzzer target for the ASF reader. Each input is read as a file three times: in one buffer,
// in chunks of sizes derived from the input, and in one buffer with one allocation failing.
// Aborts when the reader breaks its calling contract: a NEED_MORE_DATA that writes the consumed
// count, a unit larger than the buffer, a result other than UNKNOWN that takes nothing, results
// that depend on the chunking, an oversized allocation or a block left after close.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "asf_demux.h"

namespace {

struct Allocations {
    long live = 0;
    long calls = 0;
    long failAt = -1;
};
Allocations g_alloc;

// No unit of any file may make the reader ask for more than this in one block.
constexpr size_t kLargestBlock = size_t(8) << 20;

void FuzzMalloc(void** pp, size_t size, ASF_DEMUX_MALLOC_REASON reason) {
    if (size == 0 || size > kLargestBlock || reason < ASF_DEMUX_MALLOC_REASON_CONTEXT ||
        reason > ASF_DEMUX_MALLOC_REASON_CODEC_LIST_OBJECT)
        std::abort();
    if (g_alloc.calls++ == g_alloc.failAt) {
        *pp = nullptr;
        return;
    }
    *pp = std::malloc(size);
    if (*pp) g_alloc.live++;
}

void FuzzFree(void* p) {
    if (!p) return;
    g_alloc.live--;
    std::free(p);
}

struct Unit {
    int state;
    uint32_t consumed;
    uint32_t payloadSize;
    uint32_t pts;
    bool operator==(const Unit& o) const {
        return state == o.state && consumed == o.consumed && payloadSize == o.payloadSize && pts == o.pts;
    }
};

// Feeds `data` the way the playback reader does: keep what was not taken, append the next
// chunk, parse until more is needed. chunk == 0 means everything at once.
std::vector<Unit> Read(const uint8_t* data, size_t size, uint32_t chunkSeed) {
    std::vector<Unit> units;
    ASF_DEMUX_CONTEXT* ctx = ASF_Demux_Create(FuzzMalloc, FuzzFree);
    if (!ctx) return units;
    std::vector<uint8_t> buf;
    size_t fed = 0;
    uint32_t lcg = chunkSeed;
    for (;;) {
        uint32_t consumed = 0xDEADBEEF;
        // A copy of exactly the valid bytes, so the sanitizer sees any read beyond them.
        std::vector<uint8_t> exact(buf);
        ASF_DEMUX_STATE st = exact.empty() ? ASF_DEMUX_STATE_NEED_MORE_DATA
                                           : ASF_Demux_Parse(ctx, exact.data(), uint32_t(exact.size()), &consumed);
        if (st == ASF_DEMUX_STATE_NEED_MORE_DATA) {
            if (consumed != 0xDEADBEEF) std::abort();
            if (fed == size) break;
            size_t n = size - fed;
            if (chunkSeed) {
                lcg = lcg * 1103515245u + 12345u;
                n = std::min<size_t>(n, 1 + (lcg >> 16) % 700);
            }
            buf.insert(buf.end(), data + fed, data + fed + n);
            fed += n;
            continue;
        }
        if (consumed > exact.size()) std::abort();
        if (st != ASF_DEMUX_STATE_UNKNOWN && consumed == 0) std::abort();
        Unit u{st, consumed, 0, 0};
        const STRUCT_ASF_PAYLOAD* p = ASF_Demux_PayloadOf(ctx, st);
        if (p) {
            // The payload must lie inside the unit that was taken.
            if (p->pAddrInUserBuffer < exact.data() ||
                p->pAddrInUserBuffer + p->dwPayloadSize > exact.data() + consumed)
                std::abort();
            u.payloadSize = p->dwPayloadSize;
            u.pts = p->dwPTS;
        }
        units.push_back(u);
        if (st == ASF_DEMUX_STATE_UNKNOWN) break;
        buf.erase(buf.begin(), buf.begin() + consumed);
    }
    ASF_Demux_Close(ctx);
    return units;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_alloc = Allocations{};
    const std::vector<Unit> whole = Read(data, size, 0);
    if (g_alloc.live != 0) std::abort();

    uint32_t seed = uint32_t(size) | 1;
    for (size_t i = 0; i < size && i < 8; ++i) seed = seed * 31 + data[i];
    const long calls = g_alloc.calls;
    g_alloc = Allocations{};
    if (!(Read(data, size, seed | 1) == whole)) std::abort();
    if (g_alloc.live != 0) std::abort();

    if (calls > 0) {
        g_alloc = Allocations{};
        g_alloc.failAt = long(seed % uint32_t(calls));
        Read(data, size, 0);
        if (g_alloc.live != 0) std::abort();
    }
    return 0;
}
