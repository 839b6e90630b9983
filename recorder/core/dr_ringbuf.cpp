/*
 * Implements the byte ring on an anonymous page-aligned mapping and a heap-allocated mutex, with
 * positions modulo 2N masked to N only when a byte is addressed. Each region query counts what its
 * side may move under the lock, then Regions splits that count at the end of the area into one or
 * two spans. Read and Write copy through those spans and advance their own index only afterwards.
 */
#include "dr_ringbuf.h"

#include <cstring>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace {

class IndexLock {
public:
    explicit IndexLock(pthread_mutex_t* m) : m_(m) {
        if (m_ != nullptr) pthread_mutex_lock(m_);
    }
    ~IndexLock() {
        if (m_ != nullptr) pthread_mutex_unlock(m_);
    }
    IndexLock(const IndexLock&) = delete;
    IndexLock& operator=(const IndexLock&) = delete;

private:
    pthread_mutex_t* m_;
};

// Called under the lock: the unsigned index difference masked by 2N - 1 absorbs the wrap. With N =
// 8, write 2 and read 13 give 0xFFFFFFF5 & 15 = 5, the positions 13, 14, 15, 0 and 1.
int32_t Readable(const DrRingBuffer* rbuf) {
    const uint32_t diff =
        static_cast<uint32_t>(rbuf->writeIndex) - static_cast<uint32_t>(rbuf->readIndex);
    return static_cast<int32_t>(diff & static_cast<uint32_t>(rbuf->bigMask));
}

// Clamps the request to what is available and splits it at the area's end; a negative request or
// no buffer gives 0 and two (nullptr, 0) spans.
int32_t Regions(DrRingBuffer* rbuf, int32_t index, int32_t available, int32_t numBytes,
                void** dataPtr1, int32_t* sizePtr1, void** dataPtr2, int32_t* sizePtr2) {
    int32_t n = numBytes < available ? numBytes : available;
    if (n < 0 || rbuf->buffer == nullptr) n = 0;
    const int32_t i = index & rbuf->smallMask;
    // With N = 8, index 14 and n = 5: i = 6, so 2 bytes go at 6..7 and 3 from the start.
    if (n > 0 && i + n > rbuf->bufferSize) {
        const int32_t first = rbuf->bufferSize - i;
        *dataPtr1 = rbuf->buffer + i;
        *sizePtr1 = first;
        *dataPtr2 = rbuf->buffer;
        *sizePtr2 = n - first;
    } else {
        *dataPtr1 = n > 0 ? rbuf->buffer + i : nullptr;
        *sizePtr1 = n;
        *dataPtr2 = nullptr;
        *sizePtr2 = 0;
    }
    return n;
}

int32_t NoRegions(void** dataPtr1, int32_t* sizePtr1, void** dataPtr2, int32_t* sizePtr2) {
    *dataPtr1 = nullptr;
    *sizePtr1 = 0;
    *dataPtr2 = nullptr;
    *sizePtr2 = 0;
    return 0;
}

