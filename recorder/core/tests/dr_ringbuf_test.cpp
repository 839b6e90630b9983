// Ring buffer: capacity and partial moves, wrapping, refused sizes, and one producer and one
// consumer on two threads.
#include "dr_ringbuf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::vector<uint8_t> Sequence(size_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
    return v;
}

class Ring {
public:
    explicit Ring(int32_t size) { ok_ = DR_InitRingBuffer(&rb_, size) == 0; }
    ~Ring() { DR_FreeRingBuffer(&rb_); }
    DrRingBuffer* get() { return &rb_; }
    bool ok() const { return ok_; }

private:
    DrRingBuffer rb_{};
    bool ok_ = false;
};

// One step of a table case: write or read `request` bytes, expect `moved` and the counts after.
struct Step {
    char op;          // 'w' write, 'r' read
    int32_t request;
    int32_t moved;
    int32_t readable;
};

struct RingCase {
    const char* name;
    int32_t size;
    std::vector<Step> steps;
};

class RingTable : public ::testing::TestWithParam<RingCase> {};

TEST_P(RingTable, MovesWhatFitsAndKeepsOrder) {
    const RingCase& c = GetParam();
    Ring ring(c.size);
    ASSERT_TRUE(ring.ok());
    EXPECT_EQ(ring.get()->bigMask, 2 * c.size - 1);
    EXPECT_EQ(ring.get()->smallMask, c.size - 1);
    EXPECT_EQ(DR_GetRingBufferReadAvailable(ring.get()), 0);
    EXPECT_EQ(DR_GetRingBufferWriteAvailable(ring.get()), c.size);

    uint8_t next_write = 0, next_read = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        SCOPED_TRACE(testing::Message() << "step " << i << " " << s.op << s.request);
        if (s.op == 'w') {
            const std::vector<uint8_t> data = Sequence(static_cast<size_t>(std::max(s.request, 0)), next_write);
            ASSERT_EQ(DR_WriteRingBuffer(ring.get(), data.data(), s.request), s.moved);
            next_write = static_cast<uint8_t>(next_write + s.moved);
        } else {
            std::vector<uint8_t> out(static_cast<size_t>(std::max(s.request, 0)) + 1, 0xEE);
            ASSERT_EQ(DR_ReadRingBuffer(ring.get(), out.data(), s.request), s.moved);
            EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + s.moved),
                      Sequence(static_cast<size_t>(s.moved), next_read));
            EXPECT_EQ(out[static_cast<size_t>(s.moved)], 0xEE) << "wrote past the count";
            next_read = static_cast<uint8_t>(next_read + s.moved);
        }
        EXPECT_EQ(DR_GetRingBufferReadAvailable(ring.get()), s.readable);
        EXPECT_EQ(DR_GetRingBufferWriteAvailable(ring.get()), c.size - s.readable);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RingTable,
    ::testing::Values(
        RingCase{"empty_read", 16, {{'r', 5, 0, 0}}},
        RingCase{"exact_fit_then_full", 16, {{'w', 16, 16, 16}, {'w', 1, 0, 16}, {'r', 3, 3, 13},
                                             {'w', 5, 3, 16}, {'r', 16, 16, 0}}},
        RingCase{"more_than_fits", 16, {{'w', 40, 16, 16}, {'r', 40, 16, 0}}},
        RingCase{"more_than_available", 16, {{'w', 5, 5, 5}, {'r', 9, 5, 0}, {'r', 1, 0, 0}}},
        RingCase{"wrap_split", 16, {{'w', 13, 13, 13}, {'r', 13, 13, 0}, {'w', 8, 8, 8},
                                    {'r', 8, 8, 0}}},
        // Positions run modulo 2N: go round the index range several times.
        RingCase{"index_wrap", 16, {{'w', 11, 11, 11}, {'r', 11, 11, 0}, {'w', 11, 11, 11},
                                    {'r', 11, 11, 0}, {'w', 11, 11, 11}, {'r', 11, 11, 0},
                                    {'w', 16, 16, 16}, {'r', 7, 7, 9}, {'w', 7, 7, 16},
                                    {'r', 16, 16, 0}}},
        RingCase{"one_byte_ring", 1, {{'w', 2, 1, 1}, {'w', 1, 0, 1}, {'r', 2, 1, 0},
                                      {'w', 1, 1, 1}, {'r', 1, 1, 0}, {'w', 1, 1, 1},
                                      {'r', 1, 1, 0}}},
        RingCase{"zero_and_negative_counts", 16, {{'w', 0, 0, 0}, {'w', -4, 0, 0},
                                                  {'w', 4, 4, 4}, {'r', -1, 0, 4},
                                                  {'r', 0, 0, 4}}},
        RingCase{"large", 4096, {{'w', 4000, 4000, 4000}, {'r', 3999, 3999, 1},
                                 {'w', 4096, 4095, 4096}, {'r', 5000, 4096, 0}}}),
    [](const ::testing::TestParamInfo<RingCase>& info) { return std::string(info.param.name); });

