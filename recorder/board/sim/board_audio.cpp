/*
 * Simulates the board's 8 kHz mono 16-bit sound interface in memory, with one AudioDev per handle
 * in a map guarded by a single mutex. AudioConfigure anchors a handle's sample 0 to the board
 * monotonic and wall clocks. After that, reads return tone samples only once board time says they
 * were captured, and writes wait while too much unplayed sound is held. Written sound is appended
 * to a WAV file in the board root. A handle must be configured before it is read or written. Fault
 * switches are files under <root>/sim/audio, and those taken with TakeFault are deleted, so each
 * acts once.
 */
#include "board_audio.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>

#include "board_clock.h"
#include "board_path.h"
#include "board_wallclock.h"

namespace {

constexpr int kRate = 8000;
// Two seconds, 16000 samples: a reader further behind than this loses the oldest samples.
constexpr int64_t kKeptSamples = 2 * kRate;  // what the interface holds for a slow reader
// Cap in bytes for the short-read faults, so 500 samples.
constexpr int kShortReadBytes = 1000;

// Per-handle state, zeroed by AudioOpen and restarted by AudioConfigure.
struct AudioDev {
    bool configured = false;
    int64_t start_mono_us = 0;   // board time of sample 0
    int64_t start_wall_us = 0;   // wall clock of sample 0
    int64_t next_sample = 0;     // the next sample a read returns
    // Read by AudioGetBlockTime to stamp the block the last read returned.
    int64_t block_sample = 0;    // the first sample of the last read
    // Counts and sizes timed-out reads; AudioGetLostTime reports it, and configuring does not
    // reset it.
    mxc_ssi_timedout lost = {};
    int64_t written = 0;         // samples written for playing since the configuration
};

std::mutex g_mutex;
std::map<int, AudioDev> g_devs;
// Handles count up from 0 and are never reused, so a closed handle keeps failing with -EBADF.
int g_next_handle = 0;
wave_config g_last_config = {};
bool g_no_loss = false;  // a late reader loses nothing (AudioSimSetNoLoss)

// Fault switches live in the simulated board's own folder; on the board there are none.
std::string SimFile(const char* name) {
    // With no board root the path is empty, which Exists treats as absent, so no fault ever fires.
    const std::string root = BoardRoot();
    return root.empty() ? std::string() : root + "/sim/audio/" + name;
}

bool Exists(const std::string& path) {
    if (path.empty()) return false;
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// A fault switch that lasts for one use.
bool TakeFault(const char* name) {
    const std::string path = SimFile(name);
    if (!Exists(path)) return false;
    // Deleting the file is what makes the switch one-shot.
    std::remove(path.c_str());
    return true;
}

// For example, 0.5 s after start gives 500000 * 8000 / 1000000 = 4000 samples; division rounds
// down, so a sample counts only after its whole 125 µs.
int64_t SampleAt(int64_t mono_us, int64_t start_us) {
    return (mono_us - start_us) * kRate / 1000000;
}

int16_t Tone(int64_t n) {
    const double kPi = 3.14159265358979323846;
    const int64_t period = kRate / kAudioSimToneHz;  // 8 samples
    // Taking n modulo the period keeps the phase exact however large the sample index grows.
    const double phase = 2.0 * kPi * static_cast<double>(n % period) / static_cast<double>(period);
    return static_cast<int16_t>(std::lround(kAudioSimToneAmplitude * std::sin(phase)));
}

// Stores v little-endian, low byte first.
void Le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Appends samples to the file of what was played; `fresh` starts it again. The header's sizes
// are rewritten each time, so the file is a whole WAV file between writes.
void AppendPlayed(const uint8_t* bytes, size_t len, bool fresh) {
    const std::string root = BoardRoot();
    if (root.empty()) return;
    const std::string path = root + "/" + kAudioSimPlayedFile;
    ::mkdir((root + "/sim").c_str(), 0755);
    ::mkdir((root + "/sim/audio").c_str(), 0755);
    // A fresh start truncates; otherwise the file is opened for update, and created when it does
    // not exist yet.
    FILE* f = std::fopen(path.c_str(), fresh ? "w+b" : "r+b");
    if (f == nullptr && !fresh) f = std::fopen(path.c_str(), "w+b");
    if (f == nullptr) return;
    std::fseek(f, 0, SEEK_END);
    long end = std::ftell(f);
    // A new or truncated file gets the 44-byte header first, so sound data always starts at offset
    // 44.
    if (end < 44) {
        uint8_t h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                         1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
        Le32(h + 24, kRate);
        Le32(h + 28, kRate * 2);
        std::fseek(f, 0, SEEK_SET);
        std::fwrite(h, 1, sizeof h, f);
        end = 44;
    }
    std::fseek(f, end, SEEK_SET);
    std::fwrite(bytes, 1, len, f);
    // For example, a 44-byte file plus 1600 new bytes gives data 1600: offset 4 gets 1636 and
    // offset 40 gets 1600.
    const uint32_t data = static_cast<uint32_t>(end - 44 + static_cast<long>(len));
    uint8_t v[4];
    Le32(v, 36 + data);
    std::fseek(f, 4, SEEK_SET);
    std::fwrite(v, 1, 4, f);
    Le32(v, data);
    std::fseek(f, 40, SEEK_SET);
    std::fwrite(v, 1, 4, f);
    std::fclose(f);
}

}  // namespace

int AudioOpen(const char* board_path) {
    // Only the exact device path opens, and only while sim/audio/absent does not exist.
    if (board_path == nullptr || std::string(board_path) != kAudioDevicePath ||
        Exists(SimFile("absent"))) {
        return -ENOENT;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    const int h = g_next_handle++;
    g_devs[h] = AudioDev{};
    return h;
}

int AudioClose(int dev) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_devs.erase(dev) == 1 ? 0 : -EBADF;
}

int AudioConfigure(int dev, const wave_config& cfg) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Recorded before any check, so AudioSimLastConfig also shows a refused configuration.
        g_last_config = cfg;
    }
    if (Exists(SimFile("refuse_configure"))) return -EIO;
    // Only mono, 8000 Hz, 16-bit sound is accepted.
    if (cfg.num_channels != 1 || cfg.sample_rate != kRate || cfg.bits_per_sample != 16) return -EINVAL;
    const int64_t mono = BoardMonotonicUs();
    const int64_t wall = BoardWallClockAt(mono);
    if (mono < 0 || wall < 0) return -EIO;
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_devs.find(dev);
    if (it == g_devs.end()) return -EBADF;
    AudioDev& d = it->second;
    // Reconfiguring makes now sample 0 and zeroes the played count, so the next write starts the
    // WAV file again.
    d.configured = true;
    d.start_mono_us = mono;
    d.start_wall_us = wall;
    d.next_sample = 0;
    d.block_sample = 0;
    d.written = 0;
    return 0;
}

