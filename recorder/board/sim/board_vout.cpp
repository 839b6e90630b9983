/*
 * Simulates the board's video output device in memory. Each open gets an Output holding its own
 * format, crop, rotation, buffers and queue, and the calls run from setting the format through
 * requesting, mapping and queueing buffers to dequeueing them. Buffers are SimMemory mappings.
 * Queueing copies the picture into a journal pool shared by all outputs and, while marker files
 * exist under <root>/sim/vout, into a Y4M dump or a screen snapshot. Dequeue waits on the board
 * clock for the front buffer's time stamp. Every entry point takes g_mutex, and g_last_state keeps
 * the newest output's state for tests even after it closes.
 */
#include "board_vout.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "board_clock.h"
#include "board_path.h"
#include "board_wallclock.h"
#include "sim_memory.h"

namespace {

// The default format and the crop bounds are this screen size.
constexpr int kScreenWidth = 640;
constexpr int kScreenHeight = 480;
// Larger requests are cut to this, and VoutRequestBuffers returns the count actually made.
constexpr int kMaxBuffers = 8;
// Buffer lengths are rounded up to whole pages: a 640x480 YU12 picture of 460800 bytes gets a
// 462848-byte buffer (113 pages).
constexpr uint32_t kPageSize = 4096;
constexpr size_t kJournalFrames = 64;
// Caps one dequeue wait at a second, so a stamp far in the future holds the caller no longer than
// that.
constexpr int64_t kLongestHoldUs = 1000000;

std::string SimDir() {
    return BoardRoot() + "/sim/vout";
}

// False whenever there is no board root, so no marker takes effect without a simulated board.
bool SimFile(const std::string& name) {
    return !BoardRoot().empty() && ::access((SimDir() + "/" + name).c_str(), F_OK) == 0;
}

// A marker named refuse_<request> makes that call fail with -EINVAL; for example, refuse_qbuf does
// this to VoutQueue.
bool Refused(const char* request) {
    return SimFile(std::string("refuse_") + request);
}

// A buffer is kQueued from VoutQueue until VoutDequeue or VoutStreamOff gives it back.
enum class BufState { kUser, kQueued };

struct Buffer {
    SimMemory data;
    BufState state = BufState::kUser;
    struct timeval timestamp = {0, 0};
};

struct Output {
    VoutSimState sim = {};
    std::vector<Buffer> buffers;
    std::deque<int> queued;          // buffer numbers in queue order
    uint32_t frames_queued = 0;      // since buffers were requested
};

// Guards every global below and every Output reached through g_outputs.
std::mutex g_mutex;
std::map<int, std::unique_ptr<Output>> g_outputs;
// Handles only grow, so a closed handle is never given out again.
int g_next_handle = 0;
// Remember copies state only for this handle, so calls on older outputs leave g_last_state alone.
int g_last_handle = -1;
VoutSimState g_last_state = {};
// The journal: the pictures' records (their `picture` left empty) and, in a pool of
// kJournalFrames slots made when buffers are requested, their bytes (picture n in slot
// n % kJournalFrames).
struct JournalEntry {
    VoutSimFrame frame;
    size_t bytes;
};
std::deque<JournalEntry> g_journal;
SimMemory g_journal_pool;
// Zero when the last request made no buffers; the pool is then empty and VoutQueue journals
// nothing.
size_t g_journal_slot = 0;  // bytes a slot holds

// With 462848-byte slots, picture 70 goes to slot 6, which starts at byte 2777088 of the pool.
uint8_t* JournalSlot(uint32_t number) {
    return g_journal_pool.data() + (number % kJournalFrames) * g_journal_slot;
}

Output* Find(int vout) {
    auto it = g_outputs.find(vout);
    return it == g_outputs.end() ? nullptr : it->second.get();
}

// {2, 500} gives 2000500.
int64_t StampUs(const struct timeval& tv) {
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + static_cast<int64_t>(tv.tv_usec);
}

void Remember(int vout, const Output& o) {
    if (vout == g_last_handle) g_last_state = o.sim;
}

// The dump of the pictures: a Y4M stream and one CSV line per picture.
void Dump(const VoutSimFrame& f, int64_t queued_us) {
    const std::string dir = SimDir();
    const std::string y4m = dir + "/frames.y4m";
    const std::string csv = dir + "/frames.csv";
    // Picture 0 is the first after buffers were requested, so each request truncates both files
    // and rewrites their headers. The header takes its size from that first picture.
    const bool fresh = f.number == 0;
    if (FILE* out = std::fopen(y4m.c_str(), fresh ? "wb" : "ab")) {
        if (fresh) std::fprintf(out, "YUV4MPEG2 W%u H%u F30:1 Ip A1:1 C420jpeg\n", f.width, f.height);
        std::fputs("FRAME\n", out);
        std::fwrite(f.picture.data(), 1, f.picture.size(), out);
        std::fclose(out);
    }
    if (FILE* out = std::fopen(csv.c_str(), fresh ? "w" : "a")) {
        if (fresh) std::fputs("frame,buffer,tv_sec,tv_usec,stamp_us,queued_us\n", out);
        std::fprintf(out, "%u,%d,%lld,%lld,%" PRId64 ",%" PRId64 "\n", f.number, f.buffer,
                     static_cast<long long>(f.timestamp.tv_sec), static_cast<long long>(f.timestamp.tv_usec),
                     StampUs(f.timestamp), queued_us);
        std::fclose(out);
    }
}

// The picture on the screen now, for tools that show the unit's display: a one-picture Y4M
// file with the window it is shown in ("XWINDOW=left,top,width,height"), replaced at most five
// times a second of board time while <root>/sim/vout/screen exists.
void PublishScreen(const VoutSimFrame& f, const VoutRect& window) {
    // These statics are shared by every output and by VoutSimShowOverlay, so the limit applies to
    // all of them together.
    static bool published = false;
    static int64_t last_us = 0;
    const int64_t now = BoardWallClockUs();
    // 200000 us gives the five-a-second limit. The now >= last_us test publishes at once when the
    // clock has moved backwards, instead of waiting.
    if (published && now >= last_us && now - last_us < 200000) return;
    published = true;
    last_us = now;
    const std::string path = SimDir() + "/screen.y4m";
    const std::string tmp = path + ".new";
    FILE* out = std::fopen(tmp.c_str(), "wb");
    if (out == nullptr) return;
    std::fprintf(out, "YUV4MPEG2 W%u H%u F30:1 Ip A1:1 C420jpeg XWINDOW=%d,%d,%d,%d\nFRAME\n", f.width,
                 f.height, window.left, window.top, window.width, window.height);
    std::fwrite(f.picture.data(), 1, f.picture.size(), out);
    // Renamed only when the file closed without error, so readers keep the previous picture until
    // a whole new one is there.
    if (std::fclose(out) == 0) std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

int VoutOpen(const char* board_path) {
    // Unlike the RTC, an empty board root does not stop opening, because SimFile is false then.
    if (board_path == nullptr || std::strcmp(board_path, kVideoOutputDevicePath) != 0 || SimFile("absent")) {
        return -ENOENT;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    const int vout = g_next_handle++;
    auto o = std::make_unique<Output>();
    o->sim.open = true;
    // Stays -1 until VoutSetOutput, which accepts only 0.
    o->sim.output = -1;
    // YU12 is planar 4:2:0, so the image size is width*height*3/2: 460800 bytes for 640x480, with
    // stride equal to width.
    o->sim.format = {kScreenWidth, kScreenHeight, kVoutFourccYU12, kScreenWidth,
                     kScreenWidth * kScreenHeight * 3 / 2};
    g_last_handle = vout;
    g_last_state = o->sim;
    g_outputs[vout] = std::move(o);
    return vout;
}

int VoutClose(int vout) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Output* o = Find(vout);
    if (o == nullptr) return -EBADF;
    o->sim.open = false;
    o->sim.streaming = false;
    Remember(vout, *o);
    // Erasing frees the Output and unmaps its buffers, so pointers from VoutMap no longer point at
    // them. The shared journal is kept.
    g_outputs.erase(vout);
    return 0;
}

int VoutSetOutput(int vout, int output) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Output* o = Find(vout);
    if (o == nullptr) return -EBADF;
    if (Refused("s_output") || output != 0) return -EINVAL;
    o->sim.output = output;
    Remember(vout, *o);
    return 0;
}

int VoutCropCapability(int vout, VoutRect* bounds) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (Find(vout) == nullptr) return -EBADF;
    if (Refused("cropcap") || bounds == nullptr) return -EINVAL;
    *bounds = {0, 0, kScreenWidth, kScreenHeight};
    return 0;
}

