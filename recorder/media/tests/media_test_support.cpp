/*
 * Sets up what the media tests share. MediaTest gives each test a fresh zeroed control record with
 * every ring allocated at a fixed size and a 640 x 480 codec configuration, and frees the rings on
 * teardown. ConsoleCapture sends standard output to a temporary file between Start and Stop.
 * Collect drains the video rings as a multiplexer would. The other helpers run ffprobe or ffmpeg
 * on a raw H.264 file, or scan its bytes for start codes.
 */
#include "media_test_support.h"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "board_clock.h"
#include "dr_ringbuf.h"

namespace {

// kRings and kRingSizes pair up by index, so a new ring needs its size at the same position;
// gsens_buf, the sixth, gets 8 << 10 = 8192 bytes.
DrRingBuffer dr_common_t::*const kRings[] = {
    &dr_common_t::vbs_buf, &dr_common_t::vinfo_buf, &dr_common_t::abs_buf, &dr_common_t::ainfo_buf,
    &dr_common_t::rmc_buf, &dr_common_t::gsens_buf, &dr_common_t::dv_buf};
const int kRingSizes[] = {4 << 20, 16 << 10, 64 << 10, 4 << 10, 2 << 10, 8 << 10, 2 << 20};

}  // namespace

void MediaTest::SetUp() {
    BoardRootTest::SetUp();
    // Resetting the time scale here and in TearDown keeps a scale set by one test (several set 10)
    // from carrying into the next.
    BoardSetTimeScale(0);
    drc_.reset(new dr_common_t{});
    for (size_t i = 0; i < sizeof kRings / sizeof kRings[0]; ++i) {
        ASSERT_EQ(DR_InitRingBuffer(&(drc_.get()->*kRings[i]), kRingSizes[i]), 0);
    }
    cc_.fps = 30.0f;
    cc_.enc_fps = 30.0f;
    cc_.bps = 1024;
    cc_.gop = 15;
    cc_.mode = 2;
    cc_.width = 640;
    cc_.height = 480;
    // The record points into the fixture's own cc_, so changes a test makes to cc_ after SetUp
    // reach the threads through this pointer.
    drc_->pCodecCfg = &cc_;
    drc_->PWR_DET_State = 1;
    drc_->rec_osd = 1;
    WriteFile("/proc/driver/camera/video_mode", "4:0\n");
    WriteFile("/proc/driver/power.commands", "");
}

void MediaTest::TearDown() {
    // drc_ is still empty when SetUp stopped before creating the record.
    if (drc_) {
        for (auto ring : kRings) DR_FreeRingBuffer(&(drc_.get()->*ring));
    }
    BoardSetTimeScale(0);
    BoardRootTest::TearDown();
}

void MediaTest::ResizeVbs(int size) {
    DR_FreeRingBuffer(&drc_->vbs_buf);
    ASSERT_EQ(DR_InitRingBuffer(&drc_->vbs_buf, size), 0);
}

void ConsoleCapture::Start() {
    char templ[] = "/tmp/kavri-media-out-XXXXXX";
    const int fd = ::mkstemp(templ);
    path_ = templ;
    // Flushing first sends text already buffered to the real console rather than into the capture
    // file; Stop flushes for the same reason before restoring.
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
}

std::string ConsoleCapture::Stop() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    const std::string out = FileContents(path_);
    ::unlink(path_.c_str());
    return out;
}

void Collect(dr_common_t* drc, Collected* out) {
    while (DR_GetRingBufferReadAvailable(&drc->vinfo_buf) >= static_cast<int>(sizeof(video_info_t))) {
        video_info_t info;
        DR_ReadRingBuffer(&drc->vinfo_buf, &info, sizeof info);
        const int len = static_cast<int>(info.DataLength);
        // A record whose bytes are not all in vbs_buf yet clears consistent; only the bytes
        // actually read are appended.
        if (DR_GetRingBufferReadAvailable(&drc->vbs_buf) < len) out->consistent = false;
        std::vector<uint8_t> data(static_cast<size_t>(len));
        const int got = DR_ReadRingBuffer(&drc->vbs_buf, data.data(), len);
        out->bytes.insert(out->bytes.end(), data.begin(), data.begin() + got);
        out->records.push_back(info);
    }
}

std::vector<ProbedFrame> ProbeFrames(const std::string& path) {
    const std::string out = CommandOutput("ffprobe -v error -f h264 -select_streams v:0 -show_entries "
                                "frame=key_frame,width,height -of csv=p=0 '" + path + "' 2>/dev/null");
    std::vector<ProbedFrame> frames;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        ProbedFrame f = {};
        if (std::sscanf(line.c_str(), "%d,%d,%d", &f.key, &f.width, &f.height) == 3) frames.push_back(f);
    }
    return frames;
}

std::string DecodeErrors(const std::string& path) {
    return CommandOutput("ffmpeg -nostdin -v error -f h264 -i '" + path + "' -f null - 2>&1");
}

bool HasFrameNumberGap(const std::string& path) {
    const std::string out = CommandOutput("ffmpeg -nostdin -v debug -f h264 -i '" + path + "' -f null - 2>&1");
    return out.find("Frame num gap") != std::string::npos;
}

std::vector<uint8_t> DecodeLuma(const std::string& path, int index, int width, int height) {
    const std::string out = CommandOutput("ffmpeg -nostdin -v error -f h264 -i '" + path +
                                "' -vf 'select=eq(n\\," + std::to_string(index) +
                                ")' -frames:v 1 -pix_fmt gray -f rawvideo - 2>/dev/null");
    // Any other length, such as a failed decode, yields empty; 640 x 480 needs exactly 307200
    // bytes.
    if (out.size() != static_cast<size_t>(width) * height) return {};
    return std::vector<uint8_t>(out.begin(), out.end());
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(f);
}

std::vector<int> NalTypes(const uint8_t* p, size_t n) {
    std::vector<int> types;
    // The bound keeps p[i + 3] inside the buffer; after a match the loop skips past the start
    // code, and the low five bits give the type, so 00 00 01 67 yields 7.
    for (size_t i = 0; i + 3 < n; ++i) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            types.push_back(p[i + 3] & 0x1f);
            i += 3;
        }
    }
    return types;
}
