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
#include <cmath>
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

// One command line as a shell takes it, each argument quoted when it needs to be.
inline std::string CommandLine(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& a : args) {
        if (!line.empty()) line += ' ';
        if (!a.empty() && a.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                              "_-+=.,:/@%") == std::string::npos) {
            line += a;
            continue;
        }
        line += '\'';
        for (char c : a) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += '\'';
    }
    return line;
}

// For --keep: the four command lines of a comparison on the work, so that a run by hand can
// time them again (their inputs are left in place).
template <class Command>
void PrintCommands(FILE* to, Command&& command) {
    static const char* const kNames[4] = {"ours, short", "ours, long", "peer, short", "peer, long"};
    for (int k = 0; k < 4; ++k) {
        std::fprintf(to, "    %-12s %s\n", kNames[k], CommandLine(command(k < 2, k % 2 == 1)).c_str());
    }
}

// ---- The work alone: a short and a long input on each side ----
//
// A whole process costs its start-up (Debian's ffmpeg loads about 215 libraries, 0.2 to 1 s of
// CPU before it reads a byte, more on a loaded machine) plus the work. On inputs of a few
// seconds the start-up is most of a peer's time and a ratio of whole processes says little
// about the work. So each side runs on a short and a long input of the same content; the long
// run less the short run of the same round is the work of the extra length, with the start-up
// cancelled out. What the short run has beyond its share of that work is the side's start-up.

struct WorkRounds {
    double shortUnits = 0;  // length of the short input (pictures, seconds, ...)
    double longUnits = 0;   // length of the long input
    std::vector<ProcCost> ours[2];  // [0] short, [1] long, in round order
    std::vector<ProcCost> peer[2];
    std::string failed;  // "ours" or "peer" when a run failed
};

// `rounds` rounds of four whole processes, ours and the peer's on the short and the long
// input; the order rotates from round to round so that each side, and each length, comes first
// as often as the other. run(ours, long) returns one run's cost. Stops at the first failed run.
template <class Run>
WorkRounds RunWorkRounds(int rounds, double shortUnits, double longUnits, Run&& run) {
    static const int kOrder[4][4] = {{3, 1, 2, 0}, {1, 3, 0, 2}, {2, 0, 3, 1}, {0, 2, 1, 3}};  // bit 1: long, bit 0: ours
    WorkRounds w;
    w.shortUnits = shortUnits;
    w.longUnits = longUnits;
    for (int r = 0; r < rounds && w.failed.empty(); ++r) {
        ProcCost c[4];
        for (int k = 0; k < 4; ++k) {
            const int which = kOrder[r % 4][k];
            c[which] = run((which & 1) != 0, (which & 2) != 0);
            if (c[which].status != 0) {
                w.failed = (which & 1) ? "ours" : "peer";
                break;
            }
        }
        if (!w.failed.empty()) break;
        w.ours[0].push_back(c[1]);
        w.ours[1].push_back(c[3]);
        w.peer[0].push_back(c[0]);
        w.peer[1].push_back(c[2]);
    }
    return w;
}

// The medians of a comparison on the work: per unit of input for each side (CPU and wall
// seconds), the median of the rounds' ratios ours/peer with their range, and each side's
// start-up (the short run less its share of the work).
struct WorkSummary {
    double oursCpu = 0, oursWall = 0, peerCpu = 0, peerWall = 0;  // seconds per unit
    double cpuRatio = 0, cpuMin = 0, cpuMax = 0, wallRatio = 0, wallMin = 0, wallMax = 0;
    double oursStartCpu = 0, oursStartWall = 0, peerStartCpu = 0, peerStartWall = 0;
    double oursLongCpu = 0, peerLongCpu = 0;  // whole long runs, start-up included
    size_t rounds = 0;
    std::vector<double> oursCpuPerUnit;  // per round, for callers that take something off
    std::vector<double> peerCpuPerUnit;
};