TEST(RingRegions, SplitAtTheEndOfTheDataArea) {
    Ring ring(16);
    ASSERT_TRUE(ring.ok());
    DrRingBuffer* rb = ring.get();
    DR_AdvanceRingBufferWriteIndex(rb, 13);
    DR_AdvanceRingBufferReadIndex(rb, 13);

    void *p1, *p2;
    int32_t s1, s2;
    ASSERT_EQ(DR_GetRingBufferWriteRegions(rb, 8, &p1, &s1, &p2, &s2), 8);
    EXPECT_EQ(p1, rb->buffer + 13);
    EXPECT_EQ(s1, 3);
    EXPECT_EQ(p2, rb->buffer);
    EXPECT_EQ(s2, 5);

    ASSERT_EQ(DR_GetRingBufferWriteRegions(rb, 2, &p1, &s1, &p2, &s2), 2);
    EXPECT_EQ(p1, rb->buffer + 13);
    EXPECT_EQ(s1, 2);
    EXPECT_EQ(p2, nullptr);
    EXPECT_EQ(s2, 0);

    ASSERT_EQ(DR_GetRingBufferReadRegions(rb, 8, &p1, &s1, &p2, &s2), 0);
    EXPECT_EQ(s1 + s2, 0);

    // The position after a full lap plus 13 is 29, still below 2N.
    EXPECT_EQ(DR_AdvanceRingBufferWriteIndex(rb, 16), 29);
    EXPECT_EQ(DR_AdvanceRingBufferWriteIndex(rb, 8), (29 + 8) & 31);
}

TEST(RingInit, RefusesSizesThatAreNotPowersOfTwo) {
    for (int32_t size : {0, -1, -16, 3, 3000, 4097, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(size);
        DrRingBuffer rb{};
        EXPECT_EQ(DR_InitRingBuffer(&rb, size), -1);
        EXPECT_EQ(rb.buffer, nullptr);
        EXPECT_EQ(rb.rb_mutex, nullptr);
        EXPECT_EQ(rb.bufferSize, 0);
    }
}

TEST(RingInit, NeverCreatedRingIsHarmless) {
    DrRingBuffer rb{};
    uint8_t byte = 7;
    EXPECT_EQ(DR_GetRingBufferReadAvailable(&rb), 0);
    EXPECT_EQ(DR_GetRingBufferWriteAvailable(&rb), 0);
    EXPECT_EQ(DR_WriteRingBuffer(&rb, &byte, 1), 0);
    EXPECT_EQ(DR_ReadRingBuffer(&rb, &byte, 1), 0);
    EXPECT_EQ(DR_FlushRingBuffer(&rb), 0);
    EXPECT_EQ(DR_FreeRingBuffer(&rb), 0);
    EXPECT_EQ(DR_FreeRingBuffer(nullptr), 0);

    // Freed twice: the second free finds a ring that was never created.
    ASSERT_EQ(DR_InitRingBuffer(&rb, 64), 0);
    EXPECT_EQ(DR_FreeRingBuffer(&rb), 0);
    EXPECT_EQ(DR_FreeRingBuffer(&rb), 0);
}

TEST(RingFlush, EmptiesTheRing) {
    Ring ring(32);
    ASSERT_TRUE(ring.ok());
    const std::vector<uint8_t> data = Sequence(20, 0);
    ASSERT_EQ(DR_WriteRingBuffer(ring.get(), data.data(), 20), 20);
    DR_FlushRingBuffer(ring.get());
    EXPECT_EQ(DR_GetRingBufferReadAvailable(ring.get()), 0);
    EXPECT_EQ(DR_GetRingBufferWriteAvailable(ring.get()), 32);
}

// Which pages of [p, p + n) (page aligned) are resident.
std::vector<bool> Resident(const void* p, size_t n) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> v((n + page - 1) / page);
    if (::mincore(const_cast<void*>(p), n, v.data()) != 0) return {};
    std::vector<bool> out;
    for (unsigned char c : v) out.push_back((c & 1) != 0);
    return out;
}

// Whether pages given back leave the resident set here (not under every user-mode emulator).
bool DroppedPagesLeave() {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* p = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    std::memset(p, 1, page);
    ::madvise(p, page, MADV_DONTNEED);
    const std::vector<bool> r = Resident(p, page);
    ::munmap(p, page);
    return r.size() == 1 && !r[0];
}

// Releasing a ring's pages keeps what it holds: positions, readable bytes and room, whether the
// held bytes wrap, fill the ring or are none; the pages outside the held bytes leave the
// resident set, those with a held byte stay.
struct ReleaseCase {
    const char* name;
    int32_t lap;       // bytes written and read before (moves both positions)
    int32_t held;      // bytes then written and left readable
};

