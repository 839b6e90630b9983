#include "dr_ringbuf.h"

#include <cstdlib>
#include <cstring>
#include <new>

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

int32_t Readable(const DrRingBuffer* rbuf) {
    const uint32_t diff =
        static_cast<uint32_t>(rbuf->writeIndex) - static_cast<uint32_t>(rbuf->readIndex);
    return static_cast<int32_t>(diff & static_cast<uint32_t>(rbuf->bigMask));
}

int32_t Regions(DrRingBuffer* rbuf, int32_t index, int32_t available, int32_t numBytes,
                void** dataPtr1, int32_t* sizePtr1, void** dataPtr2, int32_t* sizePtr2) {
    int32_t n = numBytes < available ? numBytes : available;
    if (n < 0 || rbuf->buffer == nullptr) n = 0;
    const int32_t i = index & rbuf->smallMask;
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

int32_t Advance(DrRingBuffer* rbuf, int32_t* index, int32_t numBytes) {
    IndexLock lock(rbuf->rb_mutex);
    const uint32_t next = static_cast<uint32_t>(*index) + static_cast<uint32_t>(numBytes);
    *index = static_cast<int32_t>(next & static_cast<uint32_t>(rbuf->bigMask));
    return *index;
}

}  // namespace

int32_t DR_InitRingBuffer(DrRingBuffer* rbuf, int32_t bufSize) {
    if (rbuf == nullptr || bufSize <= 0 || (bufSize & (bufSize - 1)) != 0) return -1;

    auto* data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(bufSize)));
    if (data == nullptr) return -1;
    auto* mutex = new (std::nothrow) pthread_mutex_t;
    if (mutex == nullptr) {
        std::free(data);
        return -1;
    }
    if (pthread_mutex_init(mutex, nullptr) != 0) {
        delete mutex;
        std::free(data);
        return -1;
    }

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
    std::free(rbuf->buffer);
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

int32_t DR_GetRingBufferReadAvailable(DrRingBuffer* rbuf) {
    if (rbuf == nullptr) return 0;
    IndexLock lock(rbuf->rb_mutex);
    return Readable(rbuf);
}

int32_t DR_GetRingBufferWriteAvailable(DrRingBuffer* rbuf) {
    if (rbuf == nullptr) return 0;
    return rbuf->bufferSize - DR_GetRingBufferReadAvailable(rbuf);
}

int32_t DR_GetRingBufferReadRegions(DrRingBuffer* rbuf, int32_t numBytes, void** dataPtr1,
                                    int32_t* sizePtr1, void** dataPtr2, int32_t* sizePtr2) {
    if (rbuf == nullptr) return NoRegions(dataPtr1, sizePtr1, dataPtr2, sizePtr2);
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
    DR_AdvanceRingBufferWriteIndex(rbuf, n);
    return n;
}
