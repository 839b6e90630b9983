// Capture plus encoding, side by side with ffmpeg. For each recording size and rate of the
// settings, the capture-and-encode thread records N pictures from the simulated camera (run
// fast on the board clock, so that the thread works flat out), and ffmpeg encodes the same
// synthetic pictures with the same x264 settings. Prints pictures per second and CPU seconds
// per recorded second for both, and their ratios. Never fails on time.
//
//   capture_encode_bench [--tiny]     (--tiny: a few pictures, a smoke run)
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

double CpuSeconds(int who) {
    struct rusage ru;
    getrusage(who, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Result {
    double seconds;
    double cpu;
    int pictures;
};

Result RunThread(const Setting& s, int pictures) {
    dr_common_t* drc = new dr_common_t{};
    codec_config_t cc = {};
    cc.fps = 30.0f;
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
    const double cpu0 = CpuSeconds(RUSAGE_SELF);
    const double t0 = Now();
    pthread_t t;
    pthread_create(&t, nullptr, VideoCaptureEncoderThread, drc);
    int got = 0;
    std::vector<uint8_t> scratch(1 << 20);
    while (got < pictures) {
        video_info_t info;
        if (DR_GetRingBufferReadAvailable(&drc->vinfo_buf) >= static_cast<int>(sizeof info)) {
            DR_ReadRingBuffer(&drc->vinfo_buf, &info, sizeof info);
            DR_ReadRingBuffer(&drc->vbs_buf, scratch.data(), static_cast<int>(info.DataLength));
            ++got;
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    const double t1 = Now();
    drc->REQ_VCE_CLOSE = 1;
    pthread_join(t, nullptr);
    const double cpu1 = CpuSeconds(RUSAGE_SELF);
    DR_FreeRingBuffer(&drc->vbs_buf);
    DR_FreeRingBuffer(&drc->vinfo_buf);
    delete drc;
    return {t1 - t0, cpu1 - cpu0, got};
}

Result RunFfmpeg(const Setting& s, int pictures, const std::string& dir) {
    const std::string raw = dir + "/frames.yuv";
    {
        std::vector<uint8_t> frame(s.width * s.height * 3 / 2);
        std::FILE* f = std::fopen(raw.c_str(), "wb");
        if (f == nullptr) return {0, 0, 0};
        for (int i = 0; i < pictures; ++i) {
            CamSimDrawFrame(frame.data(), s.width, s.height, static_cast<uint32_t>(i), 0);
            std::fwrite(frame.data(), 1, frame.size(), f);
        }
        std::fclose(f);
    }
    char size[32];
    char rate[16];
    char bitrate[16];
    char params[64];
    std::snprintf(size, sizeof size, "%ux%u", s.width, s.height);
    std::snprintf(rate, sizeof rate, "%d", static_cast<int>(s.fps));
    std::snprintf(bitrate, sizeof bitrate, "%dk", s.kbps);
    std::snprintf(params, sizeof params, "scenecut=0:keyint=%u", s.gop);
    const double cpu0 = CpuSeconds(RUSAGE_CHILDREN);
    const double t0 = Now();
    const pid_t pid = fork();
    if (pid == 0) {
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-v", "error", "-f", "rawvideo", "-pix_fmt", "yuv420p",
               "-s", size, "-r", rate, "-i", raw.c_str(), "-c:v", "libx264", "-preset", "ultrafast",
               "-tune", "zerolatency", "-profile:v", "baseline", "-bf", "0", "-b:v", bitrate,
               "-x264-params", params, "-threads", "1", "-f", "h264", "-y", "/dev/null",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double t1 = Now();
    const double cpu1 = CpuSeconds(RUSAGE_CHILDREN);
    std::remove(raw.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {0, 0, 0};
    return {t1 - t0, cpu1 - cpu0, pictures};
}

}  // namespace

int main(int argc, char** argv) {
    const bool tiny = argc > 1 && std::strcmp(argv[1], "--tiny") == 0;
    const int pictures = tiny ? 10 : 300;
    // The board clock runs fast, so the camera always has a picture ready.
    BoardSetTimeScale(100);
    char dir_template[] = "/tmp/kavri-bench-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) return 1;
    const std::string dir = dir_template;
    const Setting settings[] = {
        {"high 640x480 30/s 2048k", 640, 480, 30.0f, 2048, 30},
        {"mid  640x480 15/s 1024k", 640, 480, 15.0f, 1024, 15},
        {"low  352x288 10/s  512k", 352, 288, 10.0f, 512, 10},
    };
    // The thread's console goes away; the table goes to standard error.
    std::fflush(stdout);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    std::fprintf(stderr, "%-26s %10s %10s %12s %12s %8s %8s\n", "setting", "thread/s", "ffmpeg/s",
                 "thread cpu", "ffmpeg cpu", "fps", "cpu");
    std::fprintf(stderr, "%-26s %10s %10s %12s %12s %8s %8s\n", "", "pictures", "pictures",
                 "s per rec s", "s per rec s", "ratio", "ratio");
    for (const Setting& s : settings) {
        const Result a = RunThread(s, pictures);
        const Result b = RunFfmpeg(s, pictures, dir);
        if (b.pictures == 0) {
            std::fprintf(stderr, "%-26s ffmpeg did not run\n", s.name);
            rmdir(dir.c_str());
            return 77;
        }
        const double fps_a = a.pictures / a.seconds;
        const double fps_b = b.pictures / b.seconds;
        const double recorded_a = a.pictures / s.fps;
        const double recorded_b = b.pictures / s.fps;
        const double cpu_a = a.cpu / recorded_a;
        const double cpu_b = b.cpu / recorded_b;
        std::fprintf(stderr, "%-26s %10.1f %10.1f %12.4f %12.4f %8.2f %8.2f\n", s.name, fps_a, fps_b,
                     cpu_a, cpu_b, fps_a / fps_b, cpu_a / cpu_b);
    }
    std::fprintf(stderr, "(fps ratio above 1: the thread is faster; cpu ratio above 1: it costs more; "
                         "ffmpeg's figures include its start-up)\n");
    rmdir(dir.c_str());
    return 0;
}
