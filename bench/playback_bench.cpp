// Playback decoding, side by side with ffmpeg. Recordings are made on a temporary simulated
// card by the recording multiplexer (pictures of ffmpeg's test source coded by libx264 at the
// recorder's middle setting, the simulated interface's tone as G.726 sound). Then two whole
// processes decode a whole recording as fast as they can, each held to the same single core
// (taskset): this program with --decode (the playback pipeline's reading, video decoding and
// sound decoding threads, the reader, the video unit's decoder and the G.726 decoder, the
// decoded pictures and sound taken from their rings as they come, the taker waiting while none
// is there) and `ffmpeg -threads 1 -i REC -threads 1 -f null -` (pictures and sound decoded).
// The comparison is on the work alone: each side decodes a recording of S seconds and one of
// S/10; the long run less the short run of the same round, per second of recording, is its
// work, and what the short run has beyond its share is its start-up, printed beside. Rounds of
// four runs rotate their order; medians are printed, and the pictures a second. Last, one
// playback run at the recorded pace through the codec manager (display manager and sound
// output on the simulated devices) and the share of one core the process used meanwhile.
// Never fails on time.
//
//   playback_bench [--tiny] [--seconds S] [--rounds R] [--keep]
//   (defaults: recordings of 600 and 60 s, 5 rounds, a 20 s paced run: some 2 s of decoding
//    work a side, far above the jitter of the start-ups (tenths of a second); --tiny: 2 and 1 s,
//    1 round, a 1 s paced run; --keep leaves the board root and prints each side's command
//    lines, to time by hand)
//   playback_bench --decode ROOT NAME RESULT   (one decoding run on the board root ROOT; the
//                                               pictures and sound bytes into the file RESULT)
#include "bench_util.h"
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>
#include <thread>
#include <utility>
#include <unistd.h>
#include <vector>

#include "asf_demux_thread.h"
#include "asf_mux_thread.h"
#include "audio_capture.h"
#include "audio_decoder.h"
#include "board_audio.h"
#include "board_clock.h"
#include "board_path.h"
#include "codec_manager.h"
#include "dr_common.h"
#include "dr_ringbuf.h"
#include "g726_codec.h"
#include "sd_func.h"
#include "video_capture_encoder.h"
#include "video_decoder.h"

namespace {

constexpr int kRate = 15;        // pictures a second, as the recorder's middle setting
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kKbps = 1024;
constexpr int64_t kBaseUs = 1700000000LL * 1000000;

double Now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void MakeDirs(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
    }
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    return ::remove(path);
}

dr_common_t* NewRecord(codec_config_t* cc) {
    dr_common_t* drc = new dr_common_t{};
    drc->pCodecCfg = cc;
    pthread_mutex_init(&drc->event_mutex, nullptr);
    pthread_mutex_init(&drc->codec_mutex, nullptr);
    DR_InitRingBuffer(&drc->rv_buf, 4 << 20);
    DR_InitRingBuffer(&drc->vbs_buf, 4 << 20);
    DR_InitRingBuffer(&drc->ra_buf, 512 << 10);
    DR_InitRingBuffer(&drc->abs_buf, 64 << 10);
    DR_InitRingBuffer(&drc->pts_buf, 4 << 10);
    DR_InitRingBuffer(&drc->vinfo_buf, 16 << 10);
    DR_InitRingBuffer(&drc->ainfo_buf, 4 << 10);
    DR_InitRingBuffer(&drc->rmc_buf, 2 << 10);
    DR_InitRingBuffer(&drc->gsens_buf, 8 << 10);
    drc->PWR_DET_State = 1;
    drc->protect_ev = 1;
    return drc;
}

void FreeRecord(dr_common_t* drc) {
    for (DrRingBuffer* r : {&drc->rv_buf, &drc->vbs_buf, &drc->ra_buf, &drc->abs_buf, &drc->pts_buf, &drc->vinfo_buf,
                            &drc->ainfo_buf, &drc->rmc_buf, &drc->gsens_buf}) {
        DR_FreeRingBuffer(r);
    }
    delete drc;
}

void Detached(void* (*entry)(void*), dr_common_t* drc) {
    pthread_t t;
    if (pthread_create(&t, nullptr, entry, drc) == 0) pthread_detach(t);
}

