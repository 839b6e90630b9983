// asf_bench: throughput of the recording container.
//
//   asf_bench mux --video v.h264 --audio a.g726 --fps N --width W --height H --out rec.asf
//                 [--repeat N] [--files F] [--runs R] [--telemetry 0]
//       Loads the streams and splits the video into access units (not timed), then writes the
//       recording through the ASF writer to a real file R times and reports the best and the
//       median time from ASF_Mux_Create to the end of ASF_Mux_Close. --repeat plays the inputs
//       N times in a row without holding more of them in memory, so that a long recording costs
//       no more input preparation than a short one and the writer's memory can be compared
//       between them. --files F writes F such recordings in turn in each run (rec.asf, then
//       rec.asf.1, ...), as a recording run of files of that length does; the time is the
//       run's. --telemetry 0 leaves the telemetry objects out (video and sound only, as a
//       muxer without a data stream writes).
//   asf_bench write --in rec.asf --out copy.asf [--repeat N]
//       The floor of the file's own writes: the bytes of rec.asf written N times through the
//       same standard-library file calls the writer's callbacks use (3200 bytes a call, which
//       the library hands to the kernel 4 KiB at a time, as the recorder's writes reach the
//       card), and nothing else.
//   asf_bench demux --in rec.asf [--chunk BYTES] [--runs R]
//       Reads the file R times in chunks through the ASF reader and delivers every payload: its
//       bytes copied out into a buffer of their own and every byte of the copy summed (a
//       checksum), as a program handing the payloads on would.
//   asf_bench read --in rec.asf [--chunk BYTES] [--runs R]
//       The floor: reads the file R times in the same chunks and nothing else.
//
// Prints one JSON object: times, byte counts, the writer's peak bytes obtained through its
// allocation callback, and the process's peak resident set size.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "asf_demux.h"
#include "asf_mux.h"
#include "asf_test_support.h"
#include "ext_support.h"

