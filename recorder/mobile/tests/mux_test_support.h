// Test side of the 3GP writer's callbacks: counted allocations with failure injection, an
// output sink that hands out blocks of a chosen size and records what comes back, and a fixed
// clock. The callbacks carry no user pointer, so each sink is a set of statics; Sink<N> gives
// independent sets for writers that run side by side.
#ifndef KAVRI_MUX_TEST_SUPPORT_H
#define KAVRI_MUX_TEST_SUPPORT_H

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "orvo_3gp_mux.h"

constexpr int64_t kFixedClock = 1700000000;  // 2023-11-14 22:13:20 UTC
constexpr uint32_t kFixedBoxTime = uint32_t(kFixedClock + 2082844800LL);

template <int N>
struct Sink {
    // Memory.
    static inline std::map<void*, size_t> live;
    static inline long allocCalls = 0;
    static inline long failAlloc = -1;  // the allocation call (1-based) that fails; -1 none
    // Output.
    static inline size_t blockSize = 16384;
    static inline std::vector<uint8_t> out;
    static inline std::vector<size_t> returnedSizes;
    static inline std::vector<unsigned char*> held;  // blocks handed out and not yet back
    static inline long getCalls = 0, retCalls = 0;
    static inline long failGet = -1, failRet = -1;  // 1-based call that fails
    static inline bool misuse = false;  // a block came back twice, or one never handed out

    static void reset() {
        for (auto& b : live) std::free(b.first);
        live.clear();
        allocCalls = 0;
        failAlloc = -1;
        blockSize = 16384;
        out.clear();
        returnedSizes.clear();
        for (auto* p : held) std::free(p);
        held.clear();
        getCalls = retCalls = 0;
        failGet = failRet = -1;
        misuse = false;
    }
    static void Malloc(void** p, size_t size, ORVO_3GP_MUX_Malloc_Reason) {
        ++allocCalls;
        if (allocCalls == failAlloc) {
            *p = nullptr;
            return;
        }
        *p = std::malloc(size);
        live[*p] = size;
    }
    static void Free(void* p) {
        if (live.erase(p) != 1) misuse = true;
        std::free(p);
    }
    static ORVO_3GP_Status Get(ORVO_3GP_Buffer* b) {
        ++getCalls;
        if (getCalls == failGet) return ORVO_3GP_FAILURE;
        b->begin = static_cast<unsigned char*>(std::malloc(blockSize));
        b->size = blockSize;
        held.push_back(b->begin);
        return ORVO_3GP_OK;
    }
    static ORVO_3GP_Status Ret(ORVO_3GP_Buffer* b, size_t used) {
        ++retCalls;
        auto it = std::find(held.begin(), held.end(), b->begin);
        if (it == held.end() || used > b->size) {
            misuse = true;
            return ORVO_3GP_FAILURE;
        }
        if (retCalls == failRet) return ORVO_3GP_FAILURE;
        out.insert(out.end(), b->begin, b->begin + used);
        returnedSizes.push_back(used);
        std::free(b->begin);
        held.erase(it);
        return ORVO_3GP_OK;
    }
    static int64_t Clock() { return kFixedClock; }
    static size_t liveCount() { return live.size(); }

    static ORVO_3GP_MUX_Init_struct init(Operator3GPP op, uint32_t tracks) {
        ORVO_3GP_MUX_Init_struct i{};
        i.pMallocCB = Malloc;
        i.pFreeCB = Free;
        i.pGetBufferCB = Get;
        i.pRetBufferCB = Ret;
        i.nTrackCount = tracks;
        i.operator_type = op;
        i.pClockCB = Clock;
        return i;
    }
};

using S0 = Sink<0>;

// One sample handed to the writer.
struct Sample {
    int track;
    std::vector<uint8_t> bytes;
    int flag;  // 0 sync
    uint32_t ms;
};

// The recorder's set-up: MPEG-4 video 320x240 (max chunk 20000, 256 kbit/s) and AMR 8000 Hz.
ORVO_3GP_MUX_Media_Info VideoInfo(int bitrate = 256000);
ORVO_3GP_MUX_Media_Info AudioInfo();
// A short MPEG-4 visual object sequence + object + object layer header.
std::vector<uint8_t> Mpeg4Config();

// Interleaved samples as the export makes them: a video frame every 66 ms (an I frame every
// 15th, sizes 900..5900 bytes) followed by the 20 ms AMR frames (32 bytes) up to it.
std::vector<Sample> InterleavedSamples(int videoFrames, bool withAudio);

struct WriteResult {
    bool ok = false;
    unsigned int headerSize = 0;
    std::vector<uint8_t> samples;  // the output before the header
    std::vector<uint8_t> file;     // header followed by the sample bytes, as the caller stores it
};

// Runs Create, WriteData for every sample, Finish and Close on Sink<0>.
WriteResult WriteFile(Operator3GPP op, const std::vector<ORVO_3GP_MUX_Media_Info>& info,
                      const std::vector<Sample>& samples, size_t blockSize = 16384);

#endif
