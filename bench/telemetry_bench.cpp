// Telemetry loading: the viewer's walker reading the telemetry of a recording (the identity
// record, a G-sensor record every 10 ms, a GPS sentence every second, beside 400 kbit/s video
// and the sound) side by side with ffprobe extracting the same stream
// (-select_streams 2 -show_packets -show_data). Runs alternate; medians and their ratio are
// printed. Never fails on time.
//
//   telemetry_bench [--seconds N] [--runs N] [--tiny]
#include "bench_util.h"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <QTemporaryDir>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "telemetry_fixture.h"
#include "telemetry_reader.h"

extern char** environ;

namespace {

// Runs ffprobe on the stream with its output into a file (its complaints about the filler
// pictures dropped); the exit status, or -1.
int RunFfprobe(const std::string& ffprobe, const std::string& file, const std::string& out) {
    std::vector<std::string> args = {ffprobe, "-v", "error", "-select_streams", "2", "-show_packets",
                                     "-show_data", "-of", "compact", file};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int rc = posix_spawn(&pid, ffprobe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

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

std::string FindFfprobe() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin";
    size_t at = 0;
    while (at <= dirs.size()) {
        const size_t end = dirs.find(':', at);
        const std::string dir = dirs.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const std::string candidate = (dir.empty() ? "." : dir) + "/ffprobe";
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 300, runs = 11;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--tiny") {
            seconds = 10;
            runs = 3;
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: telemetry_bench [--seconds N] [--runs N] [--tiny]\n");
            return 2;
        }
    }
    const std::string ffprobe = FindFfprobe();
    if (ffprobe.empty()) {
        std::fprintf(stderr, "telemetry_bench: no ffprobe\n");
        return 77;
    }
    QTemporaryDir dir;
    const std::string file = dir.filePath("recording.asf").toStdString();
    const std::string out = dir.filePath("ffprobe.txt").toStdString();
    const tfx::Written rec = tfx::Write(tfx::LongRecording(seconds));
    if (rec.closed.empty() || !tfx::WriteFile(file, rec.closed)) {
        std::fprintf(stderr, "telemetry_bench: cannot write the recording\n");
        return 1;
    }

    std::vector<double> walker, probe;
    int records = 0, packets = 0;
    for (int r = 0; r < runs; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        TAsfFileInfo info;
        TGetGPSFromASF w;
        const int code = w.LoadFile(QString::fromStdString(file), info);
        walker.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (code != kGpsLoadOk) {
            std::fprintf(stderr, "telemetry_bench: the walk answered %d\n", code);
            return 1;
        }
        records = info.gpsList.Count() + info.gSensorList.Count();

        t0 = std::chrono::steady_clock::now();
        const int rc = RunFfprobe(ffprobe, file, out);
        probe.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (rc != 0) {
            std::fprintf(stderr, "telemetry_bench: ffprobe exited with %d\n", rc);
            return 1;
        }
        packets = CountPackets(out);
    }
    // ffprobe also lists the identity record, which is no GPS or G-sensor record.
    if (packets != records + 1) {
        std::fprintf(stderr, "telemetry_bench: ffprobe lists %d telemetry objects, the walker made %d records\n",
                     packets, records);
        return 1;
    }
    const double a = Median(walker), b = Median(probe);
    std::printf("telemetry of a %d s recording (%zu bytes, %d records), %d runs each, interleaved\n", seconds,
                rec.closed.size(), records, runs);
    std::printf("%-28s %12s %12s %8s\n", "", "walker ms", "ffprobe ms", "ratio");
    std::printf("%-28s %12.2f %12.2f %8.1f\n", "median load time", a * 1e3, b * 1e3, b / a);
    std::printf("(ratio above 1: the walker is faster than ffprobe by that factor)\n");
    return 0;
}