// Makes the recording on the card of the board root; its name, empty on failure.
std::string MakeRecording(const std::string& root, int seconds, SDC_Info_t* info) {
    const int pictures = seconds * kRate;
    const std::string h264 = root + "/pictures.h264";
    char cmd[512];
    std::snprintf(cmd, sizeof cmd,
                  "ffmpeg -v error -y -f lavfi -i testsrc=size=%dx%d:rate=%d -frames:v %d -c:v libx264 "
                  "-preset ultrafast -profile:v baseline -bf 0 -refs 1 -g %d -sc_threshold 0 -b:v %dk "
                  "-x264-params aud=1:repeat-headers=1 -pix_fmt yuv420p -f h264 %s",
                  kWidth, kHeight, kRate, pictures, kRate, kKbps, h264.c_str());
    if (Run(cmd) != 0) return "";
    const std::vector<uint8_t> s = ReadBytes(h264);
    std::vector<size_t> starts;
    for (size_t i = 0; i + 4 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1F) == 9) starts.push_back(i);
    }
    starts.push_back(s.size());

    // The tone, as G.726 at 4 bits.
    std::vector<int16_t> pcm(static_cast<size_t>((seconds + 2) * 8000));
    for (size_t n = 0; n < pcm.size(); ++n) {
        pcm[n] = static_cast<int16_t>(std::lround(kAudioSimToneAmplitude * std::sin(2.0 * M_PI * (n % 8) / 8.0)));
    }
    std::vector<uint8_t> mem(static_cast<size_t>(g726_enc_instance_size()));
    void* enc = g726_enc_create(4, mem.data());
    std::vector<uint8_t> codes(pcm.size() / 2 + 1);
    codes.resize(static_cast<size_t>(g726_encode(enc, pcm.data(), static_cast<int>(pcm.size()), codes.data())));

    codec_config_t cc = {};
    cc.enc_fps = kRate;
    cc.fps = 30;
    cc.bps = kKbps;
    cc.width = kWidth;
    cc.height = kHeight;
    cc.gop = kRate;
    cc.rectime = 3600;
    dr_common_t* drc = NewRecord(&cc);
    drc->sdinfo = info;
    drc->RecStartTime = {static_cast<time_t>(kBaseUs / 1000000), 0};
    drc->AudioRecStartTime = {static_cast<time_t>(kBaseUs / 1000000), 20000};
    drc->AM_ALIVE = 1;
    Detached(AsfMuxThread, drc);
    const int blocks = static_cast<int>(codes.size() / 400);
    int block = 0;
    for (int i = 0; i + 1 < static_cast<int>(starts.size()); ++i) {
        const int64_t t = kBaseUs + static_cast<int64_t>(i) * 1000000 / kRate;
        while (block < blocks && kBaseUs + 20000 + block * 100000LL <= t + 1000000) {
            if (DR_GetRingBufferWriteAvailable(&drc->abs_buf) < 400 ||
                DR_GetRingBufferWriteAvailable(&drc->ainfo_buf) < 8) {
                usleep(1000);
                continue;
            }
            const int64_t bt = kBaseUs + 20000 + block * 100000LL;
            const audio_time_t at = {static_cast<uint32_t>(bt / 1000000), static_cast<uint32_t>(bt % 1000000)};
            DR_WriteRingBuffer(&drc->ainfo_buf, &at, sizeof at);
            DR_WriteRingBuffer(&drc->abs_buf, codes.data() + block * 400, 400);
            ++block;
        }
        const int len = static_cast<int>(starts[static_cast<size_t>(i) + 1] - starts[static_cast<size_t>(i)]);
        while (DR_GetRingBufferWriteAvailable(&drc->vbs_buf) < len || DR_GetRingBufferWriteAvailable(&drc->vinfo_buf) < 24) {
            usleep(1000);
        }
        DR_WriteRingBuffer(&drc->vbs_buf, s.data() + starts[static_cast<size_t>(i)], len);
        video_info_t vi = {};
        vi.KeyFrame = i % kRate == 0 ? 1 : 0;
        vi.DataLength = static_cast<uint32_t>(len);
        vi.FrameTime = static_cast<uint32_t>(i * 2);
        vi.CaptureTime.tv_sec = static_cast<uint32_t>(t / 1000000);
        vi.CaptureTime.tv_usec = static_cast<uint32_t>(t % 1000000);
        DR_WriteRingBuffer(&drc->vinfo_buf, &vi, sizeof vi);
        drc->CaptureStart = 1;
        usleep(500);
    }
    while (DR_GetRingBufferReadAvailable(&drc->vinfo_buf) > 0 || DR_GetRingBufferReadAvailable(&drc->vbs_buf) > 0) {
        usleep(2000);
    }
    usleep(200000);
    drc->REQ_AM_CLOSE = 1;
    while (drc->AM_ALIVE != 0) usleep(2000);
    FreeRecord(drc);
    return info->MostRecentIndex != nullptr ? info->MostRecentIndex->FileName : "";
}

struct Decoded {
    double seconds = 0;
    int pictures = 0;
    long pcm_bytes = 0;
};

