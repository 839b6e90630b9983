// The mobile export's picture conversion, side by side with ffmpeg. H.264 pictures of ffmpeg's
// test source (640 x 480, 15 a second, as the recorder's middle setting) are handed to the video
// transcoding thread and the 3GP writing thread as the recording reader would (bytes and times
// on the rings, as fast as they are taken), which decode them on the simulated video unit,
// scale them to 320 x 240 (bilinear), encode MPEG-4 at the export's default rate (10 pictures a
// second, 256 kbit/s, key pictures as the transcoder makes them) and write the 3GP file. Two
// whole processes, both held to the same single core, do the same conversion of the same input
// file into a 3GP file: this program with --convert, and `ffmpeg -threads 1 ... -threads 1`
// with the same scaler, rate, bit rate and key pictures. Output files are removed before each
// run, outside the timed region. The comparison is on the work alone: each side converts S
// seconds of pictures and S/10; the long run less the short run of the same round, per second
// of pictures, is its work, and what the short run has beyond its share is its start-up,
// printed beside. Rounds of four runs rotate their order; medians are printed. Debian's ffmpeg
// has no AMR-NB encoder, so the sound is timed on its own: the AMR encoding of the same length
// of sound against real time. Never fails on time.
//
//   mobile_export_bench [--tiny] [--seconds S] [--rounds R] [--keep]
//   (defaults: 600 and 60 s of pictures, 5 rounds: some 6 s of conversion work a side, far above
//    the jitter of the start-ups (tenths of a second); --tiny: 4 and 2 s, 1 round; --keep leaves the
//    inputs and prints each side's command lines, to time by hand)
//   mobile_export_bench --convert ROOT H264 N   (one conversion on the board root ROOT into
//                                                MOL<N>.3GP)
#include "bench_util.h"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <string>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "amr_codec.h"
#include "board_path.h"
#include "dr_common.h"
#include "dr_ringbuf.h"
#include "dr_time.h"
#include "media_threads.h"
#include "mem_msg_que.h"
#include "mobile_export.h"

