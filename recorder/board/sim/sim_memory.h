// Memory of a simulated device. On the board, what the drivers hand out (capture and output
// buffers, the framebuffer, the video unit's memory) is the drivers' own and not Kavri's heap.
// Here each such area is a mapping of its own, named after its device ("/memfd:sim-board
// <device>" in /proc/PID/maps and smaps): it leaves the process whole when freed, does not
// scatter over the heaps of the threads that happen to ask for it, and can be told apart from
// Kavri's own memory. Zeroed when made; empty when the memory cannot be had. Readable zero bytes
// follow the area (kTailBytes): the stand-in decoder hands its bitstream memory to FFmpeg's
// parser, which may read that far past what it is given.
#ifndef KAVRI_SIM_MEMORY_H
#define KAVRI_SIM_MEMORY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

class SimMemory {
public:
    static constexpr size_t kTailBytes = 64;  // FFmpeg's input padding


    SimMemory() = default;
    SimMemory(const char* device, size_t size) {
        if (size == 0) return;
        const size_t mapped = size + kTailBytes;
        const std::string name = std::string("sim-board ") + device;
        void* p = MAP_FAILED;
        const int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC);
        if (fd >= 0) {
            if (::ftruncate(fd, static_cast<off_t>(mapped)) == 0) {
                p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            }
            ::close(fd);
        } else {
            p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        }
        if (p == MAP_FAILED) return;
        data_ = static_cast<uint8_t*>(p);
        size_ = size;
    }
    ~SimMemory() { Unmap(); }
    SimMemory(SimMemory&& other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    SimMemory& operator=(SimMemory&& other) noexcept {
        if (this != &other) {
            Unmap();
            data_ = other.data_;
            size_ = other.size_;
            other.data_ = nullptr;
            other.size_ = 0;
        }
        return *this;
    }
    SimMemory(const SimMemory&) = delete;
    SimMemory& operator=(const SimMemory&) = delete;

    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    uint8_t* begin() const { return data_; }
    uint8_t* end() const { return data_ + size_; }

private:
    void Unmap() {
        if (data_ != nullptr) ::munmap(data_, size_ + kTailBytes);
        data_ = nullptr;
        size_ = 0;
    }

    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

#endif
