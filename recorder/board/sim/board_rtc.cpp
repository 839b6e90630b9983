/*
 * Simulates the board's real-time clock with files under the board root. Opening succeeds only for
 * the RTC device path, and only when a simulated board exists. Setting the time appends a line to
 * a journal and rewrites the driver's status file. RtcSimLastSetting reads the journal back for
 * tests. The marker files absent and fail_set in <root>/sim/rtc make open or set fail. The handle
 * is a fixed number, so the files hold all the state.
 */
#include "board_rtc.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "board_path.h"

namespace {

// The one handle RtcOpen gives out; RtcSetTime and RtcClose reject any other value with -EBADF.
constexpr int kHandle = 3;

std::string SimFile(const char* name) { return BoardRoot() + "/sim/rtc/" + name; }

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The ranges are those of struct tm fields: tm_year 70..1100 admits years 1970 to 3000 once 1900
// is added. Day 31 passes for every month.
bool InRange(const RtcTime& t) {
    return t.tm_year >= 70 && t.tm_year <= 1100 && t.tm_mon >= 0 && t.tm_mon <= 11 &&
           t.tm_mday >= 1 && t.tm_mday <= 31 && t.tm_hour >= 0 && t.tm_hour <= 23 &&
           t.tm_min >= 0 && t.tm_min <= 59 && t.tm_sec >= 0 && t.tm_sec <= 59;
}

}  // namespace

int RtcOpen(const char* board_path) {
    if (board_path == nullptr || std::string(board_path) != kRtcDevicePath) return -ENOENT;
    // Without a simulated board there is no clock to set (and the PC's is never touched).
    if (BoardRoot().empty() || Exists(SimFile("absent"))) return -ENOENT;
    return kHandle;
}

int RtcSetTime(int rtc, const RtcTime& t) {
    if (rtc != kHandle) return -EBADF;
    if (!InRange(t)) return -EINVAL;
    if (Exists(SimFile("fail_set"))) return -EIO;
    char date[48];
    char time[48];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    std::snprintf(time, sizeof time, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
    ::mkdir((BoardRoot() + "/sim").c_str(), 0755);
    ::mkdir((BoardRoot() + "/sim/rtc").c_str(), 0755);
    {
        std::ofstream journal(SimFile("journal"), std::ios::app);
        journal << date << ' ' << time << '\n';
        // Checked after writing, so a failed open or write returns -EIO before the driver file is
        // touched.
        if (!journal) return -EIO;
    }
    // The driver file changes in one step.
    const std::string proc = BoardPath(kRtcDriverFile);
    const std::string tmp = proc + ".new";
    {
        std::ofstream f(tmp, std::ios::trunc);
        f << "rtc_time\t: " << time << "\nrtc_date\t: " << date << "\n24hr\t\t: yes\n";
        if (!f) return 0;  // the clock is set; only its driver file could not be shown
    }
    ::rename(tmp.c_str(), proc.c_str());
    return 0;
}

int RtcClose(int rtc) { return rtc == kHandle ? 0 : -EBADF; }

// Counts the journal's non-empty lines and keeps the last. When the journal is missing or empty,
// it returns false with *settings 0 and *when empty.
bool RtcSimLastSetting(std::string* when, int* settings) {
    std::ifstream f(SimFile("journal"));
    std::string line;
    std::string last;
    int n = 0;
    while (std::getline(f, line)) {
        if (line.empty()) continue;
        last = line;
        ++n;
    }
    if (settings != nullptr) *settings = n;
    if (when != nullptr) *when = last;
    return n > 0;
}
