/*
 * Drives the simulated GPS receiver, G-sensor and clock. SimGpsPort turns the board's serial port
 * into a pseudo-terminal. Open creates the terminal, the link and the FIFO; Start runs a thread
 * that copies FIFO bytes to the port; Close wakes that thread through a pipe, joins it and
 * releases everything. SimGps runs as a separate command: it writes an NMEA log into that FIFO,
 * grouped and paced in board time. SimGsensor checks a CSV of samples before any of them reaches
 * GsSimPlay, and SimRtcState formats the clock's last setting.
 */
#include "sim_receivers.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "board_clock.h"
#include "board_gsensor.h"
#include "board_rtc.h"

namespace {

constexpr const char* kPortLink = "/dev/ttymxc1";
constexpr const char* kGpsFifo = "/sim/gps.in";
constexpr double kMaxGroupGap = 60.0;  // longer gaps in a log's times are played as one second

// Retries on EINTR and continues after partial writes; an error or a zero-length write returns
// false.
bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Seconds of the day of a sentence's UTC time field, or -1 when it has none.
double SentenceTime(const std::string& line) {
    // The type is the three characters after "$" and a two-letter talker, so "$GPRMC" gives "RMC".
    // GLL carries its time in field 5, and the other listed types carry it in field 1.
    if (line.size() < 7 || line[0] != '$') return -1;
    const std::string type = line.substr(3, 3);
    int field = 0;
    if (type == "RMC" || type == "GGA" || type == "ZDA" || type == "GNS" || type == "GBS" ||
        type == "GST" || type == "GRS") {
        field = 1;
    } else if (type == "GLL") {
        field = 5;
    } else {
        return -1;
    }
    std::vector<std::string> fields;
    std::string f;
    // The checksum after '*' is cut off first, so it can never be read as part of a field.
    std::istringstream in(line.substr(0, line.find('*')));
    while (std::getline(in, f, ',')) fields.push_back(f);
    if (static_cast<int>(fields.size()) <= field) return -1;
    const std::string& t = fields[static_cast<size_t>(field)];
    if (t.size() < 6) return -1;
    for (int i = 0; i < 6; ++i) {
        if (t[static_cast<size_t>(i)] < '0' || t[static_cast<size_t>(i)] > '9') return -1;
    }
    // A fraction counts only when at least one digit follows the dot. For example, "123519.50"
    // gives 12*3600 + 35*60 + 19 + 0.50 = 45319.5 seconds.
    const double frac = t.size() > 7 && t[6] == '.' ? std::atof(t.c_str() + 6) : 0.0;
    return std::atoi(t.substr(0, 2).c_str()) * 3600.0 + std::atoi(t.substr(2, 2).c_str()) * 60.0 +
           std::atoi(t.substr(4, 2).c_str()) + frac;
}

void SleepBoardSeconds(double s) { BoardSleepUs(static_cast<int64_t>(s * 1e6)); }

}  // namespace

// Creates or empties the G-sensor offsets file under the root; false when it cannot be opened.
bool SimReceiversCreate(const std::string& root) {
    std::ofstream f(root + kGSensorOffsetFile, std::ios::trunc);
    return static_cast<bool>(f);
}