// The data area is a mapping of its own, so that its pages can go back to the system while the
// ring stays (ReleaseFree) and its address is page aligned.
uint8_t* MapData(int32_t bufSize) {
    void* p = ::mmap(nullptr, static_cast<size_t>(bufSize), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

void UnmapData(uint8_t* data, int32_t bufSize) {
    if (data != nullptr) ::munmap(data, static_cast<size_t>(bufSize));
}

// Gives back the whole pages of [from, to) in the data area.
void DropPages(const DrRingBuffer* rbuf, int32_t from, int32_t to) {
    const int32_t page = static_cast<int32_t>(::sysconf(_SC_PAGESIZE));
    if (page <= 0) return;
    // Rounding inward keeps partly used pages: with 4096-byte pages, 100 to 9000 drops only
    // 4096..8192.
    const int32_t first = (from + page - 1) / page * page;
    const int32_t last = to / page * page;
    if (last > first) {
        ::madvise(rbuf->buffer + first, static_cast<size_t>(last - first), MADV_DONTNEED);
    }
}

int32_t Advance(DrRingBuffer* rbuf, int32_t* index, int32_t numBytes) {
    IndexLock lock(rbuf->rb_mutex);
    // Adds unsigned so the sum wraps without signed overflow, then masks into 0..2N-1; with N = 8,
    // 14 + 5 = 19 becomes 3.
    const uint32_t next = static_cast<uint32_t>(*index) + static_cast<uint32_t>(numBytes);
    *index = static_cast<int32_t>(next & static_cast<uint32_t>(rbuf->bigMask));
    return *index;
}

}  // namespace

int32_t DR_InitRingBuffer(DrRingBuffer* rbuf, int32_t bufSize) {
    // A power of two has one bit set, so bufSize & (bufSize - 1) is 0: 16 passes, while 12 fails
    // because 12 & 11 = 8.
    if (rbuf == nullptr || bufSize <= 0 || (bufSize & (bufSize - 1)) != 0) return -1;

    uint8_t* data = MapData(bufSize);
    if (data == nullptr) return -1;
    auto* mutex = new (std::nothrow) pthread_mutex_t;
    if (mutex == nullptr) {
        UnmapData(data, bufSize);
        return -1;
    }
    if (pthread_mutex_init(mutex, nullptr) != 0) {
        delete mutex;
        UnmapData(data, bufSize);
        return -1;
    }

    // The ring's fields are written only after every allocation succeeded, so a failed call leaves
    // rbuf as it was.
    rbuf->bufferSize = bufSize;
    rbuf->buffer = data;
    rbuf->writeIndex = 0;
    rbuf->readIndex = 0;
    // 2N - 1 computed unsigned: for N = 2^30 it is exactly INT32_MAX.
    rbuf->bigMask = static_cast<int32_t>(2u * static_cast<uint32_t>(bufSize) - 1u);
    rbuf->smallMask = bufSize - 1;
    rbuf->rb_mutex = mutex;
    return 0;
}

int32_t DR_FreeRingBuffer(DrRingBuffer* rbuf) {
    if (rbuf == nullptr) return 0;
    // UnmapData skips a null buffer, and the final zeroing leaves the ring as never created, so a
    // second free does nothing.
    UnmapData(rbuf->buffer, rbuf->bufferSize);
    if (rbuf->rb_mutex != nullptr) {
        pthread_mutex_destroy(rbuf->rb_mutex);
        delete rbuf->rb_mutex;
    }
    *rbuf = DrRingBuffer{};
    return 0;
}

int32_t DR_FlushRingBuffer(DrRingBuffer* rbuf) {
    if (rbuf == nullptr) return 0;
    IndexLock lock(rbuf->rb_mutex);
    rbuf->writeIndex = 0;
    rbuf->readIndex = 0;
    return 0;
}

int32_t DR_ReleaseRingBufferPages(DrRingBuffer* rbuf) {
    if (rbuf == nullptr || rbuf->buffer == nullptr) return 0;
    IndexLock lock(rbuf->rb_mutex);
    const int32_t held = Readable(rbuf);
    // A full ring has its masked positions equal, which the last branch below would treat as all
    // free.
    if (held == rbuf->bufferSize) return 0;
    // The free part runs from the write position to the read position, around the end.
    const int32_t w = rbuf->writeIndex & rbuf->smallMask;
    const int32_t r = rbuf->readIndex & rbuf->smallMask;
    // Empty leaves w equal to r and all free; otherwise free bytes run from w to r, inside the
    // area or wrapping its end.
    if (held == 0) {
        DropPages(rbuf, 0, rbuf->bufferSize);
    } else if (w < r) {
        DropPages(rbuf, w, r);
    } else {
        DropPages(rbuf, w, rbuf->bufferSize);
        DropPages(rbuf, 0, r);
    }
    return 0;
}

int32_t DR_GetRingBufferReadAvailable(DrRingBuffer* rbuf) {
    if (rbuf == nullptr) return 0;
    IndexLock lock(rbuf->rb_mutex);
    return Readable(rbuf);
}

int32_t DR_GetRingBufferWriteAvailable(DrRingBuffer* rbuf) {
    if (rbuf == nullptr) return 0;
    // Room is capacity minus readable bytes; a never-created ring gives 0 - 0 = 0.
    return rbuf->bufferSize - DR_GetRingBufferReadAvailable(rbuf);
}

int32_t DR_GetRingBufferReadRegions(DrRingBuffer* rbuf, int32_t numBytes, void** dataPtr1,
                                    int32_t* sizePtr1, void** dataPtr2, int32_t* sizePtr2) {
    if (rbuf == nullptr) return NoRegions(dataPtr1, sizePtr1, dataPtr2, sizePtr2);
    // The count is taken under the lock; the split then starts from the read position.
    const int32_t available = DR_GetRingBufferReadAvailable(rbuf);
    return Regions(rbuf, rbuf->readIndex, available, numBytes, dataPtr1, sizePtr1, dataPtr2,
                   sizePtr2);
}

int32_t DR_GetRingBufferWriteRegions(DrRingBuffer* rbuf, int32_t numBytes, void** dataPtr1,
                                     int32_t* sizePtr1, void** dataPtr2, int32_t* sizePtr2) {
    if (rbuf == nullptr) return NoRegions(dataPtr1, sizePtr1, dataPtr2, sizePtr2);
    const int32_t available = DR_GetRingBufferWriteAvailable(rbuf);
    return Regions(rbuf, rbuf->writeIndex, available, numBytes, dataPtr1, sizePtr1, dataPtr2,
                   sizePtr2);
}

int32_t DR_AdvanceRingBufferReadIndex(DrRingBuffer* rbuf, int32_t numBytes) {
    if (rbuf == nullptr) return 0;
    return Advance(rbuf, &rbuf->readIndex, numBytes);
}

int32_t DR_AdvanceRingBufferWriteIndex(DrRingBuffer* rbuf, int32_t numBytes) {
    if (rbuf == nullptr) return 0;
    return Advance(rbuf, &rbuf->writeIndex, numBytes);
}

int32_t DR_ReadRingBuffer(DrRingBuffer* rbuf, void* data, int32_t numBytes) {
    if (rbuf == nullptr || data == nullptr) return 0;
    void* p1;
    void* p2;
    int32_t s1, s2;
    const int32_t n = DR_GetRingBufferReadRegions(rbuf, numBytes, &p1, &s1, &p2, &s2);
    if (n <= 0) return 0;
    std::memcpy(data, p1, static_cast<size_t>(s1));
    if (s2 > 0) std::memcpy(static_cast<uint8_t*>(data) + s1, p2, static_cast<size_t>(s2));
    // Advances only after copying, so the writer's free count excludes these bytes until they are
    // taken out.
    DR_AdvanceRingBufferReadIndex(rbuf, n);
    return n;
}

int32_t DR_WriteRingBuffer(DrRingBuffer* rbuf, const void* data, int32_t numBytes) {
    if (rbuf == nullptr || data == nullptr) return 0;
    void* p1;
    void* p2;
    int32_t s1, s2;
    const int32_t n = DR_GetRingBufferWriteRegions(rbuf, numBytes, &p1, &s1, &p2, &s2);
    if (n <= 0) return 0;
    std::memcpy(p1, data, static_cast<size_t>(s1));
    if (s2 > 0) std::memcpy(p2, static_cast<const uint8_t*>(data) + s1, static_cast<size_t>(s2));
    // As in reading, the index moves only after the copy, so the reader never counts bytes not yet
    // written.
    DR_AdvanceRingBufferWriteIndex(rbuf, n);
    return n;
}
