/*
 * Simulates framebuffer devices /dev/fb0 to /dev/fb4 for the current board root. Each device has
 * process-lifetime pixel memory and its own settings. A device exists when its fbN.conf is present
 * in the simulation folder; fb0 is the exception and exists unless fb0.absent is present. Geometry
 * comes from that conf, or defaults to 640x480 at 16 bits. FbOpen hands out a handle bound to the
 * shared device, and the info, alpha, color-key and map calls act through that handle. A
 * "refuse_<request>" file makes the matching call fail with -EINVAL. When a "dump" file exists,
 * settings are journaled to CSV and the screen is written as PPM on close and unmap. One mutex
 * guards both maps.
 */
#include "board_fb.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "board_path.h"
#include "board_wallclock.h"
#include "sim_memory.h"

namespace {

// Device numbers are single digits 0 to 4, which is what DeviceNumber accepts.
constexpr int kDevices = 5;
constexpr const char* kPathPrefix = "/dev/fb";

std::string SimDir() {
    return BoardRoot() + "/sim/fb";
}

// Returns false when no board root is set, so every refuse and dump switch is off without a root.
bool SimFile(const std::string& name) {
    return !BoardRoot().empty() && ::access((SimDir() + "/" + name).c_str(), F_OK) == 0;
}

// For example, FbGetVarInfo fails while a file named refuse_vscreeninfo exists.
bool Refused(const char* request) {
    return SimFile(std::string("refuse_") + request);
}

// One object is shared by every handle opened on the same device under the same root; memory is
// the pixel store that FbMap returns directly.
struct Device {
    int n = 0;
    FbFixedInfo fixed = {};
    FbVarInfo var = {};
    SimMemory memory;
    int alpha_enable = 0;
    int alpha = 0;
    int key_enable = 0;
    uint32_t key = 0;
    std::string dir;   // the simulation folder of its board root
};

std::mutex g_mutex;
// Devices by board root and number; they live as long as the process, so that mappings stay.
std::map<std::string, std::shared_ptr<Device>> g_devices;
// Handle to device; several handles may point at one device, and handles are not reused because
// g_next_handle only counts up.
std::map<int, std::shared_ptr<Device>> g_open;
int g_next_handle = 0;

// The device number of a path "/dev/fbN", or -1.
int DeviceNumber(const char* path) {
    if (path == nullptr) return -1;
    const size_t prefix = std::strlen(kPathPrefix);
    // Exactly one character must follow the prefix, so "/dev/fb" and "/dev/fb10" both give -1.
    if (std::strncmp(path, kPathPrefix, prefix) != 0 || std::strlen(path) != prefix + 1) return -1;
    const char digit = path[prefix];
    // "/dev/fb5" is rejected here, since only digits below kDevices pass.
    if (digit < '0' || digit >= '0' + kDevices) return -1;
    return digit - '0';
}

// The device of the current board root, made on first use; nullptr when it does not exist.
std::shared_ptr<Device> Lookup(int n) {
    const std::string conf = SimDir() + "/fb" + std::to_string(n) + ".conf";
    const bool has_conf = !BoardRoot().empty() && ::access(conf.c_str(), F_OK) == 0;
    // fb0 needs no conf file and falls back to the defaults below; every other number needs its
    // fbN.conf.
    if (n == 0 ? SimFile("fb0.absent") : !has_conf) return nullptr;
    // Keying by folder and number gives the same device number under different board roots its own
    // device.
    const std::string key = SimDir() + "#" + std::to_string(n);
    auto it = g_devices.find(key);
    if (it != g_devices.end()) return it->second;

    std::string id = "DISP0 BG";
    uint32_t xres = 640, yres = 480, bpp = 16, line = 0;
    if (has_conf) {
        std::ifstream in(conf);
        std::string text;
        while (std::getline(in, text)) {
            const size_t eq = text.find('=');
            if (eq == std::string::npos) continue;
            const std::string name = text.substr(0, eq);
            const std::string value = text.substr(eq + 1);
            // Non-numeric text yields 0 here; the number is parsed for every line but used only by
            // the numeric keys.
            const uint32_t number = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
            if (name == "id") id = value;
            else if (name == "xres") xres = number;
            else if (name == "yres") yres = number;
            else if (name == "bpp") bpp = number;
            else if (name == "line_length") line = number;
        }
    }
    // Without line_length, the row size is derived; for the defaults, 640 * 16 / 8 = 1280 bytes
    // per row and 1280 * 480 = 614400 bytes of memory.
    if (line == 0) line = xres * bpp / 8;
    auto d = std::make_shared<Device>();
    d->n = n;
    std::snprintf(d->fixed.id, sizeof d->fixed.id, "%s", id.c_str());
    d->fixed.line_length = line;
    d->fixed.memory_length = line * yres;
    // Fills the first three members of FbVarInfo in declaration order with width, height and
    // depth.
    d->var = {xres, yres, bpp};
    d->memory = SimMemory("fb", d->fixed.memory_length);
    d->dir = SimDir();
    g_devices[key] = d;
    return d;
}

std::shared_ptr<Device> Find(int fb) {
    auto it = g_open.find(fb);
    return it == g_open.end() ? nullptr : it->second;
}

// Appends one row per accepted setting when "dump" exists in the current root; the header is
// written only when the file did not exist before opening.
void Journal(const Device& d, const char* request, int enable, uint32_t value) {
    if (!SimFile("dump")) return;
    const std::string path = d.dir + "/fb" + std::to_string(d.n) + ".csv";
    const bool fresh = ::access(path.c_str(), F_OK) != 0;
    if (FILE* out = std::fopen(path.c_str(), "a")) {
        if (fresh) std::fputs("request,enable,value,time_us\n", out);
        std::fprintf(out, "%s,%d,0x%06X,%" PRId64 "\n", request, enable, value, BoardWallClockUs());
        std::fclose(out);
    }
}

// The screen as 8-bit RGB.
void DumpScreen(const Device& d) {
    // Checks the dump switch in the device's own folder rather than the current root.
    if (::access((d.dir + "/dump").c_str(), F_OK) != 0) return;
    const uint32_t bytes = d.var.bits_per_pixel / 8;
    // Only 2-, 3- or 4-byte pixels are converted, and a row of pixels must fit within line_length;
    // 8-bit depth, for example, writes nothing.
    if (bytes < 2 || bytes > 4 || d.var.xres * bytes > d.fixed.line_length) return;
    // Written aside and renamed into place, so that a reader never sees half a screen.
    const std::string path = d.dir + "/fb" + std::to_string(d.n) + ".ppm";
    const std::string tmp = path + ".new";
    FILE* out = std::fopen(tmp.c_str(), "wb");
    if (out == nullptr) return;
    std::fprintf(out, "P6\n%u %u\n255\n", d.var.xres, d.var.yres);
    std::vector<uint8_t> row(static_cast<size_t>(d.var.xres) * 3);
    for (uint32_t y = 0; y < d.var.yres; ++y) {
        const uint8_t* p = d.memory.data() + static_cast<size_t>(y) * d.fixed.line_length;
        for (uint32_t x = 0; x < d.var.xres; ++x, p += bytes) {
            uint8_t r, g, b;
            if (bytes == 2) {
                uint16_t v;
                std::memcpy(&v, p, 2);
                // RGB565 widened to 8 bits per channel; 0xF800 gives r = 0x1F << 3 = 248, with g
                // and b 0.
                r = static_cast<uint8_t>((v >> 11 & 0x1F) << 3);
                g = static_cast<uint8_t>((v >> 5 & 0x3F) << 2);
                b = static_cast<uint8_t>((v & 0x1F) << 3);
            } else {
                // Little-endian 0x00RRGGBB (32 bits) or B, G, R (24 bits).
                b = p[0];
                g = p[1];
                r = p[2];
            }
            row[x * 3] = r;
            row[x * 3 + 1] = g;
            row[x * 3 + 2] = b;
        }
        std::fwrite(row.data(), 1, row.size(), out);
    }
    // The rename happens only after a successful close, so a failed write leaves the previous
    // picture and removes the partial file.
    if (std::fclose(out) == 0) {
        std::rename(tmp.c_str(), path.c_str());
    } else {
        std::remove(tmp.c_str());
    }
}

}  // namespace