int VoutSetCrop(int vout, const VoutRect& window) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Output* o = Find(vout);
    if (o == nullptr) return -EBADF;
    // The window must fit in the 640x480 screen: left 600 with width 40 passes, and width 41
    // fails.
    if (Refused("s_crop") || window.left < 0 || window.top < 0 || window.width <= 0 ||
        window.height <= 0 || window.left + window.width > kScreenWidth ||
        window.top + window.height > kScreenHeight) {
        return -EINVAL;
    }
    o->sim.crop = window;
    Remember(vout, *o);
    return 0;
}

int VoutSetControl(int vout, VoutControl control, int value) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Output* o = Find(vout);
    if (o == nullptr) return -EBADF;
    if (Refused("s_ctrl")) return -EINVAL;
    switch (control) {
        case VoutControl::kRotation: o->sim.rotation = value; break;
    }
    Remember(vout, *o);
    return 0;
}

int VoutSetFrameBuffer(int vout, uint32_t capability, uint32_t flags) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Output* o = Find(vout);
    if (o == nullptr) return -EBADF;
    (void)capability;
    if (Refused("s_fbuf")) return -EINVAL;
    o->sim.fbuf_flags = flags;
    Remember(vout, *o);
    return 0;
}

int VoutSetFormat(int vout, const VoutFormat& format) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Output* o = Find(vout);
    if (o == nullptr) return -EBADF;
    // Buffer lengths were derived from the format, so it stays fixed while buffers exist.
    // Requesting zero buffers frees it again.
    if (o->sim.streaming || !o->buffers.empty()) return -EBUSY;
    // Width must be even and 16..720, and height even and 16..576.
    if (Refused("s_fmt") || format.fourcc != kVoutFourccYU12 || format.width < 16 || format.height < 16 ||
        format.width > 720 || format.height > 576 || format.width % 2 != 0 || format.height % 2 != 0) {
        return -EINVAL;
    }
    o->sim.format = {format.width, format.height, format.fourcc, format.width,
                     format.width * format.height * 3 / 2};
    Remember(vout, *o);
    return 0;
}