// The reader, the video decoder and the sound decoder over the whole recording, as fast as
// they go.
Decoded DecodeOurs(const std::string& name, SDC_Info_t* info) {
    codec_config_t cc = {};
    dr_common_t* drc = NewRecord(&cc);
    MediaInfo media = {};
    drc->asfinfo = &media;
    drc->sdinfo = info;
    drc->APP_MODE = APP_MODE_PLAYBACK;
    std::snprintf(drc->playback_asf_name, sizeof drc->playback_asf_name, "%s", name.c_str());
    std::vector<uint8_t> sink(kWidth * kHeight * 3 / 2);
    Decoded d;
    const double t0 = Now();
    drc->AD_ALIVE = 1;
    drc->VD_ALIVE = 1;
    drc->ADC_ALIVE = 1;
    Detached(AsfDemuxThread, drc);
    Detached(VideoDecoderThread, drc);
    Detached(AudioDecoderThread, drc);
    for (;;) {
        bool idle = true;
        const int frame = static_cast<int>(cc.width * cc.height * 3 / 2);
        if (drc->DecodeInfoReady != 0 && frame > 0 && DR_GetRingBufferReadAvailable(&drc->rv_buf) >= frame) {
            DR_ReadRingBuffer(&drc->rv_buf, sink.data(), frame);
            ++d.pictures;
            idle = false;
        }
        const int pcm = DR_ReadRingBuffer(&drc->ra_buf, sink.data(), static_cast<int>(sink.size()));
        d.pcm_bytes += pcm;
        idle = idle && pcm == 0;
        uint32_t pts;
        while (DR_ReadRingBuffer(&drc->pts_buf, &pts, 4) == 4) {
        }
        if (idle && drc->VD_ALIVE == 0 && drc->ADC_ALIVE == 0 && drc->AD_ALIVE == 0 &&
            DR_GetRingBufferReadAvailable(&drc->rv_buf) < frame && DR_GetRingBufferReadAvailable(&drc->ra_buf) == 0) {
            break;
        }
        // Nothing to take: wait for the decoders rather than spin (a picture at 15 a second is
        // 66 ms apart; the rings hold several).
        if (idle) usleep(1000);
    }
    d.seconds = Now() - t0;
    pthread_mutex_destroy(&drc->codec_mutex);
    FreeRecord(drc);
    return d;
}

// One playback run at the recorded pace on the simulated display and sound output: the wall
// time and the CPU time the process used meanwhile.
std::pair<double, double> PacedRun(const std::string& name, SDC_Info_t* info) {
    codec_config_t cc = {};
    dr_common_t* drc = NewRecord(&cc);
    MediaInfo media = {};
    drc->asfinfo = &media;
    drc->sdinfo = info;
    drc->APP_MODE = APP_MODE_PLAYBACK;
    std::snprintf(drc->playback_asf_name, sizeof drc->playback_asf_name, "%s", name.c_str());
    const double cpu0 = CpuSeconds();
    const double t0 = Now();
    drc->CM_ALIVE = 1;
    Detached(CodecManager, drc);
    while (drc->CM_ALIVE != 0) usleep(10000);
    const double wall = Now() - t0;
    const double cpu = CpuSeconds() - cpu0;
    FreeRecord(drc);
    return {wall, cpu};
}

// The board's folders and stand-ins under `root`, and the card's index loaded into `info`.
void PrepareBoard(const std::string& root, SDC_Info_t* info) {
    ::setenv(kBoardRootEnv, root.c_str(), 1);
    BoardSetTimeScale(1);
    for (int d = 0; d < 100; ++d) {
        char sub[64];
        std::snprintf(sub, sizeof sub, "/mnt/mmc0_p1/DATA/%02d", d);
        MakeDirs(root + sub);
    }
    MakeDirs(root + "/mnt/mmc0_p2");
    MakeDirs(root + "/usr/local/sbin");
    MakeDirs(root + "/proc/sys/vm");
    if (FILE* f = std::fopen((root + "/usr/local/sbin/log_record").c_str(), "w")) {
        std::fputs("#!/bin/sh\nexit 0\n", f);
        std::fclose(f);
        ::chmod((root + "/usr/local/sbin/log_record").c_str(), 0755);
    }
    *info = {};
    info->latestindex = -1;
    PrepareIndexFile(kRecordMount, info);
    GetSDCap(kRecordMount, info);
}

