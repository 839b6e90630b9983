// Byte ring buffer: the one way data moves between Kavri's threads. One producer thread
// writes, one consumer thread reads; neither ever blocks: a write stores as much as fits, a
// read takes as much as is there, and both return how much.
//
// Positions run modulo 2N (N = capacity, a power of two), so a full ring (N readable) and an
// empty one (0 readable) differ without a spare byte; the byte at position i lies at
// buffer[i & smallMask]. Each side changes only its own index, under the ring's mutex.
//
// A ring that was never created (all fields zero, as in a freshly zeroed control record) is
// harmless: it reports nothing readable and no room, moves no bytes, and frees as a no-op.
#ifndef KAVRI_DR_RINGBUF_H
#define KAVRI_DR_RINGBUF_H

#include <cstdint>
#include <pthread.h>

struct DrRingBuffer {
    int32_t bufferSize;        // capacity N in bytes, a power of two
    int32_t writeIndex;        // write position, modulo 2N
    int32_t readIndex;         // read position, modulo 2N
    int32_t bigMask;           // 2N - 1
    int32_t smallMask;         // N - 1
    uint8_t* buffer;           // the N data bytes
    pthread_mutex_t* rb_mutex; // guards the two indexes
};

// Creates the ring with `bufSize` bytes. -1 when bufSize is not a positive power of two or
// memory cannot be had (nothing stays allocated then); 0 otherwise.
int32_t DR_InitRingBuffer(DrRingBuffer* rbuf, int32_t bufSize);

// Frees the data area and the mutex and leaves the ring as never created. Returns 0.
int32_t DR_FreeRingBuffer(DrRingBuffer* rbuf);

// Empties the ring. Only while neither side uses it (before and after a run).
int32_t DR_FlushRingBuffer(DrRingBuffer* rbuf);

// Gives the pages of the data area that hold no readable byte back to the system; the bytes
// held and both positions stay as they are, and a page given back is there again (zeroed) when
// it is next written. Only while neither side uses the ring (after a run). Returns 0.
int32_t DR_ReleaseRingBufferPages(DrRingBuffer* rbuf);

int32_t DR_GetRingBufferReadAvailable(DrRingBuffer* rbuf);
int32_t DR_GetRingBufferWriteAvailable(DrRingBuffer* rbuf);

// The one or two regions that hold min(numBytes, available) bytes, starting at the side's
// position; the second is (nullptr, 0) when the bytes do not wrap. Returns the count.
int32_t DR_GetRingBufferReadRegions(DrRingBuffer* rbuf, int32_t numBytes, void** dataPtr1,
                                    int32_t* sizePtr1, void** dataPtr2, int32_t* sizePtr2);
int32_t DR_GetRingBufferWriteRegions(DrRingBuffer* rbuf, int32_t numBytes, void** dataPtr1,
                                     int32_t* sizePtr1, void** dataPtr2, int32_t* sizePtr2);

// Moves the side's position by numBytes; returns the new position.
int32_t DR_AdvanceRingBufferReadIndex(DrRingBuffer* rbuf, int32_t numBytes);
int32_t DR_AdvanceRingBufferWriteIndex(DrRingBuffer* rbuf, int32_t numBytes);

// Copies up to numBytes out of / into the ring; returns the count moved (0..numBytes).
int32_t DR_ReadRingBuffer(DrRingBuffer* rbuf, void* data, int32_t numBytes);
int32_t DR_WriteRingBuffer(DrRingBuffer* rbuf, const void* data, int32_t numBytes);

#endif
