// Capture plus encoding, side by side with ffmpeg. For each quality set of the recorder (its
// default sizes, rates, bit rates and key-picture intervals: high 2048 kbit/s and mid
// 1024 kbit/s at 15 pictures a second, low 512 kbit/s at 10, a key picture a second, 640 x 480),
// the capture-and-encode thread records N pictures from the simulated camera opened at the
// set's rate, as the run control opens it, and ffmpeg encodes exactly the pictures the thread
// took, in the same order, with the same x264 settings and rate control, read from a file of
// raw pictures (not a pipe; the file is in the page cache when timed). Both run as whole
// processes held to the same single core, the thread through this program's --encode; the
// burnt-in text is off, as ffmpeg draws none.
//
// The comparison is on the work alone: each side runs on N and on N/10 pictures, and the long
// run less the short run of the same round, per picture, is its work; what the short run has
// beyond its share is its start-up, printed beside (ffmpeg's is mostly loading its libraries).
// Rounds of four runs rotate their order; medians are printed.
//
// The camera loses no frame in this benchmark (CamSimSetNoLoss): it numbers its frames in turn
// and stamps them at its nominal period, so the thread encodes the same pictures on every run
// however fast it works. The simulated camera draws each picture where the board's camera
// would deliver it; that drawing cost is measured on its own and printed beside, with the
// ratio less it. Never fails on time.
//
//   capture_encode_bench [--tiny] [--pictures N] [--rounds R] [--keep]
//   (defaults: 900 and 90 pictures, 7 rounds per set; --tiny: 10 and 3 pictures, 1 round, a
//    smoke run; --keep leaves the inputs and prints each side's command lines, to time by hand)
//   capture_encode_bench --encode SET PICTURES RESULT   (one run of the thread; the camera
//                                                        frames it encoded into RESULT)
#include "bench_util.h"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sched.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "board_camera.h"
#include "board_clock.h"
#include "dr_common.h"
#include "dr_ringbuf.h"
#include "video_capture_encoder.h"

