// Framebuffer: the requests Kavri's display threads make on the graphics plane above the
// video ("/dev/fb0" and its neighbours "/dev/fb1".."/dev/fb4"), as a small interface of our own:
// the screen information, the plane's global alpha and colour key, and the mapping of its
// memory. Every call returns 0 on success and a negated error number on failure.
//
// This implementation is the simulated framebuffer of a simulated board, in memory; the board's
// own driver is not part of the PC build. The simulated framebuffer:
// - has devices "/dev/fbN" (N 0..4): fb0 exists unless <root>/sim/fb/fb0.absent exists, the
//   others only when <root>/sim/fb/fbN.conf exists; fbN.conf (lines "key=value") may set
//   "id" (default "DISP0 BG"), "xres" (640), "yres" (480), "bpp" (16) and "line_length"
//   (xres * bpp / 8);
// - keeps each device's memory (line_length * yres bytes, zeroed at first use) for as long as
//   the board root is the same; a mapping stays valid after the device is closed, until it is
//   unmapped;
// - keeps the global alpha and colour key set on it (FbSimGet);
// - when <root>/sim/fb/dump exists: appends each alpha and colour-key request to
//   <root>/sim/fb/fbN.csv ("request,enable,value,time_us") and writes the screen as it is to
//   <root>/sim/fb/fbN.ppm (8-bit RGB, replaced in one step) whenever the device is closed or
//   its memory unmapped.
// Faults a test can set with files in <root>/sim/fb/: "refuse_<request>" (that request is
// refused with -EINVAL on every device; a refused "mmap" maps nothing), <request> one of
// fscreeninfo, vscreeninfo, gbl_alpha, clr_key, mmap.
#ifndef KAVRI_BOARD_FB_H
#define KAVRI_BOARD_FB_H

#include <cstddef>
#include <cstdint>
#include <string>

constexpr const char* kFrameBufferDevicePath = "/dev/fb0";

struct FbFixedInfo {
    char id[16];            // the driver's name of the plane, NUL-terminated
    uint32_t line_length;   // bytes per row
    uint32_t memory_length; // bytes of the plane's memory
};

struct FbVarInfo {
    uint32_t xres;
    uint32_t yres;
    uint32_t bits_per_pixel;
};

// -ENOENT when the path names no framebuffer device; otherwise a handle (0 or more).
int FbOpen(const char* board_path);
int FbClose(int fb);

int FbGetFixedInfo(int fb, FbFixedInfo* info);
int FbGetVarInfo(int fb, FbVarInfo* info);
// Global alpha of the plane (0 transparent .. 255 opaque).
int FbSetGlobalAlpha(int fb, int enable, int alpha);
// Colour key: where the plane holds this colour (0xRRGGBB) the video below shows through.
int FbSetColorKey(int fb, int enable, uint32_t key);

// Maps `length` bytes of the plane's memory for reading and writing; nullptr on failure.
uint8_t* FbMap(int fb, size_t length);
int FbUnmap(void* start, size_t length);

// ---- The simulated framebuffer, for tests and tools ----------------------------------------

struct FbSimState {
    bool exists;
    int open_handles;     // handles open on the device now
    int alpha_enable;
    int alpha;
    int key_enable;
    uint32_t key;
    FbFixedInfo fixed;
    FbVarInfo var;
    std::string memory;   // a copy of the plane's memory
};

// The state of "/dev/fbN" of the current board root.
FbSimState FbSimGet(int n);

#endif