namespace {

constexpr int kRate = 15;

double Now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

struct Pictures {
    std::vector<uint8_t> stream;
    std::vector<size_t> starts;  // access unit starts, then the end
};

// One conversion by the export's threads; false when it did not complete.
bool Convert(const Pictures& p, int n) {
    codec_config_t cc = {};
    cc.tran_fps = 10;
    cc.tran_bps = 256;
    cc.tran_gopsec = 1;
    dr_common_t* drc = new dr_common_t{};
    drc->pCodecCfg = &cc;
    DR_InitRingBuffer(&drc->vbs_buf, 4 << 20);
    DR_InitRingBuffer(&drc->pts_buf, 4 << 10);
    DR_InitRingBuffer(&drc->tvbs_buf, 4 << 20);
    DR_InitRingBuffer(&drc->tpts_buf, 4 << 10);
    DR_InitRingBuffer(&drc->tabs_buf, 64 << 10);
    DR_InitRingBuffer(&drc->ra_buf, 512 << 10);
    DR_InitRingBuffer(&drc->abs_buf, 64 << 10);
    drc->VE_QID = g_MSG_Create("/var/tmp/msgque3");
    MSG_Clear(drc->VE_QID);
    drc->VideoOnlyMode = 1;
    drc->PWR_DET_State = 1;
    drc->MobileInfo = CheckMobileType();
    Get3GPSavePath(drc->MobileInfo, drc->transcode_3gp_path);
    std::snprintf(drc->transcode_3gp_name, sizeof drc->transcode_3gp_name, "MOL%03d.3GP", n);
    drc->AD_ALIVE = drc->VT_ALIVE = drc->TGP_ALIVE = 1;

    std::thread vt([drc] { VideoTranscoderThread(drc); });
    std::thread tgp([drc] { TransMuxThread(drc); });
    // The reader: bytes and times as fast as the transcoder takes them.
    for (size_t k = 0; k + 1 < p.starts.size(); ++k) {
        const int32_t size = static_cast<int32_t>(p.starts[k + 1] - p.starts[k]);
        while (DR_GetRingBufferWriteAvailable(&drc->vbs_buf) < size || DR_GetRingBufferWriteAvailable(&drc->pts_buf) < 4) {
            dr_taskwait(1000);
        }
        DR_WriteRingBuffer(&drc->vbs_buf, p.stream.data() + p.starts[k], size);
        const int32_t stamp = static_cast<int32_t>(k * 1000 / kRate);
        DR_WriteRingBuffer(&drc->pts_buf, &stamp, 4);
        if (k == 20) drc->DecodeStart = 1;
    }
    drc->AD_ALIVE = 0;
    tgp.join();
    drc->REQ_VT_CLOSE = 1;
    vt.join();
    g_MSG_Delete(drc->VE_QID);
    for (DrRingBuffer* r : {&drc->vbs_buf, &drc->pts_buf, &drc->tvbs_buf, &drc->tpts_buf, &drc->tabs_buf,
                            &drc->ra_buf, &drc->abs_buf}) {
        DR_FreeRingBuffer(r);
    }
    delete drc;
    struct stat st;
    return ::stat((BoardPath("/mnt/mmc1_p1/SD_VIDEO/PRL001/") + "MOL" + (n < 10 ? "00" : n < 100 ? "0" : "") +
                   std::to_string(n) + ".3GP").c_str(), &st) == 0;
}

Pictures LoadPictures(const std::string& h264) {
    Pictures p;
    p.stream = ReadBytes(h264);
    for (size_t i = 0; i + 4 < p.stream.size(); ++i) {
        const uint8_t* s = p.stream.data() + i;
        if (s[0] == 0 && s[1] == 0 && s[2] == 0 && s[3] == 1 && (s[4] & 0x1F) == 9) p.starts.push_back(i);
    }
    p.starts.push_back(p.stream.size());
    return p;
}

// The board folders the export needs under `root`.
void PrepareBoard(const std::string& root) {
    ::setenv(kBoardRootEnv, root.c_str(), 1);
    for (const char* d : {"/mnt", "/mnt/mmc1_p1", "/mnt/mmc1_p1/PRIVATE", "/mnt/mmc1_p1/PRIVATE/DOCOMO", "/var",
                          "/var/tmp", "/proc"}) {
        ::mkdir((root + d).c_str(), 0755);
    }
    g_MSG_MakeKeyDir("/var/tmp/msgque3");
}

// --convert: one conversion as a process of its own (reading its input included, as ffmpeg's).
int ConvertProcess(const char* root, const char* h264, int n) {
    PrepareBoard(root);
    return Convert(LoadPictures(h264), n) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--convert") == 0) return ConvertProcess(argv[2], argv[3], std::atoi(argv[4]));
    int seconds = 600;
    int rounds = 5;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--keep") == 0) {
            keep = true;
        } else if (std::strcmp(argv[i], "--tiny") == 0) {
            seconds = 4;
            rounds = 1;
        } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::max(2, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        }
    }
    if (Run("ffmpeg -hide_banner -loglevel quiet -version > /dev/null") != 0) {
        std::printf("ffmpeg not found: skipped\n");
        return 77;
    }
    char templ[] = "/tmp/kavri-export-bench-XXXXXX";
    if (::mkdtemp(templ) == nullptr) return 1;
    const std::string root = templ;
    PrepareBoard(root);

    // The same pictures, a tenth as long and whole, each a whole number of seconds.
    const int lengths[2] = {std::max(2, seconds / 10), std::max(seconds, std::max(2, seconds / 10) + 1)};
    std::string h264[2];
    for (int len = 0; len < 2; ++len) {
        h264[len] = root + "/pictures" + std::to_string(len) + ".h264";
        char cmd[768];
        std::snprintf(cmd, sizeof cmd,
                      "ffmpeg -v error -y -f lavfi -i testsrc=size=640x480:rate=%d -frames:v %d -c:v libx264 "
                      "-preset ultrafast -profile:v baseline -bf 0 -refs 1 -g %d -sc_threshold 0 -b:v 1024k "
                      "-x264-params aud=1:repeat-headers=1 -pix_fmt yuv420p -f h264 %s",
                      kRate, lengths[len] * kRate, kRate, h264[len].c_str());
        if (Run(cmd) != 0) return 1;
        if (LoadPictures(h264[len]).starts.size() < 2) return 1;
    }

    // The same conversion by ffmpeg: one thread for decoding, scaling and encoding, the same
    // bilinear scaler, rate and bit rate, no B pictures, no scene-change key pictures and the
    // transcoder's key pictures (the first only).
    const std::string cpu = std::to_string(FirstCpu());
    const std::string self = SelfPath();
    const std::string out3gp = root + "/ffmpeg.3gp";
    const std::string log = root + "/threads.log";
    int n = 0;
    auto command = [&](bool ours, bool longer) -> std::vector<std::string> {
        const std::string& in = h264[longer ? 1 : 0];
        if (ours) return {"taskset", "-c", cpu, self, "--convert", root, in, std::to_string(n)};
        return {"taskset", "-c", cpu, "ffmpeg", "-v", "error", "-y", "-threads", "1", "-r", std::to_string(kRate),
                "-f", "h264", "-i", in, "-threads", "1", "-filter_threads", "1", "-sws_flags", "bilinear", "-vf",
                "scale=320:240", "-r", "10", "-c:v", "mpeg4", "-b:v", "256k", "-bf", "0", "-g", "1000000",
                "-sc_threshold", "1000000000", "-strict", "experimental", "-f", "3gp", out3gp};
    };
    auto run = [&](bool ours, bool longer) {
        if (ours) {
            ::nftw((root + "/mnt/mmc1_p1/SD_VIDEO").c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
            ++n;
            return RunProcess(command(ours, longer), log);
        }
        ::remove(out3gp.c_str());
        return RunProcess(command(ours, longer));
    };
    const WorkRounds w = RunWorkRounds(rounds, lengths[0], lengths[1], run);
    if (!w.failed.empty()) {
        std::printf("mobile_export_bench: a run of %s failed (see %s)\n", w.failed.c_str(), log.c_str());
        return 1;
    }

    // The sound: AMR-NB of the same length against real time.
    std::vector<int16_t> pcm(static_cast<size_t>(lengths[1]) * 8000);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440 * i / 8000.0));
    std::vector<uint8_t> mem(amr_enc_instance_size());
    amr_encoder enc = amr_enc_create(mem.data());
    const double a0 = Now();
    uint8_t frame[kAmrFrameBytes];
    for (size_t i = 0; i + kAmrFrameSamples <= pcm.size(); i += kAmrFrameSamples) amr_encode(enc, pcm.data() + i, frame);
    const double amr = Now() - a0;
    amr_enc_close(enc);

    std::printf("mobile export, %d and %d s of 640x480 H.264 at %d/s -> MPEG-4 320x240 10/s 256 kbit/s 3GP, whole "
                "processes held to processor %s\n", lengths[0], lengths[1], kRate, cpu.c_str());
    PrintWork(stdout, "picture conversion", "ffmpeg", "second of pictures", w);
    std::printf("  AMR-NB 12.2 of %d s of sound: %.3f s (%.1fx real time)\n", lengths[1], amr,
                lengths[1] / std::max(amr, 1e-6));
    if (keep) {
        std::printf("  the commands, to time by hand (the board root %s is kept):\n", root.c_str());
        PrintCommands(stdout, command);
        std::printf("    (ours writes under %s/mnt/mmc1_p1/SD_VIDEO: remove it before each of ours)\n", root.c_str());
        return 0;
    }
    ::nftw(root.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    return 0;
}
