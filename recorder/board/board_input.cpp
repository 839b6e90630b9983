#include "board_input.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "board_clock.h"
#include "board_path.h"

namespace {

void PutLe(uint8_t* p, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetLe(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}

// Without a time limit, a device that nobody feeds is looked at again after this step.
constexpr int kNoWriterStepMs = 100;

// Real milliseconds for a wait of `board_ms` board milliseconds (at least 1 when asked for any).
int RealMs(int board_ms) {
    if (board_ms <= 0) return 0;
    const int ms = board_ms / static_cast<int>(BoardTimeScale());
    return ms > 0 ? ms : 1;
}

}  // namespace

void BoardEncodeInputEvent(const BoardInputEvent& ev, uint8_t out[kBoardInputEventSize]) {
    PutLe(out + 0, static_cast<uint32_t>(ev.sec), 4);
    PutLe(out + 4, static_cast<uint32_t>(ev.usec), 4);
    PutLe(out + 8, ev.type, 2);
    PutLe(out + 10, ev.code, 2);
    PutLe(out + 12, static_cast<uint32_t>(ev.value), 4);
}

BoardInputEvent BoardDecodeInputEvent(const uint8_t in[kBoardInputEventSize]) {
    BoardInputEvent ev;
    ev.sec = static_cast<int32_t>(GetLe(in + 0, 4));
    ev.usec = static_cast<int32_t>(GetLe(in + 4, 4));
    ev.type = static_cast<uint16_t>(GetLe(in + 8, 2));
    ev.code = static_cast<uint16_t>(GetLe(in + 10, 2));
    ev.value = static_cast<int32_t>(GetLe(in + 12, 4));
    return ev;
}

int BoardOpenInput(const std::string& board_path) {
    return ::open(BoardPath(board_path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

int BoardReadInputEvent(int fd, BoardInputEvent* ev, int timeout_ms, int wake_fd) {
    uint8_t raw[kBoardInputEventSize];
    size_t have = 0;
    const bool limited = timeout_ms >= 0;
    const int64_t start = BoardMonotonicUs();
    for (;;) {
        const ssize_t n = ::read(fd, raw + have, sizeof raw - have);
        if (n > 0) {
            have += static_cast<size_t>(n);
            if (have == sizeof raw) {
                *ev = BoardDecodeInputEvent(raw);
                return 1;
            }
            continue;  // the rest of an event follows at once
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return -1;

        int left = -1;  // board milliseconds still to wait; -1: no limit
        if (limited) {
            const int64_t waited_ms = (BoardMonotonicUs() - start) / 1000;
            // A part of an event never stays unread: the writer sends whole events at once.
            if (waited_ms >= timeout_ms && have == 0) return 0;
            left = static_cast<int>(timeout_ms > waited_ms ? timeout_ms - waited_ms : 1);
        }
        if (n == 0) {
            // End of file: nobody holds the device open for writing, and nothing can be waited
            // on until someone does. Wait the time out, or one step when there is no limit.
            BoardSleepUs(static_cast<int64_t>(limited ? left : kNoWriterStepMs) * 1000);
            if (have == 0) return 0;
            continue;
        }
        // The wake-up counts only between whole events.
        const bool watch_wake = wake_fd >= 0 && have == 0;
        struct pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        const int r = ::poll(p, watch_wake ? 2 : 1, limited ? RealMs(left) : -1);
        if (r < 0 && errno != EINTR) return -1;
        if (r > 0 && watch_wake && (p[1].revents & POLLIN) != 0 && (p[0].revents & POLLIN) == 0) return 0;
    }
}

int BoardInputVersion(int fd, int* version) {
    return ::ioctl(fd, EVIOCGVERSION, version) == 0 ? 0 : -1;
}

int BoardInputName(int fd, char* name, size_t size) {
    if (size == 0) return -1;
    std::memset(name, 0, size);
    return ::ioctl(fd, EVIOCGNAME(size - 1), name) >= 0 ? 0 : -1;
}
