// Small helpers the benchmarks share: medians, process CPU time, running a tool, reading a file,
// timing whole processes and comparing two sides in pairs of alternating order.
#ifndef KAVRI_BENCH_UTIL_H
#define KAVRI_BENCH_UTIL_H

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

// The first processor this process may run on: both sides of a comparison are held to it.
inline int FirstCpu() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set)) return c;
    }
    return 0;
}

inline double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// User plus system seconds of RUSAGE_SELF or RUSAGE_CHILDREN.
inline double CpuSeconds(int who = RUSAGE_SELF) {
    struct rusage ru;
    getrusage(who, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The exit status of a shell command line (-1 when it did not exit).
inline int Run(const std::string& cmd) {
    const int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::vector<uint8_t> out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        std::fseek(f, 0, SEEK_END);
        out.resize(static_cast<size_t>(std::ftell(f)));
        std::fseek(f, 0, SEEK_SET);
        if (std::fread(out.data(), 1, out.size(), f) != out.size()) out.clear();
        std::fclose(f);
    }
    return out;
}


// Every file under `folder` opened and its first `bytes` bytes read with plain calls: the files
// that had that many.
inline int ReadFileHeads(const std::string& folder, size_t bytes) {
    int n = 0;
    std::vector<char> buf(bytes);
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
        if (!e.is_regular_file()) continue;
        FILE* f = std::fopen(e.path().c_str(), "rb");
        if (!f) continue;
        if (std::fread(buf.data(), 1, bytes, f) == bytes) ++n;
        std::fclose(f);
    }
    return n;
}

// ---- Whole processes, timed alike, and pairs of them in alternating order ----

// What one finished process cost: wall seconds from start to reaping, user plus system CPU
// seconds of the process and its children (wait4), its peak resident set, its exit status
// (-1 when it did not exit normally).
struct ProcCost {
    double wall = 0;
    double cpu = 0;
    long max_rss_kb = 0;
    int status = -1;
};

inline double MonotonicSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs argv[0] (looked up on PATH) with standard input from /dev/null and standard output and
// error into the given files, without a shell, and waits for it.
inline ProcCost RunProcess(const std::vector<std::string>& args, const std::string& out = "/dev/null",
                           const std::string& err = "/dev/null") {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ProcCost c;
    const double t0 = MonotonicSeconds();
    pid_t pid;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return c;
    int st = 0;
    struct rusage ru;
    if (wait4(pid, &st, 0, &ru) < 0) return c;
    c.wall = MonotonicSeconds() - t0;
    c.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    c.max_rss_kb = ru.ru_maxrss;
    c.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return c;
}

// The path of this program, for benchmarks that run their own side as a whole process too.
inline std::string SelfPath() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// `pairs` runs of both sides, the order alternating from pair to pair (ours first in the even
// pairs); each side a function returning its cost. Stops at the first run that failed
// (status not 0) and reports it through `failed`.
struct PairedCosts {
    std::vector<ProcCost> ours;
    std::vector<ProcCost> peer;
    std::string failed;  // "ours" or "peer" when a run failed
};

template <class Ours, class Peer>
PairedCosts RunPairs(int pairs, Ours&& ours, Peer&& peer) {
    PairedCosts p;
    for (int i = 0; i < pairs && p.failed.empty(); ++i) {
        ProcCost a, b;
        if (i % 2 == 0) {
            a = ours();
            b = peer();
        } else {
            b = peer();
            a = ours();
        }
        if (a.status != 0) p.failed = "ours";
        else if (b.status != 0) p.failed = "peer";
        p.ours.push_back(a);
        p.peer.push_back(b);
    }
    return p;
}

// One line for a comparison: the medians of both sides' wall and CPU seconds and the medians
// of the pairs' ratios ours/peer (below 1: ours costs less), with their range.
inline void PrintPairs(FILE* to, const char* label, const char* peer_name, const PairedCosts& p) {
    std::vector<double> ow, oc, pw, pc, rw, rc;
    for (size_t i = 0; i < p.ours.size() && i < p.peer.size(); ++i) {
        ow.push_back(p.ours[i].wall);
        oc.push_back(p.ours[i].cpu);
        pw.push_back(p.peer[i].wall);
        pc.push_back(p.peer[i].cpu);
        rw.push_back(p.ours[i].wall / std::max(p.peer[i].wall, 1e-9));
        rc.push_back(p.ours[i].cpu / std::max(p.peer[i].cpu, 1e-9));
    }
    if (rw.empty()) return;
    std::fprintf(to, "  %-34s ours wall %8.3f s cpu %8.3f s | %s wall %8.3f s cpu %8.3f s\n", label, Median(ow),
                 Median(oc), peer_name, Median(pw), Median(pc));
    std::fprintf(to, "  %-34s ours/%s: wall %.2f (%.2f..%.2f)  cpu %.2f (%.2f..%.2f)  over %zu alternating pairs\n",
                 "", peer_name, Median(rw), *std::min_element(rw.begin(), rw.end()),
                 *std::max_element(rw.begin(), rw.end()), Median(rc), *std::min_element(rc.begin(), rc.end()),
                 *std::max_element(rc.begin(), rc.end()), rw.size());
}

#endif