inline WorkSummary SummariseWork(const WorkRounds& w) {
    WorkSummary s;
    const double span = std::max(w.longUnits - w.shortUnits, 1e-9);
    std::vector<double> oc, ow, pc, pw, rc, rw, osc, osw, psc, psw, olc, plc;
    for (size_t i = 0; i < w.ours[1].size(); ++i) {
        const double o_c = (w.ours[1][i].cpu - w.ours[0][i].cpu) / span;
        const double o_w = (w.ours[1][i].wall - w.ours[0][i].wall) / span;
        const double p_c = (w.peer[1][i].cpu - w.peer[0][i].cpu) / span;
        const double p_w = (w.peer[1][i].wall - w.peer[0][i].wall) / span;
        oc.push_back(o_c);
        ow.push_back(o_w);
        pc.push_back(p_c);
        pw.push_back(p_w);
        // A round whose peer shows no work (a tiny input within the noise) gives no ratio.
        if (p_c > 0) rc.push_back(o_c / p_c);
        if (p_w > 0) rw.push_back(o_w / p_w);
        osc.push_back(w.ours[0][i].cpu - o_c * w.shortUnits);
        osw.push_back(w.ours[0][i].wall - o_w * w.shortUnits);
        psc.push_back(w.peer[0][i].cpu - p_c * w.shortUnits);
        psw.push_back(w.peer[0][i].wall - p_w * w.shortUnits);
        olc.push_back(w.ours[1][i].cpu);
        plc.push_back(w.peer[1][i].cpu);
    }
    s.rounds = oc.size();
    if (s.rounds == 0) return s;
    s.oursCpu = Median(oc);
    s.oursWall = Median(ow);
    s.peerCpu = Median(pc);
    s.peerWall = Median(pw);
    const double none = std::nan("");
    s.cpuRatio = rc.empty() ? none : Median(rc);
    s.cpuMin = rc.empty() ? none : *std::min_element(rc.begin(), rc.end());
    s.cpuMax = rc.empty() ? none : *std::max_element(rc.begin(), rc.end());
    s.wallRatio = rw.empty() ? none : Median(rw);
    s.wallMin = rw.empty() ? none : *std::min_element(rw.begin(), rw.end());
    s.wallMax = rw.empty() ? none : *std::max_element(rw.begin(), rw.end());
    s.oursStartCpu = Median(osc);
    s.oursStartWall = Median(osw);
    s.peerStartCpu = Median(psc);
    s.peerStartWall = Median(psw);
    s.oursLongCpu = Median(olc);
    s.peerLongCpu = Median(plc);
    s.oursCpuPerUnit = oc;
    s.peerCpuPerUnit = pc;
    return s;
}

// Three lines for a comparison on the work: both sides' CPU and wall seconds per `unit` of
// input, the ratio ours/peer on the work, and each side's start-up beside it.
inline WorkSummary PrintWork(FILE* to, const char* label, const char* peer_name, const char* unit,
                             const WorkRounds& w) {
    const WorkSummary s = SummariseWork(w);
    if (s.rounds == 0) return s;
    std::fprintf(to, "  %s: work per %s (runs of %g and %g, long less short)\n", label, unit, w.shortUnits,
                 w.longUnits);
    std::fprintf(to, "    ours cpu %#.3g ms wall %#.3g ms | %s cpu %#.3g ms wall %#.3g ms\n", s.oursCpu * 1e3,
                 s.oursWall * 1e3, peer_name, s.peerCpu * 1e3, s.peerWall * 1e3);
    std::fprintf(to, "    ours/%s on the work: cpu %.2f (%.2f..%.2f)  wall %.2f (%.2f..%.2f)  over %zu rounds%s\n",
                 peer_name, s.cpuRatio, s.cpuMin, s.cpuMax, s.wallRatio, s.wallMin, s.wallMax, s.rounds,
                 std::isnan(s.cpuRatio) || std::isnan(s.wallRatio) ? " (nan: the inputs are too short to show the "
                                                                    "peer's work)" : "");
    std::fprintf(to, "    start-up (short run less its share of the work): ours cpu %.3f s wall %.3f s | %s cpu %.3f s "
                 "wall %.3f s\n", s.oursStartCpu, s.oursStartWall, peer_name, s.peerStartCpu, s.peerStartWall);
    return s;
}

#endif