namespace {

constexpr int kCamera = 1;       // the camera the simulated driver selects without a board

struct Setting {
    const char* name;
    uint32_t width;
    uint32_t height;
    float fps;
    int kbps;
    uint32_t gop;
};

double Now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Result {
    double seconds = 0;
    double cpu = 0;
    std::vector<uint32_t> sequences;  // the camera frames encoded, in order
};

// The capture-and-encode thread until it has handed over `pictures` pictures.
Result RunThread(const Setting& s, int pictures) {
    dr_common_t* drc = new dr_common_t{};
    codec_config_t cc = {};
    cc.fps = s.fps;  // the run control opens the camera and the video unit at the set's rate
    cc.enc_fps = s.fps;
    cc.bps = s.kbps;
    cc.gop = s.gop;
    cc.mode = 2;
    cc.width = s.width;
    cc.height = s.height;
    drc->pCodecCfg = &cc;
    drc->rec_osd = 0;
    drc->PWR_DET_State = 1;
    DR_InitRingBuffer(&drc->vbs_buf, 4 << 20);
    DR_InitRingBuffer(&drc->vinfo_buf, 16 << 10);
    drc->VCE_ALIVE = 1;
    const int64_t period_us = static_cast<int64_t>(1000000 / s.fps);
    Result r;
    const double cpu0 = CpuSeconds(RUSAGE_SELF);
    const double t0 = Now();
    pthread_t t;
    pthread_create(&t, nullptr, VideoCaptureEncoderThread, drc);
    std::vector<uint8_t> scratch(1 << 20);
    int64_t first_stamp = -1;
    while (static_cast<int>(r.sequences.size()) < pictures && drc->VCE_ALIVE != 0) {
        video_info_t info;
        if (DR_GetRingBufferReadAvailable(&drc->vinfo_buf) >= static_cast<int>(sizeof info)) {
            DR_ReadRingBuffer(&drc->vinfo_buf, &info, sizeof info);
            DR_ReadRingBuffer(&drc->vbs_buf, scratch.data(), static_cast<int>(info.DataLength));
            const int64_t stamp = static_cast<int64_t>(info.CaptureTime.tv_sec) * 1000000 + info.CaptureTime.tv_usec;
            if (first_stamp < 0) first_stamp = stamp;
            r.sequences.push_back(static_cast<uint32_t>((stamp - first_stamp + period_us / 2) / period_us));
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    r.seconds = Now() - t0;
    drc->REQ_VCE_CLOSE = 1;
    pthread_join(t, nullptr);
    r.cpu = CpuSeconds(RUSAGE_SELF) - cpu0;
    DR_FreeRingBuffer(&drc->vbs_buf);
    DR_FreeRingBuffer(&drc->vinfo_buf);
    delete drc;
    return r;
}

const Setting kSettings[] = {
    {"high 640x480 15/s 2048k", 640, 480, 15.0f, 2048, 15},
    {"mid  640x480 15/s 1024k", 640, 480, 15.0f, 1024, 15},
    {"low  640x480 10/s  512k", 640, 480, 10.0f, 512, 10},
};

// --encode: the thread as a process of its own; the frames it encoded, one a line, into
// `result`.
int EncodeProcess(int set, int pictures, const char* result) {
    BoardSetTimeScale(100);
    CamSimSetNoLoss(true);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    const Result r = RunThread(kSettings[set], pictures);
    if (static_cast<int>(r.sequences.size()) < pictures) return 1;
    FILE* f = std::fopen(result, "w");
    if (f == nullptr) return 1;
    for (uint32_t q : r.sequences) std::fprintf(f, "%u\n", q);
    std::fclose(f);
    return 0;
}

std::vector<uint32_t> ReadSequences(const std::string& path) {
    std::vector<uint32_t> v;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        unsigned q;
        while (std::fscanf(f, "%u", &q) == 1) v.push_back(q);
        std::fclose(f);
    }
    return v;
}

// The pictures `sequences` as the simulated camera draws them, into a raw file; the CPU
// seconds the drawing took.
double WritePictures(const Setting& s, const std::vector<uint32_t>& sequences, const std::string& path) {
    std::vector<uint8_t> frame(s.width * s.height * 3 / 2);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return -1;
    double draw = 0;
    for (uint32_t seq : sequences) {
        struct timespec c0, c1;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
        CamSimDrawFrame(frame.data(), s.width, s.height, seq, kCamera);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
        draw += static_cast<double>(c1.tv_sec - c0.tv_sec) + static_cast<double>(c1.tv_nsec - c0.tv_nsec) / 1e9;
        if (std::fwrite(frame.data(), 1, frame.size(), f) != frame.size()) draw = -1;
    }
    std::fclose(f);
    return draw;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--encode") == 0) {
        const int set = std::atoi(argv[2]);
        if (set < 0 || set > 2) return 2;
        return EncodeProcess(set, std::max(1, std::atoi(argv[3])), argv[4]);
    }
    int pictures = 900;
    int rounds = 7;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--keep") == 0) {
            keep = true;
        } else if (std::strcmp(argv[i], "--tiny") == 0) {
            pictures = 10;
            rounds = 1;
        } else if (std::strcmp(argv[i], "--pictures") == 0 && i + 1 < argc) {
            pictures = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--tiny] [--pictures N] [--rounds R] [--keep]\n", argv[0]);
            return 2;
        }
    }
    if (RunProcess({"ffmpeg", "-version"}).status != 0) {
        std::printf("capture_encode_bench: ffmpeg not found; skipped\n");
        return 77;
    }
    char templ[] = "/tmp/kavri-encode-bench-XXXXXX";
    if (::mkdtemp(templ) == nullptr) return 1;
    const std::string dir = templ;
    const std::string self = SelfPath();
    const std::string cpu = std::to_string(FirstCpu());
    const int few = std::max(3, pictures / 10);
    pictures = std::max(pictures, few + 1);
    std::printf("capture and encoding: %d and %d pictures per run, the recorder's quality sets, whole processes "
                "held to processor %s, %d rounds per set\n", pictures, few, cpu.c_str(), rounds);
    int rc = 0;
    for (int set = 0; set < 3 && rc == 0; ++set) {
        const Setting& s = kSettings[set];
        const int counts[2] = {few, pictures};
        std::string result[2], raw[2];
        std::vector<uint32_t> reference[2];
        double draw = 0;  // CPU seconds per picture of the camera's drawing
        for (int len = 0; len < 2 && rc == 0; ++len) {
            const std::string tag = std::to_string(set) + "-" + std::to_string(counts[len]);
            result[len] = dir + "/frames" + tag + ".txt";
            raw[len] = dir + "/pictures" + tag + ".yuv";
            // The thread's pictures, from a first run (not timed), drawn into the file ffmpeg reads.
            if (RunProcess({self, "--encode", std::to_string(set), std::to_string(counts[len]), result[len]}).status !=
                0) {
                std::printf("%s: the thread ended early\n", s.name);
                rc = 1;
                break;
            }
            reference[len] = ReadSequences(result[len]);
            const double d = WritePictures(s, reference[len], raw[len]);
            if (len == 1) draw = d / std::max<size_t>(reference[len].size(), 1);
        }
        if (rc != 0) break;
        char size[32], rate[16], bitrate[16], params[64];
        std::snprintf(size, sizeof size, "%ux%u", s.width, s.height);
        std::snprintf(rate, sizeof rate, "%d", static_cast<int>(s.fps));
        std::snprintf(bitrate, sizeof bitrate, "%dk", s.kbps);
        std::snprintf(params, sizeof params, "scenecut=0:keyint=%u", s.gop);
        bool same = true;
        auto command = [&](bool ours, bool longer) -> std::vector<std::string> {
            const int len = longer ? 1 : 0;
            if (ours) {
                return {"taskset", "-c", cpu, self, "--encode", std::to_string(set), std::to_string(counts[len]),
                        result[len]};
            }
            return {"taskset", "-c", cpu, "ffmpeg", "-nostdin", "-v", "error", "-f", "rawvideo", "-pix_fmt",
                    "yuv420p", "-s", size, "-r", rate, "-i", raw[len], "-c:v", "libx264", "-preset",
                    "ultrafast", "-tune", "zerolatency", "-profile:v", "baseline", "-bf", "0", "-b:v",
                    bitrate, "-x264-params", params, "-threads", "1", "-f", "h264", "-y", "/dev/null"};
        };
        auto run = [&](bool ours, bool longer) {
            const ProcCost c = RunProcess(command(ours, longer));
            if (ours) same = same && ReadSequences(result[longer ? 1 : 0]) == reference[longer ? 1 : 0];
            return c;
        };
        const WorkRounds w = RunWorkRounds(rounds, few, pictures, run);
        if (!w.failed.empty()) {
            std::printf("%s: a run of %s failed\n", s.name, w.failed.c_str());
            rc = w.failed == "peer" ? 77 : 1;
            break;
        }
        const WorkSummary sum = PrintWork(stdout, s.name, "ffmpeg", "picture", w);
        std::vector<double> lessDraw;
        for (size_t i = 0; i < sum.oursCpuPerUnit.size(); ++i) {
            lessDraw.push_back((sum.oursCpuPerUnit[i] - draw) / std::max(sum.peerCpuPerUnit[i], 1e-12));
        }
        std::printf("    the camera's drawing: %.2f ms CPU a picture; cpu ratio on the work less it %.2f; "
                    "%.4f CPU-s of work per recorded second%s\n", draw * 1e3, Median(lessDraw), sum.oursCpu * s.fps,
                    same ? "" : "  (the thread's pictures differed between runs)");
        if (keep) {
            PrintCommands(stdout, command);
            continue;
        }
        for (int len = 0; len < 2; ++len) {
            ::remove(raw[len].c_str());
            ::remove(result[len].c_str());
        }
    }
    if (keep) {
        std::printf("kept %s\n", dir.c_str());
    } else {
        ::rmdir(dir.c_str());
    }
    return rc;
}