int FbOpen(const char* board_path) {
    const int n = DeviceNumber(board_path);
    // A malformed path and an absent device both report -ENOENT.
    if (n < 0) return -ENOENT;
    std::lock_guard<std::mutex> lock(g_mutex);
    std::shared_ptr<Device> d = Lookup(n);
    if (!d) return -ENOENT;
    const int fb = g_next_handle++;
    g_open[fb] = d;
    return fb;
}

int FbClose(int fb) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::shared_ptr<Device> d = Find(fb);
    if (!d) return -EBADF;
    g_open.erase(fb);
    // The dump runs after the handle is dropped; the device and its memory stay in g_devices.
    DumpScreen(*d);
    return 0;
}

int FbGetFixedInfo(int fb, FbFixedInfo* info) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::shared_ptr<Device> d = Find(fb);
    if (!d) return -EBADF;
    // The refuse switch is checked before the null pointer, and both give -EINVAL.
    if (Refused("fscreeninfo") || info == nullptr) return -EINVAL;
    *info = d->fixed;
    return 0;
}

int FbGetVarInfo(int fb, FbVarInfo* info) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::shared_ptr<Device> d = Find(fb);
    if (!d) return -EBADF;
    if (Refused("vscreeninfo") || info == nullptr) return -EINVAL;
    *info = d->var;
    return 0;
}