int VoutGetFormat(int vout, VoutFormat* format) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Output* o = Find(vout);
    if (o == nullptr) return -EBADF;
    if (Refused("g_fmt") || format == nullptr) return -EINVAL;
    *format = o->sim.format;
    return 0;
}

int VoutRequestBuffers(int vout, int count) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Output* o = Find(vout);
    if (o == nullptr) return -EBADF;
    if (Refused("reqbufs") || count < 0) return -EINVAL;
    if (o->sim.streaming) return -EBUSY;
    // A new request drops the old buffers and any queue, and a count of 0 releases them all.
    o->buffers.clear();
    o->queued.clear();
    const uint32_t length = (o->sim.format.image_size + kPageSize - 1) / kPageSize * kPageSize;
    o->buffers.resize(static_cast<size_t>(std::min(count, kMaxBuffers)));
    for (Buffer& b : o->buffers) b.data = SimMemory("vout", length);
    o->frames_queued = 0;
    // The journal and its pool are global, so a request on any output discards the pictures every
    // output has journalled.
    g_journal.clear();
    g_journal_slot = o->buffers.empty() ? 0 : length;
    // The old pool is unmapped first, so the old and new pools are never mapped together.
    g_journal_pool = SimMemory();
    g_journal_pool = SimMemory("vout journal", g_journal_slot * kJournalFrames);
    o->sim.buffers = static_cast<int>(o->buffers.size());
    Remember(vout, *o);
    return o->sim.buffers;
}

int VoutQueryBuffer(int vout, int index, VoutBufferInfo* info) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Output* o = Find(vout);
    if (o == nullptr) return -EBADF;
    if (Refused("querybuf") || info == nullptr || index < 0 || static_cast<size_t>(index) >= o->buffers.size()) {
        return -EINVAL;
    }
    const uint32_t length = static_cast<uint32_t>(o->buffers[static_cast<size_t>(index)].data.size());
    // VoutMap expects this offset back; buffer 2 of 462848-byte buffers has offset 925696.
    info->offset = static_cast<uint32_t>(index) * length;
    info->length = length;
    return 0;
}

void* VoutMap(int vout, uint32_t offset, uint32_t length) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Output* o = Find(vout);
    if (o == nullptr || o->buffers.empty() || Refused("mmap")) return nullptr;
    const uint32_t size = static_cast<uint32_t>(o->buffers[0].data.size());
    // Turns the VoutQueryBuffer offset back into an index. The length must be the whole buffer,
    // and the offset must fall on a buffer boundary.
    const uint32_t index = offset / size;
    if (offset % size != 0 || index >= o->buffers.size() || length != size) return nullptr;
    return o->buffers[index].data.data();
}

int VoutUnmap(int vout, void* start, uint32_t length) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Output* o = Find(vout);
    if (o == nullptr) return -EBADF;
    // Nothing is unmapped, because each mapping belongs to its Buffer. The call only checks that
    // start and length match one buffer.
    for (Buffer& b : o->buffers) {
        if (b.data.data() == start && b.data.size() == length) return 0;
    }
    return -EINVAL;
}

