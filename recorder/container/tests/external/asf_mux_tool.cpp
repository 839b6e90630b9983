// asf_mux_tool: writes one recording through the ASF writer from an H.264 Annex B elementary
// stream, a raw G.726 32 kbit/s stream (most significant nibble first) and generated telemetry
// texts, with the set-up values a recording carries, to a real file through stdio. With
// --manifest it also writes a JSON list of every media object handed over (stream number,
// size, presentation time, key flag, MD5), in hand-over order.
//
//   asf_mux_tool --video v.h264 --audio a.g726 --fps 15 --width 320 --height 240 --out rec.asf
//                [--bitrate 400000] [--creation-date FILETIME] [--repeat N] [--telemetry-step MS]
//                [--manifest m.json]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "asf_mux.h"
#include "asf_test_support.h"
#include "ext_support.h"

namespace {

struct Options {
    std::string video, audio, out, manifest;
    uint32_t fps = 15, width = 320, height = 240, bitrate = 400000, repeat = 1, telemetryStep = 100;
    uint64_t creationDate = 0;
    bool haveCreationDate = false;
};

[[noreturn]] void Usage(const char* msg) {
    std::fprintf(stderr, "asf_mux_tool: %s\n", msg);
    std::fprintf(stderr,
                 "usage: asf_mux_tool --video FILE --audio FILE --out FILE [--fps N] [--width N] [--height N]\n"
                 "                    [--bitrate N] [--creation-date N] [--repeat N] [--telemetry-step MS]\n"
                 "                    [--manifest FILE]\n");
    std::exit(2);
}

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) Usage(("missing value for " + a).c_str());
        const char* v = argv[++i];
        if (a == "--video") o.video = v;
        else if (a == "--audio") o.audio = v;
        else if (a == "--out") o.out = v;
        else if (a == "--manifest") o.manifest = v;
        else if (a == "--fps") o.fps = uint32_t(std::strtoul(v, nullptr, 10));
        else if (a == "--width") o.width = uint32_t(std::strtoul(v, nullptr, 10));
        else if (a == "--height") o.height = uint32_t(std::strtoul(v, nullptr, 10));
        else if (a == "--bitrate") o.bitrate = uint32_t(std::strtoul(v, nullptr, 10));
        else if (a == "--repeat") o.repeat = uint32_t(std::strtoul(v, nullptr, 10));
        else if (a == "--telemetry-step") o.telemetryStep = uint32_t(std::strtoul(v, nullptr, 10));
        else if (a == "--creation-date") {
            o.creationDate = std::strtoull(v, nullptr, 0);
            o.haveCreationDate = true;
        } else Usage(("unknown option " + a).c_str());
    }
    if (o.video.empty() || o.audio.empty() || o.out.empty()) Usage("--video, --audio and --out are required");
    if (o.fps == 0 || o.repeat == 0) Usage("--fps and --repeat must be positive");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = Parse(argc, argv);
    std::vector<uint8_t> video, audio;
    if (!asfext::ReadWholeFile(opt.video, video) || video.empty()) Usage("cannot read the video stream");
    if (!asfext::ReadWholeFile(opt.audio, audio) || audio.empty()) Usage("cannot read the audio stream");
    const std::vector<asfext::AccessUnit> units = asfext::SplitAccessUnits(video);
    if (units.empty()) Usage("no access unit in the video stream");

    asftest::RecordingSetup setup(opt.out, opt.width, opt.height, opt.bitrate, opt.fps);
    ASF_MUX_INIT_STRUCT& init = setup.init;
    asfext::UseStdioCallbacks(init);
    if (opt.haveCreationDate) init.filePropertiesObject.qwCreationDate = opt.creationDate;

    FILE* manifest = nullptr;
    if (!opt.manifest.empty()) {
        manifest = std::fopen(opt.manifest.c_str(), "w");
        if (!manifest) Usage("cannot create the manifest");
        std::fprintf(manifest,
                     "{\"file\": %s, \"width\": %u, \"height\": %u, \"fps\": %u, \"video_bitrate\": %u,\n"
                     " \"creation_date\": %llu, \"packet_size\": %u, \"index_interval\": %llu,\n"
                     " \"objects\": [",
                     asfext::JsonString(opt.out).c_str(), opt.width, opt.height, opt.fps, opt.bitrate,
                     (unsigned long long)init.filePropertiesObject.qwCreationDate,
                     init.filePropertiesObject.dwDataPacketSize, (unsigned long long)init.qwIndexEntryTimeInterval);
    }

    const auto t0 = std::chrono::steady_clock::now();
    ASF_MUX_CONTEXT* ctx = ASF_Mux_Create(&init);
    if (!ctx) {
        std::fprintf(stderr, "asf_mux_tool: ASF_Mux_Create failed\n");
        return 1;
    }
    asfext::RecordingFeeder feeder(video, units, audio, opt.fps, opt.repeat);
    feeder.SetTelemetryStep(opt.telemetryStep);
    asfext::MediaObject obj;
    uint64_t objects = 0, bytes = 0;
    int failures = 0;
    while (feeder.Next(obj)) {
        ASF_MUX_DATA_INFO info{obj.key, obj.pts};
        int rc = ASF_Mux_WriteData(ctx, obj.streamIndex, obj.data, obj.size, &info);
        if (rc != ASF_MUX_OK) {
            if (failures++ < 10)
                std::fprintf(stderr, "asf_mux_tool: ASF_Mux_WriteData returned %d for object %llu\n", rc,
                             (unsigned long long)objects);
        }
        if (manifest)
            std::fprintf(manifest, "%s\n  {\"stream\": %u, \"size\": %u, \"pts\": %u, \"key\": %u, \"md5\": \"%s\"}",
                         objects ? "," : "", obj.streamIndex + 1, obj.size, obj.pts, obj.key & 1u,
                         asfext::Md5Hex(obj.data, obj.size).c_str());
        ++objects;
        bytes += obj.size;
    }
    const int closeRc = ASF_Mux_Close(ctx);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (closeRc != ASF_MUX_OK) {
        std::fprintf(stderr, "asf_mux_tool: ASF_Mux_Close returned %d\n", closeRc);
        ++failures;
    }
    if (manifest) {
        std::fprintf(manifest, "\n ]}\n");
        if (std::fclose(manifest) != 0) ++failures;
    }
    const asfext::AllocCounter& alloc = asfext::MuxAlloc();
    std::printf("{\"objects\": %llu, \"media_bytes\": %llu, \"seconds\": %.6f, \"alloc_peak_bytes\": %zu, "
                "\"alloc_live_blocks_after_close\": %ld, \"failures\": %d}\n",
                (unsigned long long)objects, (unsigned long long)bytes, seconds, alloc.peakBytes, alloc.liveBlocks,
                failures);
    if (alloc.liveBlocks != 0) {
        std::fprintf(stderr, "asf_mux_tool: %ld blocks still held after ASF_Mux_Close\n", alloc.liveBlocks);
        return 1;
    }
    return failures ? 1 : 0;
}