int FbSetGlobalAlpha(int fb, int enable, int alpha) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::shared_ptr<Device> d = Find(fb);
    if (!d) return -EBADF;
    // Alpha must be 0 to 255, while enable is stored as given without a range check.
    if (Refused("gbl_alpha") || alpha < 0 || alpha > 255) return -EINVAL;
    d->alpha_enable = enable;
    d->alpha = alpha;
    Journal(*d, "gbl_alpha", enable, static_cast<uint32_t>(alpha));
    return 0;
}

int FbSetColorKey(int fb, int enable, uint32_t key) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::shared_ptr<Device> d = Find(fb);
    if (!d) return -EBADF;
    // The key is limited to 24 bits, so 0x1000000 is rejected.
    if (Refused("clr_key") || key > 0xFFFFFF) return -EINVAL;
    d->key_enable = enable;
    d->key = key;
    Journal(*d, "clr_key", enable, key);
    return 0;
}

uint8_t* FbMap(int fb, size_t length) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::shared_ptr<Device> d = Find(fb);
    // Every call and handle on a device gets the same buffer; length must be between 1 and the
    // memory size, and no mapping is recorded.
    if (!d || Refused("mmap") || length == 0 || length > d->memory.size()) return nullptr;
    return d->memory.data();
}

int FbUnmap(void* start, size_t length) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Matches the buffer by address across the devices of every board root; a shorter length is
    // accepted, and only the first match is dumped.
    for (const auto& entry : g_devices) {
        Device& d = *entry.second;
        if (d.memory.data() == start && length <= d.memory.size()) {
            DumpScreen(d);
            return 0;
        }
    }
    return -EINVAL;
}

FbSimState FbSimGet(int n) {
    std::lock_guard<std::mutex> lock(g_mutex);
    FbSimState s = {};
    // Goes through Lookup, so a query can create the device and its memory.
    std::shared_ptr<Device> d = n >= 0 && n < kDevices ? Lookup(n) : nullptr;
    if (!d) return s;
    s.exists = true;
    // Counts the open handles that refer to this same device object.
    for (const auto& entry : g_open) s.open_handles += entry.second == d ? 1 : 0;
    s.alpha_enable = d->alpha_enable;
    s.alpha = d->alpha;
    s.key_enable = d->key_enable;
    s.key = d->key;
    s.fixed = d->fixed;
    s.var = d->var;
    s.memory.assign(d->memory.begin(), d->memory.end());
    return s;
}