// --decode: one decoding run as a process of its own; its console goes to standard output,
// the counts into `result`.
int DecodeProcess(const char* root, const char* name, const char* result) {
    SDC_Info_t info;
    PrepareBoard(root, &info);
    const Decoded d = DecodeOurs(name, &info);
    FILE* f = std::fopen(result, "w");
    if (f == nullptr) return 1;
    std::fprintf(f, "%d %ld\n", d.pictures, d.pcm_bytes);
    std::fclose(f);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--decode") == 0) return DecodeProcess(argv[2], argv[3], argv[4]);
    int seconds = 600;
    int rounds = 5;
    int paced = 20;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--keep") == 0) {
            keep = true;
        } else if (std::strcmp(argv[i], "--tiny") == 0) {
            seconds = 2;
            rounds = 1;
            paced = 1;
        } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        }
    }
    if (Run("ffmpeg -version >/dev/null 2>&1") != 0) {
        std::printf("playback_bench: ffmpeg not found; skipped\n");
        return 77;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    char templ[] = "/tmp/kavri-play-bench-XXXXXX";
    if (::mkdtemp(templ) == nullptr) return 1;
    const std::string root = templ;
    // The console of the threads goes to a file; the results to the terminal.
    const std::string log = root + "/threads.log";
    std::fflush(stdout);
    const int out = ::dup(STDOUT_FILENO);
    FILE* results = ::fdopen(out, "w");
    std::setvbuf(results, nullptr, _IOLBF, 0);
    if (std::freopen(log.c_str(), "w", stdout) == nullptr) return 1;

    SDC_Info_t info;
    PrepareBoard(root, &info);
    const int lengths[2] = {std::max(1, seconds / 10), std::max(seconds, std::max(1, seconds / 10) + 1)};
    std::string names[2];
    for (int len = 0; len < 2; ++len) names[len] = MakeRecording(root, lengths[len], &info);
    int rc = 0;
    if (names[0].empty() || names[1].empty()) {
        std::fprintf(results, "playback_bench: the recordings could not be made\n");
        rc = 1;
    } else {
        std::string recs[2];
        for (int len = 0; len < 2; ++len) {
            char path[512];
            MakeSDfilePath(path, kRecordMount, names[len].c_str(), sizeof path);
            recs[len] = BoardPath(path);
        }
        std::fprintf(results, "playback decoding: recordings of %d and %d s, %dx%d at %d pictures/s, %d kbit/s, G.726 "
                     "sound\n", lengths[0], lengths[1], kWidth, kHeight, kRate, kKbps);
        const std::string cpu = std::to_string(FirstCpu());
        const std::string self = SelfPath();
        const std::string result = root + "/decode.txt";
        bool complete = true;  // every decoding run of ours delivered every picture
        int pictures = 0;
        long pcm = 0;
        auto command = [&](bool ours, bool longer) -> std::vector<std::string> {
            const int len = longer ? 1 : 0;
            if (ours) return {"taskset", "-c", cpu, self, "--decode", root, names[len], result};
            return {"taskset", "-c", cpu, "ffmpeg", "-v", "error", "-threads", "1", "-i", recs[len], "-threads", "1",
                    "-f", "null", "-"};
        };
        auto run = [&](bool ours, bool longer) {
            const int len = longer ? 1 : 0;
            if (!ours) return RunProcess(command(ours, longer));
            const ProcCost c = RunProcess(command(ours, longer), log + ".child");
            int got = 0;
            long bytes = 0;
            if (FILE* f = std::fopen(result.c_str(), "r")) {
                if (std::fscanf(f, "%d %ld", &got, &bytes) != 2) got = 0;
                std::fclose(f);
            }
            if (got != lengths[len] * kRate) complete = false;
            if (longer) {
                pictures = got;
                pcm = bytes;
            }
            return c;
        };
        const WorkRounds w = RunWorkRounds(rounds, lengths[0], lengths[1], run);
        std::fprintf(results, "  whole processes, both held to processor %s:\n", cpu.c_str());
        const WorkSummary sum = PrintWork(results, "decode pictures and sound", "ffmpeg", "second of recording", w);
        std::fprintf(results, "    ours: %d pictures, %ld bytes of sound in the long recording; %.0f pictures/s on the "
                     "work (median)\n", pictures, pcm, kRate / std::max(sum.oursWall, 1e-9));
        if (keep) PrintCommands(results, command);
        if (!w.failed.empty()) {
            std::fprintf(results, "playback_bench: a run of %s failed\n", w.failed.c_str());
            rc = 1;
        }
        if (!complete) {
            std::fprintf(results, "playback_bench: a decoding run did not deliver every picture\n");
            rc = 1;
        }

        // The paced run, on a recording of `paced` seconds.
        const std::string short_name =
            paced == lengths[1] ? names[1] : paced == lengths[0] ? names[0] : MakeRecording(root, paced, &info);
        if (!short_name.empty()) {
            const std::pair<double, double> p = PacedRun(short_name, &info);
            std::fprintf(results, "paced playback of %d s: %.2f s wall, %.2f s CPU: %.0f %% of one core\n", paced,
                         p.first, p.second, 100.0 * p.second / p.first);
        }
    }
    std::fflush(stdout);
    if (keep) {
        std::fprintf(results, "kept %s (the board root of the commands above)\n", root.c_str());
    } else {
        ::nftw(root.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    return rc;
}
