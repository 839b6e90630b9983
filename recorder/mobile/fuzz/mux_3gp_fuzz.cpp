// libFuzzer target for the 3GP writer: the input chooses the set-up (carrier, tracks, kinds,
// decoder configurations, chunk limits, output block size) and a sequence of samples (track,
// size, sync flag, time step) with failures of the callbacks mixed in. Checks: no memory is
// left after Close, every output block comes back once, and a run without failures produces
// exactly the sample bytes followed by a header of the announced size that begins with ftyp
// and ends with an mdat header counting the sample bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "orvo_3gp_mux.h"

namespace {

struct Input {
    const uint8_t* p;
    size_t n;
    uint32_t take(int bytes) {
        uint32_t v = 0;
        for (int i = 0; i < bytes; ++i) {
            v = (v << 8) | (n ? *p : 0);
            if (n) {
                ++p;
                --n;
            }
        }
        return v;
    }
};

std::set<void*> g_live;
long g_failAllocIn = -1, g_failGetIn = -1, g_failRetIn = -1;  // count-down to a failure
size_t g_block = 1;
std::vector<uint8_t> g_out;
std::set<unsigned char*> g_held;
bool g_faulted = false;

bool countdown(long& c) {
    if (c < 0) return false;
    if (c-- == 0) {
        g_faulted = true;
        return true;
    }
    return false;
}

void Malloc(void** p, size_t size, ORVO_3GP_MUX_Malloc_Reason) {
    *p = countdown(g_failAllocIn) ? nullptr : std::malloc(size);
    if (*p) g_live.insert(*p);
}
void Free(void* p) {
    if (g_live.erase(p) != 1) __builtin_trap();
    std::free(p);
}
ORVO_3GP_Status Get(ORVO_3GP_Buffer* b) {
    if (countdown(g_failGetIn)) return ORVO_3GP_FAILURE;
    b->begin = static_cast<unsigned char*>(std::malloc(g_block));
    b->size = g_block;
    g_held.insert(b->begin);
    return ORVO_3GP_OK;
}
ORVO_3GP_Status Ret(ORVO_3GP_Buffer* b, size_t used) {
    if (g_held.count(b->begin) != 1 || used > b->size) __builtin_trap();
    if (countdown(g_failRetIn)) return ORVO_3GP_FAILURE;
    g_out.insert(g_out.end(), b->begin, b->begin + used);
    g_held.erase(b->begin);
    std::free(b->begin);
    return ORVO_3GP_OK;
}
int64_t Clock() { return 1700000000; }

uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    g_live.clear();
    g_out.clear();
    g_held.clear();
    g_faulted = false;
    g_failAllocIn = g_failGetIn = g_failRetIn = -1;

    uint32_t setup = in.take(1);
    Operator3GPP op = Operator3GPP(setup & 3);
    uint32_t tracks = 1 + ((setup >> 2) & 3);
    g_block = 1 + in.take(2) % 20000;
    ORVO_3GP_MUX_Media_Info info[4] = {};
    for (uint32_t t = 0; t < tracks; ++t) {
        ORVO_3GP_MUX_Media_Info& m = info[t];
        uint32_t k = in.take(1);
        static const int kinds[8] = {1, 4, 1, 4, 0, 2, 3, 5};
        m.m_TrackType = ORVO_3GP_MUX_Stream_type(kinds[k & 7]);
        m.m_Width = 320;
        m.m_Height = 240;
        m.m_SampleRate = (k & 0x80) ? int(in.take(2)) : 8000;
        m.m_Channels = 1;
        m.m_BitsPerSample = 16;
        m.m_AvgBitrate = m.m_MaxBitrate = int(in.take(4));
        m.m_Profile = int(in.take(1));
        m.m_Level = int(in.take(1));
        m.m_maxChunkSize = in.take(2) * 4;
        m.ESDS_Len = int(in.take(1) % 201);
        for (int i = 0; i < m.ESDS_Len; ++i) m.pESDS[i] = uint8_t(in.take(1));
    }
    ORVO_3GP_MUX_Init_struct init = {Malloc, Free, Get, Ret, tracks, op, Clock};
    ORVO_3GP_Mux_Context* h = ORVO_3GP_Mux_Create(&init, info);
    if (!h) {
        if (!g_live.empty() || !g_held.empty()) __builtin_trap();
        return 0;
    }

    static uint8_t bytes[70000];
    uint32_t times[4] = {};
    uint64_t written = 0;
    bool broken = false;
    while (in.n > 0) {
        uint32_t op2 = in.take(1);
        if ((op2 & 0xF0) == 0xF0) {  // a failure a few calls ahead
            long ahead = long(in.take(1) % 8);
            if ((op2 & 3) == 0) g_failAllocIn = ahead;
            else if ((op2 & 3) == 1) g_failGetIn = ahead;
            else g_failRetIn = ahead;
            continue;
        }
        int track = int(op2 % (tracks + 1));  // one past the last: refused
        uint32_t len = in.take(1);
        if (len & 0x80) len = (len & 0x7F) * 512 + in.take(1);
        if (len > g_block * 32) len = uint32_t(g_block * 32);  // keeps runs with tiny blocks fast
        uint32_t step = in.take(1);
        uint32_t t = track < int(tracks) ? times[track] : 0;
        uint32_t time = (step == 255) ? t - 1 : (step == 254 ? t + 60000 : t + step);
        std::memset(bytes, int(op2), len);
        ORVO_3GP_Status st = ORVO_3GP_Mux_WriteData(h, track, bytes, int(len), int(op2 & 1), time);
        if (st == ORVO_3GP_OK && track < int(tracks)) {
            if (len) times[track] = time;
            written += len;
        }
        broken = broken || (st != ORVO_3GP_OK && g_faulted);
    }
    unsigned int header = 0;
    ORVO_3GP_Status fin = ORVO_3GP_Mux_Finish(h, &header);
    ORVO_3GP_Status cl = ORVO_3GP_Mux_Close(h);
    if (cl != ORVO_3GP_OK && fin == ORVO_3GP_OK && !g_live.empty()) {
        // The header block could not be had: the writer stays; a second Close must succeed.
        g_failAllocIn = g_failGetIn = g_failRetIn = -1;
        cl = ORVO_3GP_Mux_Close(h);
        if (cl != ORVO_3GP_OK && !g_faulted) __builtin_trap();
    }
    if (!g_live.empty()) __builtin_trap();
    if (!g_faulted) {
        if (fin != ORVO_3GP_OK || cl != ORVO_3GP_OK || !g_held.empty()) __builtin_trap();
        if (g_out.size() != written + header) __builtin_trap();
        const uint8_t* hd = g_out.data() + written;
        if (be32(hd) != 28 || std::memcmp(hd + 4, "ftyp", 4) != 0) __builtin_trap();
        uint32_t wide = op == opAU ? 16 : 0;
        const uint8_t* mdat = hd + header - 8 - wide;
        if (std::memcmp(mdat + 4, "mdat", 4) != 0 || be32(mdat) != 8 + wide + written) __builtin_trap();
    }
    for (unsigned char* b : g_held) std::free(b);
    g_held.clear();
    (void)broken;
    return 0;
}
