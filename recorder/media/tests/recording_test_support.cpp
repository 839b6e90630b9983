/*
 * Supplies the recording tests with inputs and outside checks. MakeH264 and EncodeG726 produce
 * coded pictures and sound, PutPicture hands a picture to the multiplexer's rings, and
 * FfmpegDecodeG726 with ToneSnr judge sound through ffmpeg. Each outside program runs through
 * RunTool, which captures its standard output in a temporary file. RecordingTest's SetUp builds
 * the control record and its rings in a fixed order, and TearDown releases them in turn.
 */
#include "recording_test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "board_audio.h"
#include "board_clock.h"
#include "dr_ringbuf.h"
#include "g726_codec.h"
#include "test_files.h"
#include "video_capture_encoder.h"

// Passed to posix_spawnp so each child sees the test process's current environment.
extern char** environ;

std::string RunTool(const std::vector<std::string>& argv, int* status) {
    // mkstemp fills in the XXXXXX in place, so templ then names the file for later reading and
    // unlinking.
    char templ[] = "/tmp/kavri-rec-tool-XXXXXX";
    const int fd = ::mkstemp(templ);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only the child's standard output is redirected; its standard error still reaches the test's
    // own.
    posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int st = -1;
    if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
        ::waitpid(pid, &st, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fd);
    const std::string out = FileContents(templ);
    ::unlink(templ);
    // A child that was killed by a signal rather than exiting reports -1.
    if (status != nullptr) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

namespace {

// Offsets of the 4-byte start codes that open an access unit delimiter (NAL type 9).
std::vector<size_t> AudStarts(const std::vector<uint8_t>& s) {
    std::vector<size_t> out;
    // The bound i + 4 < size keeps s[i + 4] inside the vector; the low five bits of the header
    // byte are the H.264 NAL unit type.
    for (size_t i = 0; i + 4 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1F) == 9) {
            out.push_back(i);
        }
    }
    return out;
}

bool HasIdr(const std::vector<uint8_t>& au) {
    // The three-byte pattern also matches inside four-byte start codes, so IDR slices (type 5) are
    // found either way.
    for (size_t i = 0; i + 3 < au.size(); ++i) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1F) == 5) return true;
    }
    return false;
}

}  // namespace

std::vector<AccessUnit> MakeH264(int count, int width, int height, int gop) {
    // The temporary file only reserves a unique name; the stream goes to that name plus ".h264",
    // and both are unlinked.
    char templ[] = "/tmp/kavri-rec-h264-XXXXXX";
    const int fd = ::mkstemp(templ);
    ::close(fd);
    const std::string out = std::string(templ) + ".h264";
    char size[32];
    std::snprintf(size, sizeof size, "testsrc=size=%dx%d:rate=15", width, height);
    RunTool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", size, "-frames:v", std::to_string(count),
             "-c:v", "libx264", "-profile:v", "baseline", "-bf", "0", "-g", std::to_string(gop),
             "-keyint_min", std::to_string(gop), "-sc_threshold", "0", "-b:v", "200k", "-x264-params", "aud=1:repeat-headers=1",
             "-pix_fmt", "yuv420p", "-f", "h264", out});
    const std::vector<uint8_t> s = FileBytes(out);
    ::unlink(out.c_str());
    ::unlink(templ);
    std::vector<AccessUnit> aus;
    const std::vector<size_t> starts = AudStarts(s);
    // aud=1 opens every access unit with a delimiter, so cutting at those offsets gives one
    // picture per element. With starts {0, 1200, 1500} and 1800 bytes the units are [0,1200),
    // [1200,1500) and [1500,1800). Any bytes before the first delimiter are dropped.
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
        AccessUnit au;
        au.bytes.assign(s.begin() + static_cast<long>(starts[k]), s.begin() + static_cast<long>(end));
        au.key = HasIdr(au.bytes);
        aus.push_back(std::move(au));
    }
    return aus;
}

std::vector<int16_t> TonePcm(int samples) {
    std::vector<int16_t> pcm(static_cast<size_t>(samples));
    const double kPi = 3.14159265358979323846;
    for (int n = 0; n < samples; ++n) {
        pcm[static_cast<size_t>(n)] = static_cast<int16_t>(
            std::lround(kAudioSimToneAmplitude * std::sin(2.0 * kPi * kAudioSimToneHz * (n % 8) / 8000.0)));
    }
    return pcm;
}

std::vector<uint8_t> EncodeG726(const std::vector<int16_t>& pcm) {
    std::vector<uint8_t> mem(static_cast<size_t>(g726_enc_instance_size()));
    void* h = g726_enc_create(4, mem.data());
    // At 4 bits two samples share a byte: 161 samples need 81 bytes, which this size gives.
    std::vector<uint8_t> out(pcm.size() / 2 + 1);
    const int n = g726_encode(h, pcm.data(), static_cast<int>(pcm.size()), out.data());
    // A negative return from the encoder leaves an empty result.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    g726_enc_close(h);
    return out;
}