int AudioRead(int dev, void* buf, size_t len) {
    int64_t start = 0;
    int64_t next = 0;
    bool no_loss = false;
    {
        // State is copied out under the lock and the lock is dropped, so the waits below do not
        // block other handles.
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_devs.find(dev);
        if (it == g_devs.end()) return -EBADF;
        if (!it->second.configured) return -EINVAL;
        start = it->second.start_mono_us;
        next = it->second.next_sample;
        no_loss = g_no_loss;
    }
    if (TakeFault("eintr")) return -EINTR;
    int64_t want = static_cast<int64_t>(len / 2);
    // The "short" fault caps this read at 500 samples.
    if (TakeFault("short") && want > kShortReadBytes / 2) want = kShortReadBytes / 2;
    // TakeFault runs first, so the switch is used up even when the read is already small enough to
    // be left alone.
    const bool rest_lost = TakeFault("short_lost") && want > kShortReadBytes / 2;
    if (rest_lost) want = kShortReadBytes / 2;
    const bool timeout = TakeFault("timeout");
    if (rest_lost) {
        // The rest of the block never comes: the next read times out.
        if (FILE* f = std::fopen(SimFile("timeout").c_str(), "w")) std::fclose(f);
    }

    // Wait until the samples asked for have been captured.
    int64_t now = BoardMonotonicUs();
    if (now < 0) return -EIO;
    int64_t captured = SampleAt(now, start);
    // Overrun: the oldest are lost.
    if (!no_loss && captured - next > kKeptSamples) next = captured - kKeptSamples;
    // A timeout skips the samples asked for without waiting and records their length; 500 samples
    // gives 62500 µs.
    if (timeout) {
        std::lock_guard<std::mutex> lock(g_mutex);
        AudioDev& d = g_devs[dev];
        d.lost.count += 1;
        d.lost.losttime.tv_sec = 0;
        d.lost.losttime.tv_usec = static_cast<suseconds_t>(want * 1000000 / kRate);
        d.next_sample = next + want;
        return -ETIMEDOUT;
    }
    // Sleeps until the last sample asked for is captured, reading the clock again after each
    // sleep. For example, next + want = 4500 means waking 562501 µs after start.
    while (captured < next + want) {
        const int64_t due_us = start + (next + want) * 1000000 / kRate + 1;
        BoardSleepUs(due_us - now);
        now = BoardMonotonicUs();
        if (now < 0) return -EIO;
        captured = SampleAt(now, start);
    }
    auto* out = static_cast<uint8_t*>(buf);
    for (int64_t i = 0; i < want; ++i) {
        // Each sample is the tone at its absolute index, stored low byte first.
        const uint16_t s = static_cast<uint16_t>(Tone(next + i));
        out[2 * i] = static_cast<uint8_t>(s & 0xFF);
        out[2 * i + 1] = static_cast<uint8_t>(s >> 8);
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    AudioDev& d = g_devs[dev];
    // The block starts at next, which may have moved forward by an overrun.
    d.block_sample = next;
    d.next_sample = next + want;
    // Always an even byte count; an odd last byte of len is never filled.
    return static_cast<int>(want * 2);
}

int AudioWrite(int dev, const void* buf, size_t len) {
    int64_t start = 0;
    int64_t written = 0;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_devs.find(dev);
        if (it == g_devs.end()) return -EBADF;
        if (!it->second.configured) return -EINVAL;
        start = it->second.start_mono_us;
        written = it->second.written;
    }
    // The handle is checked before the buffer, so a bad handle with a null buffer gives -EBADF.
    if (buf == nullptr) return -EFAULT;
    if (TakeFault("write_error")) return -EIO;
    if (TakeFault("write_zero")) return 0;
    // An odd trailing byte is dropped and not counted.
    const int64_t samples = static_cast<int64_t>(len / 2);
    if (samples == 0) return 0;
    // Wait while the sound not yet played would exceed what the interface holds.
    const int64_t held = kAudioSimOutputQueueUs * kRate / 1000000;
    for (;;) {
        const int64_t now = BoardMonotonicUs();
        if (now < 0) return -EIO;
        const int64_t played = SampleAt(now, start);
        // Unplayed sound after this write; each sample over the limit is 125 µs of sleep.
        const int64_t ahead = written + samples - played;
        if (ahead <= held) break;
        BoardSleepUs((ahead - held) * 1000000 / kRate + 1);
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    // The lock was released during the wait, so the handle is looked up again; a handle closed
    // meanwhile gives -EBADF.
    auto it = g_devs.find(dev);
    if (it == g_devs.end()) return -EBADF;
    // The first write after configuration (written 0) starts the file afresh; the file I/O happens
    // under the lock.
    AppendPlayed(static_cast<const uint8_t*>(buf), static_cast<size_t>(samples * 2), it->second.written == 0);
    it->second.written += samples;
    return static_cast<int>(samples * 2);
}

void AudioSimSetNoLoss(bool on) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_no_loss = on;
}

wave_config AudioSimLastConfig() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_last_config;
}

int AudioGetBlockTime(int dev, struct timeval* tv) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_devs.find(dev);
    if (it == g_devs.end()) return -EBADF;
    // For example, block_sample 4000 is start_wall_us + 500000 µs.
    const int64_t us = it->second.start_wall_us + it->second.block_sample * 1000000 / kRate;
    tv->tv_sec = static_cast<time_t>(us / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
    return 0;
}

int AudioGetLostTime(int dev, mxc_ssi_timedout* lost) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_devs.find(dev);
    if (it == g_devs.end()) return -EBADF;
    *lost = it->second.lost;
    return 0;
}