namespace {

using Clock = std::chrono::steady_clock;

std::map<std::string, std::string> Options(int argc, char** argv, int from) {
    std::map<std::string, std::string> o;
    for (int i = from; i + 1 < argc; i += 2) {
        if (std::strncmp(argv[i], "--", 2) != 0) break;
        o[argv[i] + 2] = argv[i + 1];
    }
    return o;
}

unsigned long Num(const std::map<std::string, std::string>& o, const char* k, unsigned long dflt) {
    auto it = o.find(k);
    return it == o.end() ? dflt : std::strtoul(it->second.c_str(), nullptr, 10);
}

long MaxRssKb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// A whole input file mapped read-only (and read in at once): the benchmark does not measure how
// fast fresh heap memory can be filled.
struct MappedFile {
    explicit MappedFile(const std::string& path) {
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) return;
        struct stat st{};
        if (fstat(fd, &st) == 0 && st.st_size > 0) {
            void* p = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
            if (p != MAP_FAILED) {
                data = static_cast<const uint8_t*>(p);
                size = size_t(st.st_size);
            }
        }
        close(fd);
    }
    ~MappedFile() {
        if (data) munmap(const_cast<uint8_t*>(data), size);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    const uint8_t* data = nullptr;
    size_t size = 0;
};

void Summary(std::vector<double>& t, double& best, double& median) {
    std::sort(t.begin(), t.end());
    best = t.front();
    median = t[t.size() / 2];
}

int Mux(const std::map<std::string, std::string>& o) {
    if (!o.count("video") || !o.count("audio") || !o.count("out")) {
        std::fprintf(stderr, "asf_bench mux: --video, --audio and --out are required\n");
        return 2;
    }
    const auto l0 = Clock::now();
    const MappedFile video(o.at("video")), audio(o.at("audio"));
    if (!video.data || !audio.data) {
        std::fprintf(stderr, "asf_bench mux: cannot read the inputs\n");
        return 2;
    }
    const auto l1 = Clock::now();
    const auto units = asfext::SplitAccessUnits(video.data, video.size);
    const double loadSeconds = std::chrono::duration<double>(l1 - l0).count();
    const double splitSeconds = std::chrono::duration<double>(Clock::now() - l1).count();
    const uint32_t fps = uint32_t(Num(o, "fps", 30));
    const uint32_t repeat = uint32_t(std::max(1ul, Num(o, "repeat", 1)));
    const unsigned runs = unsigned(std::max(1ul, Num(o, "runs", 3)));
    const unsigned files = unsigned(std::max(1ul, Num(o, "files", 1)));
    const bool telemetry = Num(o, "telemetry", 1) != 0;
    const std::string out = o.at("out");

    asftest::RecordingSetup setup(out, uint32_t(Num(o, "width", 640)), uint32_t(Num(o, "height", 480)), 2000000, fps);
    ASF_MUX_INIT_STRUCT& init = setup.init;
    asfext::UseStdioCallbacks(init);

    std::vector<double> times;
    uint64_t objects = 0, mediaBytes = 0;
    int failures = 0;
    std::vector<std::string> names{out};
    for (unsigned file = 1; file < files; ++file) names.push_back(out + "." + std::to_string(file));
    for (unsigned r = 0; r < runs; ++r) {
        // The previous run's files go first, outside the timed region: truncating them would be
        // timed as part of the writer's open.
        for (const std::string& name : names) ::unlink(name.c_str());
        const auto t0 = Clock::now();
        for (const std::string& name : names) {
            objects = mediaBytes = 0;
            asfext::RecordingFeeder feeder(video.data, units, audio.data, audio.size, fps, repeat);
            asfext::MediaObject obj;
            init.strFileName = name.c_str();
            ASF_MUX_CONTEXT* ctx = ASF_Mux_Create(&init);
            if (!ctx) {
                std::fprintf(stderr, "asf_bench mux: ASF_Mux_Create failed\n");
                return 1;
            }
            while (feeder.Next(obj)) {
                if (!telemetry && obj.streamIndex == ASF_MUX_STREAM_BINARY) continue;
                ASF_MUX_DATA_INFO info{obj.key, obj.pts};
                if (ASF_Mux_WriteData(ctx, obj.streamIndex, obj.data, obj.size, &info) != ASF_MUX_OK) ++failures;
                ++objects;
                mediaBytes += obj.size;
            }
            if (ASF_Mux_Close(ctx) != ASF_MUX_OK) ++failures;
        }
        times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    FILE* f = std::fopen(out.c_str(), "rb");
    long long fileBytes = -1;
    if (f) {
        fseeko(f, 0, SEEK_END);
        fileBytes = (long long)ftello(f);
        std::fclose(f);
    }
    double best, median;
    Summary(times, best, median);
    std::printf("{\"mode\": \"mux\", \"runs\": %u, \"repeat\": %u, \"objects\": %llu, \"media_bytes\": %llu, "
                "\"file_bytes\": %lld, \"load_s\": %.6f, \"split_s\": %.6f, \"best_s\": %.6f, \"median_s\": %.6f, \"alloc_peak_bytes\": %zu, "
                "\"alloc_live_blocks\": %ld, \"max_rss_kb\": %ld, \"input_bytes\": %zu, \"failures\": %d}\n",
                runs, repeat, (unsigned long long)objects, (unsigned long long)mediaBytes, fileBytes, loadSeconds, splitSeconds, best, median,
                asfext::MuxAlloc().peakBytes, asfext::MuxAlloc().liveBlocks, MaxRssKb(), video.size + audio.size,
                failures);
    return failures ? 1 : 0;
}

void DemuxMalloc(void** pp, size_t size, ASF_DEMUX_MALLOC_REASON) { *pp = std::malloc(size ? size : 1); }
void DemuxFree(void* p) { std::free(p); }

int Demux(const std::map<std::string, std::string>& o) {
    if (!o.count("in")) {
        std::fprintf(stderr, "asf_bench demux: --in is required\n");
        return 2;
    }
    const size_t chunk = std::max(1ul, Num(o, "chunk", 65536));
    const unsigned runs = unsigned(std::max(1ul, Num(o, "runs", 3)));
    std::vector<double> times;
    uint64_t payloadBytes = 0, payloads = 0, fileBytes = 0;
    uint32_t sum = 0;
    const char* stop = "end";
    std::vector<uint8_t> delivered;
    for (unsigned r = 0; r < runs; ++r) {
        payloadBytes = payloads = fileBytes = 0;
        const auto t0 = Clock::now();
        FILE* f = std::fopen(o.at("in").c_str(), "rb");
        if (!f) {
            std::fprintf(stderr, "asf_bench demux: cannot open the input\n");
            return 2;
        }
        ASF_DEMUX_CONTEXT* ctx = ASF_Demux_Create(DemuxMalloc, DemuxFree);
        std::vector<uint8_t> buf(chunk * 2);
        size_t head = 0, tail = 0;
        bool eof = false;
        for (;;) {
            uint32_t consumed = 0;
            ASF_DEMUX_STATE st = ASF_DEMUX_STATE_NEED_MORE_DATA;
            if (tail > head) st = ASF_Demux_Parse(ctx, buf.data() + head, uint32_t(tail - head), &consumed);
            if (st == ASF_DEMUX_STATE_NEED_MORE_DATA) {
                if (eof) break;
                std::memmove(buf.data(), buf.data() + head, tail - head);
                tail -= head;
                head = 0;
                if (buf.size() - tail < chunk) buf.resize(tail + chunk);
                size_t n = std::fread(buf.data() + tail, 1, chunk, f);
                if (n == 0) eof = true;
                tail += n;
                fileBytes += n;
                continue;
            }
            if (st == ASF_DEMUX_STATE_UNKNOWN || consumed == 0) {
                stop = "unknown";
                break;
            }
            const STRUCT_ASF_PAYLOAD* p = ASF_Demux_PayloadOf(ctx, st);
            if (p) {
                ++payloads;
                payloadBytes += p->dwPayloadSize;
                if (delivered.size() < p->dwPayloadSize) delivered.resize(p->dwPayloadSize);
                std::memcpy(delivered.data(), p->pAddrInUserBuffer, p->dwPayloadSize);
                for (uint32_t i = 0; i < p->dwPayloadSize; ++i) sum += delivered[i];
            }
            head += consumed;
        }
        ASF_Demux_Close(ctx);
        std::fclose(f);
        times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    double best, median;
    Summary(times, best, median);
    std::printf("{\"mode\": \"demux\", \"runs\": %u, \"stop\": \"%s\", \"file_bytes\": %llu, \"payloads\": %llu, "
                "\"payload_bytes\": %llu, \"best_s\": %.6f, \"median_s\": %.6f, \"max_rss_kb\": %ld, \"touch\": %u}\n",
                runs, stop, (unsigned long long)fileBytes, (unsigned long long)payloads,
                (unsigned long long)payloadBytes, best, median, MaxRssKb(), sum);
    return std::strcmp(stop, "end") == 0 ? 0 : 1;
}

int Read(const std::map<std::string, std::string>& o) {
    if (!o.count("in")) {
        std::fprintf(stderr, "asf_bench read: --in is required\n");
        return 2;
    }
    const size_t chunk = std::max(1ul, Num(o, "chunk", 65536));
    const unsigned runs = unsigned(std::max(1ul, Num(o, "runs", 3)));
    std::vector<double> times;
    std::vector<uint8_t> buf(chunk);
    uint64_t fileBytes = 0;
    for (unsigned r = 0; r < runs; ++r) {
        fileBytes = 0;
        const auto t0 = Clock::now();
        FILE* f = std::fopen(o.at("in").c_str(), "rb");
        if (!f) {
            std::fprintf(stderr, "asf_bench read: cannot open the input\n");
            return 2;
        }
        size_t n;
        while ((n = std::fread(buf.data(), 1, chunk, f)) > 0) fileBytes += n;
        std::fclose(f);
        times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    double best, median;
    Summary(times, best, median);
    std::printf("{\"mode\": \"read\", \"runs\": %u, \"file_bytes\": %llu, \"best_s\": %.6f, \"median_s\": %.6f}\n", runs,
                (unsigned long long)fileBytes, best, median);
    return 0;
}

int Write(const std::map<std::string, std::string>& o) {
    if (!o.count("in") || !o.count("out")) {
        std::fprintf(stderr, "asf_bench write: --in and --out are required\n");
        return 2;
    }
    const MappedFile in(o.at("in"));
    if (!in.data) {
        std::fprintf(stderr, "asf_bench write: cannot read the input\n");
        return 2;
    }
    const unsigned long repeat = std::max(1ul, Num(o, "repeat", 1));
    const size_t chunk = 3200;
    const auto t0 = Clock::now();
    FILE* f = std::fopen(o.at("out").c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "asf_bench write: cannot create the output\n");
        return 2;
    }
    uint64_t written = 0;
    bool ok = true;
    for (unsigned long r = 0; r < repeat && ok; ++r) {
        for (size_t at = 0; at < in.size && ok; at += chunk) {
            const size_t n = std::min(chunk, in.size - at);
            ok = std::fwrite(in.data + at, 1, n, f) == n;
            written += n;
        }
    }
    if (std::fclose(f) != 0) ok = false;
    std::printf("{\"mode\": \"write\", \"repeat\": %lu, \"file_bytes\": %llu, \"seconds\": %.6f}\n", repeat,
                (unsigned long long)written, std::chrono::duration<double>(Clock::now() - t0).count());
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "mux") == 0) return Mux(Options(argc, argv, 2));
    if (argc >= 2 && std::strcmp(argv[1], "demux") == 0) return Demux(Options(argc, argv, 2));
    if (argc >= 2 && std::strcmp(argv[1], "read") == 0) return Read(Options(argc, argv, 2));
    if (argc >= 2 && std::strcmp(argv[1], "write") == 0) return Write(Options(argc, argv, 2));
    std::fprintf(stderr, "usage: asf_bench mux|demux|read|write [options]  (see the comment at the top of asf_bench.cpp)\n");
    return 2;
}