class RingRelease : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(RingRelease, KeepsWhatTheRingHoldsAndDropsTheRest) {
    const ReleaseCase c = GetParam();
    const int32_t page = static_cast<int32_t>(::sysconf(_SC_PAGESIZE));
    const int32_t size = 8 * page;
    Ring ring(size);
    ASSERT_TRUE(ring.ok());
    DrRingBuffer* rb = ring.get();
    ASSERT_EQ(reinterpret_cast<uintptr_t>(rb->buffer) % static_cast<uintptr_t>(page), 0u);
    // Every page touched first, as a run leaves them.
    const std::vector<uint8_t> fill = Sequence(static_cast<size_t>(size), 9);
    ASSERT_EQ(DR_WriteRingBuffer(rb, fill.data(), size), size);
    std::vector<uint8_t> sink(static_cast<size_t>(size));
    ASSERT_EQ(DR_ReadRingBuffer(rb, sink.data(), size), size);
    ASSERT_EQ(DR_WriteRingBuffer(rb, fill.data(), c.lap), c.lap);
    ASSERT_EQ(DR_ReadRingBuffer(rb, sink.data(), c.lap), c.lap);
    const std::vector<uint8_t> held = Sequence(static_cast<size_t>(c.held), 77);
    ASSERT_EQ(DR_WriteRingBuffer(rb, held.data(), c.held), c.held);
    const int32_t read_at = rb->readIndex;
    const int32_t write_at = rb->writeIndex;

    EXPECT_EQ(DR_ReleaseRingBufferPages(rb), 0);
    EXPECT_EQ(rb->readIndex, read_at);
    EXPECT_EQ(rb->writeIndex, write_at);
    EXPECT_EQ(DR_GetRingBufferReadAvailable(rb), c.held);
    if (DroppedPagesLeave()) {
        const std::vector<bool> resident = Resident(rb->buffer, static_cast<size_t>(size));
        ASSERT_EQ(resident.size(), 8u);
        for (int32_t p = 0; p < 8; ++p) {
            bool holds = false;
            for (int32_t i = 0; i < c.held && !holds; ++i) holds = ((c.lap + i) % size) / page == p;
            EXPECT_EQ(resident[static_cast<size_t>(p)], holds) << "page " << p;
        }
    }
    std::vector<uint8_t> got(static_cast<size_t>(c.held));
    EXPECT_EQ(DR_ReadRingBuffer(rb, got.data(), c.held), c.held);
    EXPECT_EQ(got, held);
    // The ring goes on working across the pages given back.
    ASSERT_EQ(DR_WriteRingBuffer(rb, fill.data(), size), size);
    ASSERT_EQ(DR_ReadRingBuffer(rb, sink.data(), size), size);
    EXPECT_EQ(sink, fill);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RingRelease,
    ::testing::Values(ReleaseCase{"empty", 0, 0}, ReleaseCase{"emptied_mid_page", 4096 * 3 + 100, 0},
                      ReleaseCase{"within_one_page", 4096 * 2 + 10, 50},
                      ReleaseCase{"across_pages", 4096 + 4000, 4096 * 2},
                      ReleaseCase{"wrapping", 4096 * 7 + 2000, 4096 + 500},
                      ReleaseCase{"full", 4096 * 5 + 1, 4096 * 8}),
    [](const ::testing::TestParamInfo<ReleaseCase>& info) { return std::string(info.param.name); });

// One producer and one consumer move a long counter sequence through a small ring in chunks
// of random sizes; the consumer checks every byte.
TEST(RingThreads, ProducerAndConsumerKeepEveryByteInOrder) {
    // Four thousand turns of the ring. A side that waits yields its core, which a busy machine
    // gives to others for a whole time slice: the count stays modest.
    constexpr uint32_t kTotal = 1u << 18;
    Ring ring(64);
    ASSERT_TRUE(ring.ok());
    DrRingBuffer* rb = ring.get();

    std::thread producer([rb] {
        std::mt19937 rng(1);
        uint8_t chunk[100];
        uint32_t sent = 0;
        while (sent < kTotal) {
            uint32_t n = rng() % sizeof chunk + 1;
            if (n > kTotal - sent) n = kTotal - sent;
            for (uint32_t i = 0; i < n; ++i) chunk[i] = static_cast<uint8_t>((sent + i) * 7 + ((sent + i) >> 8));
            uint32_t done = 0;
            while (done < n) {
                const int32_t w = DR_WriteRingBuffer(rb, chunk + done, static_cast<int32_t>(n - done));
                if (w == 0) std::this_thread::yield();
                done += static_cast<uint32_t>(w);
            }
            sent += n;
        }
    });

    std::mt19937 rng(2);
    uint8_t chunk[100];
    uint32_t received = 0;
    uint32_t mismatches = 0;
    while (received < kTotal) {
        const int32_t want = static_cast<int32_t>(rng() % sizeof chunk + 1);
        const int32_t r = DR_ReadRingBuffer(rb, chunk, want);
        if (r == 0) {
            std::this_thread::yield();
            continue;
        }
        for (int32_t i = 0; i < r; ++i) {
            const uint32_t k = received + static_cast<uint32_t>(i);
            if (chunk[i] != static_cast<uint8_t>(k * 7 + (k >> 8))) ++mismatches;
        }
        received += static_cast<uint32_t>(r);
    }
    producer.join();
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(received, kTotal);
    EXPECT_EQ(DR_GetRingBufferReadAvailable(rb), 0);
}

}  // namespace