bool SimGpsPort::Open(const std::string& root) {
    root_ = root;
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    char name[128];
    // On any failure, Close resets every descriptor to -1, so a later Open or the destructor
    // starts from a clean state.
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name, sizeof name) != 0) {
        std::perror("kavri_sim: GPS port (pseudo-terminal)");
        Close();
        return false;
    }
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    // Raw until Kavri sets the port up: nothing is echoed or changed on the way.
    struct termios tio;
    if (::tcgetattr(master_, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(master_, TCSANOW, &tio);
    }
    // Any existing link is removed first, so symlink does not fail with EEXIST when an earlier run
    // left one behind.
    const std::string link = root + kPortLink;
    ::unlink(link.c_str());
    const std::string fifo = root + kGpsFifo;
    struct stat st;
    // A path that is missing, or that exists but is not a FIFO, is replaced with a new FIFO
    // readable only by the owner.
    if (::stat(fifo.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
        ::unlink(fifo.c_str());
        ::mkfifo(fifo.c_str(), 0600);
    }
    // Opened for reading and writing, so that the FIFO never reports an end between players.
    fifo_ = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    // stop_ is the pipe that Close writes to in order to end Forward's poll.
    if (::symlink(name, link.c_str()) != 0 || fifo_ < 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
        std::perror("kavri_sim: GPS port");
        Close();
        return false;
    }
    return true;
}

void SimGpsPort::Start() {
    // Runs only after a successful Open, and at most one thread runs at a time.
    if (master_ >= 0 && !thread_.joinable()) thread_ = std::thread(&SimGpsPort::Forward, this);
}

void SimGpsPort::Forward() {
    char buf[4096];
    for (;;) {
        struct pollfd p[2] = {{fifo_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        // The 200 ms timeout makes the port's output drain run at least that often, even when the
        // FIFO is quiet. A byte on the stop pipe ends the thread.
        if (::poll(p, 2, 200) < 0 && errno != EINTR) return;
        if (p[1].revents != 0) return;
        // Nothing comes back from the port that anyone reads: drain it.
        while (::read(master_, buf, sizeof buf) > 0) {
        }
        if ((p[0].revents & POLLIN) == 0) continue;
        // Reads at most 4096 bytes per wakeup. The nonblocking master makes a full port return
        // EAGAIN instead of stalling the thread.
        const ssize_t n = ::read(fifo_, buf, sizeof buf);
        for (ssize_t done = 0; n > 0 && done < n;) {
            const ssize_t w = ::write(master_, buf + done, static_cast<size_t>(n - done));
            if (w > 0) {
                done += w;
            } else if (w < 0 && errno == EAGAIN) {
                // The port's input is full (Kavri does not read it): what does not fit is lost,
                // as on a serial line.
                break;
            } else if (w < 0 && errno != EINTR) {
                break;
            }
        }
    }
}

void SimGpsPort::Close() {
    if (thread_.joinable()) {
        // One byte on the stop pipe wakes Forward's poll; the join waits until the thread has
        // stopped using the descriptors closed below.
        const char c = 0;
        if (::write(stop_[1], &c, 1) != 1) std::perror("kavri_sim: GPS port");
        thread_.join();
    }
    // Each descriptor is set to -1 after it is closed, and root_ is cleared, so a second Close
    // (for example, from the destructor) does nothing more.
    for (int* fd : {&master_, &fifo_, &stop_[0], &stop_[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    if (!root_.empty()) ::unlink((root_ + kPortLink).c_str());
    root_.clear();
}

int SimGps(const std::string& root, const std::vector<std::string>& args) {
    if (args.size() != 1) return 2;
    std::ifstream in(args[0], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "kavri_sim: cannot read %s\n", args[0].c_str());
        return 1;
    }
    std::vector<std::string> lines;
    bool timed = false;
    // The whole log is read first; trailing CR/LF are stripped, blank lines are skipped, and a
    // single timed sentence makes the whole log play by its times.
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (line.empty()) continue;
        if (SentenceTime(line) >= 0) timed = true;
        lines.push_back(line);
    }

    // The run forwards the FIFO to the port; wait a little for a board that is starting.
    std::signal(SIGPIPE, SIG_IGN);
    int fd = -1;
    // A nonblocking write-only open of a FIFO fails while no reader has it open, so this retries
    // 100 times at 100 ms, about ten seconds in all.
    for (int i = 0; i < 100 && fd < 0; ++i) {
        fd = ::open((root + kGpsFifo).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) ::usleep(100000);
    }
    if (fd < 0) {
        std::fprintf(stderr, "kavri_sim: the board's GPS port is not there (is Kavri running?)\n");
        return 1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    // Groups: sentences of one time (a log with times), or of one receiver cycle, a new cycle
    // beginning when a sentence type comes again (a log without times, one group a second).
    int groups = 0;
    // Timed example: times 100, 100, 101 give two groups with one second between them. Lines
    // without a time stay in the current group.
    double group_time = -1;
    std::vector<std::string> group_types;
    for (const std::string& line : lines) {
        double wait = 0;
        bool new_group = groups == 0;
        if (timed) {
            const double t = SentenceTime(line);
            if (t >= 0 && group_time >= 0 && t != group_time) {
                wait = t - group_time;
                // Crossing midnight: from 86399 to 5 gives -86394 + 86400 = 6 seconds.
                if (wait < 0) wait += 86400;
                if (wait > kMaxGroupGap) wait = 1;
                new_group = true;
            }
            if (t >= 0) group_time = t;
        } else {
            // Untimed logs key on talker plus type ("GPRMC"); the first repeat within the current
            // cycle starts a new group one second later.
            const std::string type = line.size() >= 6 && line[0] == '$' ? line.substr(1, 5) : std::string();
            bool seen = false;
            for (const std::string& g : group_types) seen = seen || (!type.empty() && g == type);
            if (seen) {
                wait = 1;
                group_types.clear();
                new_group = true;
            }
            if (!type.empty()) group_types.push_back(type);
        }
        // Sleeps only between groups, never before the first one.
        if (new_group && groups > 0) SleepBoardSeconds(wait);
        if (new_group) ++groups;
        const std::string bytes = line + "\r\n";
        if (!WriteAll(fd, bytes.data(), bytes.size())) {
            std::fprintf(stderr, "kavri_sim: the board's GPS port went away\n");
            ::close(fd);
            return 1;
        }
    }
    ::close(fd);
    std::printf("kavri_sim: %zu lines in %d groups played to the GPS port\n", lines.size(), groups);
    return 0;
}

namespace {

// A wrong G-sensor file is a wrong use: one line naming the line and the word; status 2.
int BadSamples(const std::string& file, int line, const std::string& what) {
    std::fprintf(stderr, "kavri_sim: gsensor: %s line %d: %s (expected \"time ms, x, y, z[, flags]\"); "
                 "nothing was played; see kavri_sim --help\n", file.c_str(), line, what.c_str());
    return 2;
}

// A whole number in a column: decimal (a leading zero is no octal prefix), or hexadecimal after
// 0x where `hex` allows it; spaces around it are allowed.
bool ParseColumn(std::string text, bool hex, long long* value) {
    while (!text.empty() && text.front() == ' ') text.erase(0, 1);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    // For example, " -0x1F" with hex allowed gives base 16 and -31. A leading zero stays decimal,
    // because the base is fixed at 10.
    int base = 10;
    size_t digits = text.size() > 0 && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (hex && text.size() > digits + 2 && text[digits] == '0' && (text[digits + 1] == 'x' || text[digits + 1] == 'X')) {
        base = 16;
        digits += 2;
    }
    // Rejects text that has only a sign or a 0x prefix, and anything longer than 24 characters.
    if (digits == text.size() || text.size() > 24) return false;
    for (size_t i = digits; i < text.size(); ++i) {
        if (base == 10 ? !std::isdigit(static_cast<unsigned char>(text[i]))
                       : !std::isxdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    errno = 0;
    char* end = nullptr;
    *value = std::strtoll(text.c_str(), &end, base);
    // Overflow sets ERANGE in errno, so a number too large for long long is rejected.
    return errno == 0 && end != nullptr && *end == '\0';
}

}  // namespace

int SimGsensor(const std::vector<std::string>& args) {
    if (args.size() != 1) return 2;
    std::ifstream in(args[0]);
    if (!in) {
        std::fprintf(stderr, "kavri_sim: gsensor: cannot read \"%s\"; see kavri_sim --help\n", args[0].c_str());
        return 2;
    }
    static const char* const kColumns[] = {"time", "x", "y", "z", "flags"};
    std::vector<GsSimSample> samples;
    // Comment and blank lines are counted too, so the line numbers in messages match the file.
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::istringstream cols(line);
        for (std::string c; std::getline(cols, c, ',');) f.push_back(c);
        // A heading line: its first column is no number.
        if (number == 1 && !f.empty() && (f[0].empty() || std::strchr("0123456789+-", f[0][0]) == nullptr)) continue;
        // Four columns leave flags at 0; five give flags, the only column read in hexadecimal.
        if (f.size() != 4 && f.size() != 5) {
            return BadSamples(args[0], number, std::to_string(f.size()) + (f.size() == 1 ? " column" : " columns"));
        }
        long long v[5] = {0, 0, 0, 0, 0};
        for (size_t i = 0; i < f.size(); ++i) {
            const std::string column = kColumns[i];
            if (!ParseColumn(f[i], i == 4, &v[i])) {
                return BadSamples(args[0], number, column + " \"" + f[i] + "\" is not a whole number");
            }
            // Time runs from 0 up, x, y and z from -128 to 127, and flags from 0 to 0xFFFFFFFF.
            const long long min = i == 0 || i == 4 ? 0 : -128;
            const long long max = i == 0 ? INT64_MAX : i == 4 ? 0xFFFFFFFFLL : 127;
            if (v[i] < min || v[i] > max) {
                return BadSamples(args[0], number, column + " \"" + f[i] + "\" is not from " + std::to_string(min) +
                                  (i == 0 ? " up" : " to " + std::to_string(max)));
            }
        }
        // Equal times are allowed; only a time earlier than the one before it is refused.
        if (!samples.empty() && v[0] < samples.back().t_ms) {
            return BadSamples(args[0], number, "time \"" + f[0] + "\" is before the time of the sample before (" +
                              std::to_string(samples.back().t_ms) + ")");
        }
        samples.push_back(GsSimSample{v[0], static_cast<int>(v[1]), static_cast<int>(v[2]),
                                      static_cast<int>(v[3]), static_cast<uint32_t>(v[4])});
    }
    // GsSimPlay reports failure as a negative errno value, so -rc is what is passed to strerror.
    const int rc = GsSimPlay(samples);
    if (rc != 0) {
        std::fprintf(stderr, "kavri_sim: the G-sensor could not take the samples: %s\n", std::strerror(-rc));
        return 1;
    }
    std::printf("kavri_sim: %zu G-sensor samples over %lld ms handed to the G-sensor\n", samples.size(),
                static_cast<long long>(samples.empty() ? 0 : samples.back().t_ms));
    return 0;
}

std::string SimRtcState() {
    std::string when;
    int settings = 0;
    if (!RtcSimLastSetting(&when, &settings)) return "rtc: never set";
    // "setting" is singular only for a count of exactly one.
    return "rtc: " + when + " (" + std::to_string(settings) + (settings == 1 ? " setting)" : " settings)");
}
