// Input events. The board's kernel hands out one event per read as 16 bytes, little-endian:
// int32 seconds, int32 microseconds, uint16 type, uint16 code, int32 value. That layout is
// kept explicitly here (a PC's own event record is 24 bytes), so the devices the simulator
// provides (FIFOs under <root>/dev/input) carry exactly what the board's devices carry.
#ifndef KAVRI_BOARD_INPUT_H
#define KAVRI_BOARD_INPUT_H

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t kBoardInputEventSize = 16;
constexpr uint16_t kInputTypeKey = 1;     // key press or release
constexpr uint16_t kInputTypeSwitch = 5;  // switch (power inputs)

constexpr const char* kKeyInputDevice = "/dev/input/event0";
constexpr const char* kPowerInputDevice = "/dev/input/event1";

struct BoardInputEvent {
    int32_t sec = 0;
    int32_t usec = 0;
    uint16_t type = 0;
    uint16_t code = 0;
    int32_t value = 0;
};

void BoardEncodeInputEvent(const BoardInputEvent& ev, uint8_t out[kBoardInputEventSize]);
BoardInputEvent BoardDecodeInputEvent(const uint8_t in[kBoardInputEventSize]);

// Opens an input device (a board path) for reading without blocking on the open.
// The descriptor, or -1 with errno.
int BoardOpenInput(const std::string& board_path);

// Waits up to timeout_ms (board time; negative: without limit) for one whole event, or until
// `wake_fd` (when not -1) becomes readable. 1 with *ev filled; 0 when none came in time, when
// woken without an event, or while nobody feeds the device (after the time out, or 100 ms
// without limit); -1 on a read failure (errno). An event that is there is read before a
// wake-up is looked at.
int BoardReadInputEvent(int fd, BoardInputEvent* ev, int timeout_ms, int wake_fd = -1);

// The driver's version and name (the board's event ioctls); -1 where the device has none,
// as a simulated device.
int BoardInputVersion(int fd, int* version);
int BoardInputName(int fd, char* name, size_t size);

#endif