std::vector<int16_t> FfmpegDecodeG726(const std::vector<uint8_t>& codes) {
    char templ[] = "/tmp/kavri-rec-g726-XXXXXX";
    const int fd = ::mkstemp(templ);
    if (!codes.empty()) (void)!::write(fd, codes.data(), codes.size());
    ::close(fd);
    const std::string out = std::string(templ) + ".raw";
    RunTool({"ffmpeg", "-v", "error", "-y", "-f", "g726", "-code_size", "4", "-sample_rate", "8000", "-i", templ,
             "-f", "s16le", "-acodec", "pcm_s16le", out});
    const std::vector<uint8_t> raw = FileBytes(out);
    ::unlink(out.c_str());
    ::unlink(templ);
    std::vector<int16_t> pcm(raw.size() / 2);
    for (size_t i = 0; i < pcm.size(); ++i) {
        // s16le output is rebuilt little-endian; an odd trailing byte is ignored.
        pcm[i] = static_cast<int16_t>(raw[2 * i] | (raw[2 * i + 1] << 8));
    }
    return pcm;
}

double ToneSnr(const std::vector<int16_t>& got, size_t skip) {
    // -100 dB marks output too short to judge.
    if (got.size() <= skip + 8) return -100.0;
    const std::vector<int16_t> ref = TonePcm(8);
    double best = -100.0;
    // Trying all 8 alignments of the reference lets the decoder's delay not count as noise.
    for (int phase = 0; phase < 8; ++phase) {
        double sig = 0, noise = 0;
        for (size_t i = skip; i < got.size(); ++i) {
            const double r = ref[(i + static_cast<size_t>(phase)) % 8];
            sig += r * r;
            noise += (got[i] - r) * (got[i] - r);
        }
        // The 1e-9 keeps an exact match from dividing by zero.
        const double snr = 10.0 * std::log10(sig / (noise + 1e-9));
        if (snr > best) best = snr;
    }
    return best;
}

void RecordingTest::SetUp() {
    CardTest::SetUp();
    BoardSetTimeScale(10);
    drc_ = std::make_unique<dr_common_t>();
    pthread_mutex_init(&drc_->event_mutex, nullptr);
    // cc_ is a member, so values set after this, here or in a test body, are what the code under
    // test reads.
    drc_->pCodecCfg = &cc_;
    DR_InitRingBuffer(&drc_->ra_buf, 512 * 1024);
    DR_InitRingBuffer(&drc_->vbs_buf, 4 * 1024 * 1024);
    DR_InitRingBuffer(&drc_->abs_buf, 64 * 1024);
    DR_InitRingBuffer(&drc_->vinfo_buf, 16 * 1024);
    DR_InitRingBuffer(&drc_->ainfo_buf, 4 * 1024);
    DR_InitRingBuffer(&drc_->rmc_buf, 2 * 1024);
    DR_InitRingBuffer(&drc_->gsens_buf, 8 * 1024);
    drc_->PWR_DET_State = 1;
    drc_->protect_ev = 1;
    cc_.enc_fps = 15;
    cc_.fps = 30;
    cc_.bps = 200;
    cc_.width = 320;
    cc_.height = 240;
    cc_.gop = 15;
    cc_.rectime = 2;
    cc_.recmode = 0;
    cc_.vfmt = 1;
}

void RecordingTest::TearDown() {
    for (DrRingBuffer* r : {&drc_->ra_buf, &drc_->vbs_buf, &drc_->abs_buf, &drc_->vinfo_buf, &drc_->ainfo_buf,
                            &drc_->rmc_buf, &drc_->gsens_buf}) {
        DR_FreeRingBuffer(r);
    }
    pthread_mutex_destroy(&drc_->event_mutex);
    BoardSetTimeScale(0);
    CardTest::TearDown();
}

void PutPicture(dr_common_t* drc, const AccessUnit& au, int index, int64_t capture_us) {
    // The bytes go in before their record, and DataLength equals their size, so a reader of a
    // record can take exactly that many bytes from vbs_buf.
    DR_WriteRingBuffer(&drc->vbs_buf, au.bytes.data(), static_cast<int>(au.bytes.size()));
    video_info_t vi = {};
    vi.KeyFrame = au.key ? 1 : 0;
    vi.DataLength = static_cast<uint32_t>(au.bytes.size());
    vi.FrameTime = static_cast<uint32_t>(index * 2);
    // Splits microseconds: 1500000 gives tv_sec 1 and tv_usec 500000. FrameTime for index 3 is 6.
    vi.CaptureTime.tv_sec = static_cast<uint32_t>(capture_us / 1000000);
    vi.CaptureTime.tv_usec = static_cast<uint32_t>(capture_us % 1000000);
    DR_WriteRingBuffer(&drc->vinfo_buf, &vi, sizeof vi);
}
