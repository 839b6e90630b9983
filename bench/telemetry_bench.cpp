// Telemetry loading: the viewer's walker reading the telemetry of a recording (the identity
// record, a G-sensor record every 10 ms, a GPS sentence every second, beside video at a real
// recording's rate, about 1.8 Mbit/s, and the sound) side by side with ffmpeg copying the same
// stream out (-copy_unknown -map 0:2 -c copy -f data -) and with ffprobe listing it
// (-select_streams 2 -show_packets -show_data). Every side runs as a whole process on the same
// file (the walker through this program's --walk), one thread each. The comparison is on the
// work alone: each side loads a recording of N seconds and one of N/10; the long run less the
// short run of the same round, per second of recording, is its work, and what the short run has
// beyond its share is its start-up (ffmpeg's and ffprobe's libraries, the walker's Qt), printed
// beside. Rounds of four runs rotate their order; medians are printed (below 1: the walker
// costs less). The walker's in-process time is printed beside. Never fails on time.
//
//   telemetry_bench [--seconds N] [--runs N] [--tiny] [--keep]
//   (defaults: 300 and 30 s, 11 rounds; --tiny: 10 and 1 s, 2 rounds; --keep leaves the
//    recordings and prints each side's command lines, to time by hand)
//   telemetry_bench --walk FILE      (one load; prints the records found)
#include "bench_util.h"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include "telemetry_fixture.h"
#include "telemetry_reader.h"

namespace {

// Lines of ffprobe's compact output that open a packet.
int CountPackets(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return -1;
    int n = 0;
    char line[4096];
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "packet|", 7) == 0) ++n;
    std::fclose(f);
    return n;
}

// The walker once, as the viewer loads a recording's telemetry: 0 and the records found on
// standard output, or 1.
int Walk(const char* file) {
    TAsfFileInfo info;
    TGetGPSFromASF w;
    if (w.LoadFile(QString::fromUtf8(file), info) != kGpsLoadOk) return 1;
    std::printf("%d\n", info.gpsList.Count() + info.gSensorList.Count());
    return 0;
}

// The recorder's own layout at a real recording's rate: the fixture's objects with the video
// objects made 4.2 times larger (about 1.8 Mbit/s at 15 pictures a second).
std::vector<tfx::Object> RealRateRecording(int seconds) {
    std::vector<tfx::Object> objects = tfx::LongRecording(seconds);
    for (tfx::Object& o : objects) {
        if (o.streamIndex == 0) o.data = tfx::FillerVideo(o.data.size() * 42 / 10);
    }
    return objects;
}

long FileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--walk") == 0) return Walk(argv[2]);
    int seconds = 300, runs = 11;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--keep") {
            keep = true;
        } else if (a == "--tiny") {
            seconds = 10;
            runs = 2;
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: telemetry_bench [--seconds N] [--runs N] [--tiny] [--keep]\n");
            return 2;
        }
    }
    if (RunProcess({"ffprobe", "-version"}).status != 0 || RunProcess({"ffmpeg", "-version"}).status != 0) {
        std::fprintf(stderr, "telemetry_bench: no ffmpeg or ffprobe\n");
        return 77;
    }
    QTemporaryDir dir;
    const int lengths[2] = {std::max(1, seconds / 10), std::max(seconds, std::max(1, seconds / 10) + 1)};
    std::string files[2];
    size_t bytes[2] = {0, 0};
    for (int len = 0; len < 2; ++len) {
        files[len] = dir.filePath(QString("recording%1.asf").arg(len)).toStdString();
        const tfx::Written rec = tfx::Write(RealRateRecording(lengths[len]));
        if (rec.closed.empty() || !tfx::WriteFile(files[len], rec.closed)) {
            std::fprintf(stderr, "telemetry_bench: cannot write the recording\n");
            return 1;
        }
        bytes[len] = rec.closed.size();
    }
    const std::string walkOut = dir.filePath("walker.txt").toStdString();
    const std::string dataOut = dir.filePath("ffmpeg.bin").toStdString();
    const std::string probeOut = dir.filePath("ffprobe.txt").toStdString();
    const std::string self = SelfPath();
    // Not timing: every side must have delivered the whole stream, on every run.
    std::string problem;
    auto recordsFound = [&] {
        int records = -1;
        if (FILE* f = std::fopen(walkOut.c_str(), "r")) {
            if (std::fscanf(f, "%d", &records) != 1) records = -1;
            std::fclose(f);
        }
        return records;
    };
    int records[2] = {-1, -1};
    auto walker = [&](int len) {
        const ProcCost c = RunProcess({self, "--walk", files[len]}, walkOut);
        records[len] = recordsFound();
        return c;
    };
    auto ffmpegCommand = [&](bool ours, bool longer) -> std::vector<std::string> {
        const int len = longer ? 1 : 0;
        if (ours) return {self, "--walk", files[len]};
        return {"ffmpeg", "-v", "error", "-threads", "1", "-i", files[len], "-copy_unknown", "-map", "0:2", "-c",
                "copy", "-threads", "1", "-f", "data", "-"};
    };
    auto ffprobeCommand = [&](bool ours, bool longer) -> std::vector<std::string> {
        const int len = longer ? 1 : 0;
        if (ours) return {self, "--walk", files[len]};
        return {"ffprobe", "-v", "error", "-threads", "1", "-select_streams", "2", "-show_packets", "-show_data",
                "-of", "compact", files[len]};
    };
    auto vsFfmpeg = [&](bool ours, bool longer) {
        if (ours) return walker(longer ? 1 : 0);
        const ProcCost c = RunProcess(ffmpegCommand(ours, longer), dataOut);
        if (FileSize(dataOut) <= 0) problem = "ffmpeg wrote nothing";
        return c;
    };
    auto vsFfprobe = [&](bool ours, bool longer) {
        const int len = longer ? 1 : 0;
        if (ours) return walker(len);
        const ProcCost c = RunProcess(ffprobeCommand(ours, longer), probeOut);
        // ffprobe also lists the identity record, which is no GPS or G-sensor record.
        const int packets = CountPackets(probeOut);
        if (records[len] <= 0 || packets != records[len] + 1) {
            problem = "the walker made " + std::to_string(records[len]) + " records, ffprobe lists " +
                      std::to_string(packets) + " objects";
        }
        return c;
    };
    const WorkRounds wData = RunWorkRounds(runs, lengths[0], lengths[1], vsFfmpeg);
    const WorkRounds wProbe = RunWorkRounds(runs, lengths[0], lengths[1], vsFfprobe);
    for (const WorkRounds* w : {&wData, &wProbe}) {
        if (!w->failed.empty()) {
            std::fprintf(stderr, "telemetry_bench: a run of %s failed\n", w->failed.c_str());
            return 1;
        }
    }
    if (records[0] <= 0 || records[1] <= records[0]) problem = "the walker found no records";
    if (!problem.empty()) {
        std::fprintf(stderr, "telemetry_bench: %s\n", problem.c_str());
        return 1;
    }
    std::vector<double> inProcess;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        TAsfFileInfo info;
        TGetGPSFromASF w;
        w.LoadFile(QString::fromStdString(files[1]), info);
        inProcess.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::printf("telemetry of recordings of %d and %d s (%zu and %zu bytes, %.2f Mbit/s, %d records in the long one), "
                "whole processes, one thread each\n", lengths[0], lengths[1], bytes[0], bytes[1],
                bytes[1] * 8.0 / lengths[1] / 1e6, records[1]);
    PrintWork(stdout, "walker vs ffmpeg -f data (copy)", "ffmpeg", "second of recording", wData);
    PrintWork(stdout, "walker vs ffprobe -show_data", "ffprobe", "second of recording", wProbe);
    std::printf("  walker in-process on the long recording (no start-up): median %.2f ms\n", Median(inProcess) * 1e3);
    if (keep) {
        dir.setAutoRemove(false);
        std::printf("  the commands, to time by hand (their inputs are kept in %s):\n", dir.path().toUtf8().constData());
        PrintCommands(stdout, ffmpegCommand);
        PrintCommands(stdout, ffprobeCommand);
    }
    return 0;
}
