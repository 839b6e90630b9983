// Capture plus encoding, side by side with ffmpeg. For each recording size and rate of the
// settings, the capture-and-encode thread records N pictures from the simulated camera, and
// ffmpeg encodes exactly the pictures the thread took, in the same order, with the same x264
// settings and the same rate control (x264 opened at the rate the thread opens the video unit
// with, the camera's rate, and the same bit rate and key-picture interval).
//
// The camera loses no frame in this benchmark (CamSimSetNoLoss): it numbers its frames in turn
// and stamps them at its nominal period, so the thread encodes the same pictures on every run
// however fast it works, and ffmpeg is fed those pictures (made by the same drawing code, through
// a pipe, so that both sides pay for making them). Runs come in pairs, the order alternating
// from pair to pair, repeated; the medians of the pairs' ratios are printed. Never fails on time.
//
//   capture_encode_bench [--tiny] [--pictures N] [--rounds R]
//   (defaults: 1800 pictures, 5 pairs per setting; --tiny: 10 pictures, 1 pair, a smoke run)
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
#include <thread>
#include <unistd.h>
#include <vector>

#include "board_camera.h"
#include "board_clock.h"
#include "dr_common.h"
#include "dr_ringbuf.h"
#include "video_capture_encoder.h"

namespace {

constexpr int kCameraRate = 30;  // the camera's frames a second; the video unit is opened at it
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
    cc.fps = static_cast<float>(kCameraRate);
    cc.enc_fps = s.fps;
    cc.bps = s.kbps;
    cc.gop = s.gop;
    cc.mode = 2;
    cc.width = s.width;
    cc.height = s.height;
    drc->pCodecCfg = &cc;
    drc->rec_osd = 1;
    drc->PWR_DET_State = 1;
    DR_InitRingBuffer(&drc->vbs_buf, 4 << 20);
    DR_InitRingBuffer(&drc->vinfo_buf, 16 << 10);
    drc->VCE_ALIVE = 1;
    const int64_t period_us = 1000000 / kCameraRate;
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

// ffmpeg encoding the camera frames `sequences`, made as the simulated camera makes them and
// fed through a pipe; its CPU time includes making them.
Result RunFfmpeg(const Setting& s, const std::vector<uint32_t>& sequences) {
    char size[32];
    char rate[16];
    char bitrate[16];
    char params[64];
    std::snprintf(size, sizeof size, "%ux%u", s.width, s.height);
    std::snprintf(rate, sizeof rate, "%d", kCameraRate);
    std::snprintf(bitrate, sizeof bitrate, "%dk", s.kbps);
    std::snprintf(params, sizeof params, "scenecut=0:keyint=%u", s.gop);
    int fds[2];
    if (pipe(fds) != 0) return {};
    const double cpu0 = CpuSeconds(RUSAGE_CHILDREN);
    const double t0 = Now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[0], 0);
        close(fds[0]);
        close(fds[1]);
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-v", "error", "-f", "rawvideo", "-pix_fmt", "yuv420p",
               "-s", size, "-r", rate, "-i", "pipe:0", "-c:v", "libx264", "-preset", "ultrafast",
               "-tune", "zerolatency", "-profile:v", "baseline", "-bf", "0", "-b:v", bitrate,
               "-x264-params", params, "-threads", "1", "-f", "h264", "-y", "/dev/null",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[0]);
    double draw_cpu = 0;
    std::thread writer([&] {
        const double c0 = CpuSeconds(RUSAGE_THREAD);
        std::vector<uint8_t> frame(s.width * s.height * 3 / 2);
        for (uint32_t seq : sequences) {
            CamSimDrawFrame(frame.data(), s.width, s.height, seq, kCamera);
            const uint8_t* p = frame.data();
            size_t left = frame.size();
            while (left > 0) {
                const ssize_t n = write(fds[1], p, left);
                if (n <= 0) break;
                p += n;
                left -= static_cast<size_t>(n);
            }
            if (left > 0) break;
        }
        close(fds[1]);
        draw_cpu = CpuSeconds(RUSAGE_THREAD) - c0;
    });
    writer.join();
    int status = 0;
    waitpid(pid, &status, 0);
    Result r;
    r.seconds = Now() - t0;
    r.cpu = CpuSeconds(RUSAGE_CHILDREN) - cpu0 + draw_cpu;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    r.sequences = sequences;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    int pictures = 1800;
    int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tiny") == 0) {
            pictures = 10;
            rounds = 1;
        } else if (std::strcmp(argv[i], "--pictures") == 0 && i + 1 < argc) {
            pictures = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--tiny] [--pictures N] [--rounds R]\n", argv[0]);
            return 2;
        }
    }
    // The thread's own short waits (a skipped capture) pass quickly; the camera loses nothing.
    BoardSetTimeScale(100);
    CamSimSetNoLoss(true);
    const Setting settings[] = {
        {"high 640x480 30/s 2048k", 640, 480, 30.0f, 2048, 30},
        {"mid  640x480 15/s 1024k", 640, 480, 15.0f, 1024, 15},
        {"low  352x288 10/s  512k", 352, 288, 10.0f, 512, 10},
    };
    // The thread's console goes away; the table goes to standard error.
    std::fflush(stdout);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    std::fprintf(stderr, "%d pictures per run, %d pairs per setting (order alternating), medians; x264 "
                         "opened at %d/s on both sides\n", pictures, rounds, kCameraRate);
    std::fprintf(stderr, "%-26s %10s %10s %12s %12s %8s %8s %13s\n", "setting", "thread/s", "ffmpeg/s",
                 "thread cpu", "ffmpeg cpu", "fps", "cpu", "fps ratio");
    std::fprintf(stderr, "%-26s %10s %10s %12s %12s %8s %8s %13s\n", "", "pictures", "pictures",
                 "s per rec s", "s per rec s", "ratio", "ratio", "min..max");
    for (const Setting& s : settings) {
        std::vector<double> fps_a, fps_b, cpu_a, cpu_b, fps_ratio, cpu_ratio;
        std::vector<uint32_t> reference;  // the pictures the thread took, from its first run
        bool same_pictures = true;
        for (int round = 0; round < rounds; ++round) {
            Result a;
            Result b;
            // The first pair starts with the thread (its pictures are ffmpeg's input); the order
            // then alternates so that neither side always runs on a warm machine.
            const bool thread_first = round % 2 == 0;
            if (thread_first) {
                a = RunThread(s, pictures);
                if (reference.empty()) reference = a.sequences;
                b = RunFfmpeg(s, reference);
            } else {
                b = RunFfmpeg(s, reference);
                a = RunThread(s, pictures);
            }
            if (b.sequences.empty()) {
                std::fprintf(stderr, "%-26s ffmpeg did not run\n", s.name);
                return 77;
            }
            if (static_cast<int>(a.sequences.size()) < pictures) {
                std::fprintf(stderr, "%-26s the thread ended early\n", s.name);
                return 1;
            }
            same_pictures = same_pictures && a.sequences == reference;
            const double recorded = static_cast<double>(pictures) / s.fps;
            fps_a.push_back(pictures / a.seconds);
            fps_b.push_back(pictures / b.seconds);
            cpu_a.push_back(a.cpu / recorded);
            cpu_b.push_back(b.cpu / recorded);
            fps_ratio.push_back(fps_a.back() / fps_b.back());
            cpu_ratio.push_back(cpu_a.back() / cpu_b.back());
        }
        std::fprintf(stderr, "%-26s %10.1f %10.1f %12.4f %12.4f %8.2f %8.2f %6.2f..%-6.2f%s\n", s.name,
                     Median(fps_a), Median(fps_b), Median(cpu_a), Median(cpu_b), Median(fps_ratio),
                     Median(cpu_ratio), *std::min_element(fps_ratio.begin(), fps_ratio.end()),
                     *std::max_element(fps_ratio.begin(), fps_ratio.end()),
                     same_pictures ? "" : "  (the thread's pictures differed between runs)");
    }
    std::fprintf(stderr, "(fps ratio above 1: the thread is faster; cpu ratio above 1: it costs more; "
                         "both sides include making the pictures, ffmpeg's its start-up)\n");
    return 0;
}
