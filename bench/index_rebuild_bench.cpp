// The recording index rebuilt at power-up (PrepareIndexFile with no index file on the card, as
// the card preparation calls it) for cards of 1,000, 10,000 and 30,000 recordings, laid out as
// the recorder makes them: numbered in turn, 1,000 to a folder (the folder is the number's first
// two digits), a minute apart, every 50th an event recording. Beside it the floor any rebuild
// pays: a plain walk over the same folders that lists and stats every file. Runs alternate
// between the two; medians of wall and CPU time and of the pairs' ratios are printed, and how
// the rebuild grows from one size to the next (a rebuild that grows with the files alone grows
// as the counts do). Never fails on time.
//
//   index_rebuild_bench [--tiny] [--runs R] [--files N ...]
//   (defaults: 1000 10000 30000 files, 5 runs; --tiny: 100 and 300 files, 1 run)
#include "bench_util.h"

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board_path.h"
#include "index_file.h"
#include "sd_func.h"

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

void MakeDirs(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
    }
}

double ProcessCpu() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A card of `files` recordings under the board root `root`.
bool MakeCard(const std::string& root, int files) {
    ::nftw((root + "/mnt").c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    for (int d = 0; d < 100; ++d) {
        char sub[64];
        std::snprintf(sub, sizeof sub, "/mnt/mmc0_p1/DATA/%02d", d);
        MakeDirs(root + sub);
    }
    MakeDirs(root + "/mnt/mmc0_p2/DATA");
    const time_t start = 1700000000;
    for (int n = 0; n < files; ++n) {
        char path[256];
        std::snprintf(path, sizeof path, "%s/mnt/mmc0_p1/DATA/%02d/%s%05d.ASF", root.c_str(), n / 1000,
                      n % 50 == 49 ? "SAVE" : "FILE", n);
        FILE* f = std::fopen(path, "w");
        if (f == nullptr) return false;
        std::fclose(f);
        const struct timespec t[2] = {{start + 60 * n, 0}, {start + 60 * n, 0}};
        if (::utimensat(AT_FDCWD, path, t, 0) != 0) return false;
    }
    return true;
}

// The floor: every folder listed and every entry stat-ed; the files found.
int WalkAndStat(const std::string& root) {
    int found = 0;
    for (int d = 0; d < 100; ++d) {
        char folder[256];
        std::snprintf(folder, sizeof folder, "%s/mnt/mmc0_p1/DATA/%02d", root.c_str(), d);
        DIR* dir = ::opendir(folder);
        if (dir == nullptr) continue;
        while (const struct dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            const std::string path = std::string(folder) + "/" + e->d_name;
            struct stat st;
            if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ++found;
        }
        ::closedir(dir);
    }
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes = {1000, 10000, 30000};
    int runs = 5;
    bool sized = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tiny") == 0) {
            sizes = {100, 300};
            runs = 1;
        } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc) {
            if (!sized) sizes.clear();
            sized = true;
            while (i + 1 < argc && argv[i + 1][0] != '-') sizes.push_back(std::max(1, std::atoi(argv[++i])));
        } else {
            std::fprintf(stderr, "usage: index_rebuild_bench [--tiny] [--runs R] [--files N ...]\n");
            return 2;
        }
    }
    char templ[] = "/tmp/kavri-rebuild-bench-XXXXXX";
    if (::mkdtemp(templ) == nullptr) return 1;
    const std::string root = templ;
    ::setenv(kBoardRootEnv, root.c_str(), 1);
    MakeDirs(root + "/usr/local/sbin");
    if (FILE* f = std::fopen((root + "/usr/local/sbin/log_record").c_str(), "w")) {
        std::fputs("#!/bin/sh\nexit 0\n", f);
        std::fclose(f);
        ::chmod((root + "/usr/local/sbin/log_record").c_str(), 0755);
    }
    // The rebuild's console goes to a file; the results to the terminal.
    std::fflush(stdout);
    FILE* results = ::fdopen(::dup(STDOUT_FILENO), "w");
    std::setvbuf(results, nullptr, _IOLBF, 0);
    if (std::freopen((root + "/console.log").c_str(), "w", stdout) == nullptr) return 1;

    char index_path[256];
    std::snprintf(index_path, sizeof index_path, kIndexFilePathFormat, kIndexMount);
    const std::string index_file = BoardPath(index_path);
    std::fprintf(results, "index rebuild at power-up (no index file), %d alternating runs per size, medians\n", runs);
    std::fprintf(results, "%8s %12s %12s %12s %12s %10s %10s\n", "files", "rebuild s", "rebuild cpu", "walk+stat s",
                 "walk cpu", "ratio", "growth");
    int rc = 0;
    double previous = 0;
    int previous_files = 0;
    for (int files : sizes) {
        if (!MakeCard(root, files)) {
            std::fprintf(results, "index_rebuild_bench: cannot make the card\n");
            rc = 1;
            break;
        }
        std::vector<double> wall, cpu, fwall, fcpu, ratio;
        for (int r = 0; r < runs && rc == 0; ++r) {
            double w = 0, c = 0, fw = 0, fc = 0;
            for (int k = 0; k < 2; ++k) {
                if ((k == 0) == (r % 2 == 0)) {
                    ::remove(index_file.c_str());
                    SDC_Info_t info = {};
                    info.latestindex = -1;
                    const double t0 = MonotonicSeconds(), c0 = ProcessCpu();
                    const int got = PrepareIndexFile(kRecordMount, &info);
                    w = MonotonicSeconds() - t0;
                    c = ProcessCpu() - c0;
                    if (got != 0 || info.NumOfFiles != files || info.latestindex != files - 1) {
                        std::fprintf(results, "index_rebuild_bench: the rebuild found %d of %d recordings\n",
                                     info.NumOfFiles, files);
                        rc = 1;
                    }
                } else {
                    const double t0 = MonotonicSeconds(), c0 = ProcessCpu();
                    const int found = WalkAndStat(root);
                    fw = MonotonicSeconds() - t0;
                    fc = ProcessCpu() - c0;
                    if (found != files) rc = 1;
                }
            }
            wall.push_back(w);
            cpu.push_back(c);
            fwall.push_back(fw);
            fcpu.push_back(fc);
            ratio.push_back(w / std::max(fw, 1e-9));
        }
        if (rc != 0) break;
        const double m = Median(wall);
        char growth[32] = "-";
        if (previous > 0) {
            std::snprintf(growth, sizeof growth, "%.1fx/%.1fx", m / previous,
                          static_cast<double>(files) / previous_files);
        }
        std::fprintf(results, "%8d %12.4f %12.4f %12.4f %12.4f %10.2f %10s\n", files, m, Median(cpu), Median(fwall),
                     Median(fcpu), Median(ratio), growth);
        previous = m;
        previous_files = files;
    }
    std::fprintf(results, "(ratio: rebuild / walk+stat, medians of the pairs; growth: rebuild time / files, "
                          "against the size before)\n");
    std::fflush(stdout);
    ::nftw(root.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    return rc;
}