int VoutQueue(int vout, int index, const struct timeval& timestamp) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Output* o = Find(vout);
    if (o == nullptr) return -EBADF;
    if (Refused("qbuf") || index < 0 || static_cast<size_t>(index) >= o->buffers.size()) return -EINVAL;
    Buffer& b = o->buffers[static_cast<size_t>(index)];
    // Queueing a buffer that is already queued is refused.
    if (b.state == BufState::kQueued) return -EINVAL;
    b.state = BufState::kQueued;
    b.timestamp = timestamp;
    o->queued.push_back(index);

    VoutSimFrame f;
    // Numbers restart at 0 after each VoutRequestBuffers, and number 0 restarts the dump files.
    f.number = o->frames_queued++;
    f.buffer = index;
    f.timestamp = timestamp;
    f.width = o->sim.format.width;
    f.height = o->sim.format.height;
    const size_t bytes = std::min<size_t>(o->sim.format.image_size, b.data.size());
    const bool dump = SimFile("dump");
    const bool screen = SimFile("screen");
    // The picture is copied out only while a marker asks for it, and freed right after.
    if (dump || screen) {
        f.picture.assign(b.data.begin(), b.data.begin() + bytes);
        if (dump) Dump(f, BoardWallClockUs());
        if (screen) PublishScreen(f, o->sim.crop);
        f.picture.clear();
        f.picture.shrink_to_fit();
    }
    // Skipped when the pool is empty because no buffers were made or the mapping failed. Otherwise
    // the picture overwrites its slot, and the 65th picture takes the oldest one's slot as the pop
    // below drops that record.
    if (bytes <= g_journal_slot && !g_journal_pool.empty()) {
        std::memcpy(JournalSlot(f.number), b.data.data(), bytes);
        g_journal.push_back(JournalEntry{std::move(f), bytes});
        while (g_journal.size() > kJournalFrames) g_journal.pop_front();
    }
    return 0;
}

int VoutDequeue(int vout, int* index) {
    // The lock is not held during the sleep, so other calls go on meanwhile.
    int64_t due_us = 0;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        Output* o = Find(vout);
        if (o == nullptr) return -EBADF;
        if (Refused("dqbuf") || index == nullptr || !o->sim.streaming || o->queued.empty()) return -EINVAL;
        // Only the front buffer's stamp is waited for, since buffers come back in queue order.
        due_us = StampUs(o->buffers[static_cast<size_t>(o->queued.front())].timestamp);
    }
    // The picture is shown at its time stamp; the buffer comes back after that.
    const int64_t wait = due_us - BoardWallClockUs();
    if (wait > 0) BoardSleepUs(std::min(wait, kLongestHoldUs));
    std::lock_guard<std::mutex> lock(g_mutex);
    // Looked up again after the wait, because the output may have been closed or stopped
    // meanwhile.
    Output* o = Find(vout);
    if (o == nullptr) return -EBADF;
    if (!o->sim.streaming || o->queued.empty()) return -EINVAL;
    // The front may now be a different buffer if the queue changed during the wait.
    const int taken = o->queued.front();
    o->queued.pop_front();
    o->buffers[static_cast<size_t>(taken)].state = BufState::kUser;
    *index = taken;
    return 0;
}

int VoutStreamOn(int vout) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Output* o = Find(vout);
    if (o == nullptr) return -EBADF;
    if (Refused("streamon") || o->buffers.empty()) return -EINVAL;
    o->sim.streaming = true;
    Remember(vout, *o);
    return 0;
}

int VoutStreamOff(int vout) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Output* o = Find(vout);
    if (o == nullptr) return -EBADF;
    if (Refused("streamoff")) return -EINVAL;
    o->sim.streaming = false;
    // Every buffer goes back to the user without being dequeued.
    for (Buffer& b : o->buffers) b.state = BufState::kUser;
    o->queued.clear();
    Remember(vout, *o);
    return 0;
}

// Returns the journalled pictures oldest first, rebuilding each one's bytes from its pool slot.
std::vector<VoutSimFrame> VoutSimFrames() {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<VoutSimFrame> frames;
    frames.reserve(g_journal.size());
    for (const JournalEntry& e : g_journal) {
        frames.push_back(e.frame);
        const uint8_t* p = JournalSlot(e.frame.number);
        frames.back().picture.assign(p, p + e.bytes);
    }
    return frames;
}

void VoutSimShowOverlay(const uint8_t* picture, uint32_t width, uint32_t height, const VoutRect& window) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!SimFile("screen") || picture == nullptr) return;
    VoutSimFrame f = {};
    f.width = width;
    f.height = height;
    // Reads width*height*3/2 bytes from picture, the size of a YU12 picture of that size.
    f.picture.assign(picture, picture + static_cast<size_t>(width) * height * 3 / 2);
    PublishScreen(f, window);
}

// The newest output's state, kept after it closes.
VoutSimState VoutSimLastState() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_last_state;
}
