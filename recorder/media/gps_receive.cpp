#include "gps_receive.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "board_clock.h"
#include "board_path.h"
#include "board_wallclock.h"
#include "dr_ringbuf.h"
#include "dr_syslog.h"
#include "dr_time.h"
#include "telemetry_records.h"

namespace {

constexpr const char* kUnit = "GpsReceiveThread";
constexpr int64_t kIdleWaitUs = 100000;    // wait for the next character outside a sentence
constexpr int64_t kInsideWaitUs = 20000;   // inside a sentence (about 19 characters at 9600 baud)
constexpr int kNoLineSeconds = 10;
constexpr int kRtcIntervalSeconds = 3600;
constexpr int kRtcOffsetSeconds = 9 * 3600;
constexpr int kGpsRecordSize = static_cast<int>(sizeof(gps_buffer));

// The line without its carriage return, for log lines.
std::string Shown(const char* line) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
    return s;
}

// The line for log lines, each byte outside printable ASCII shown as "?".
std::string Printable(const std::string& line) {
    std::string s = line;
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
    for (char& c : s) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
    }
    return s;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool Digits(const char* s, int n) {
    for (int i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
}

int Two(const char* s) { return (s[0] - '0') * 10 + (s[1] - '0'); }

bool AllDigits(const std::string& s) {
    return !s.empty() && Digits(s.c_str(), static_cast<int>(s.size()));
}

// Digits (exactly `whole` of them before the point, or at least one when `whole` is 0), then
// optionally a point and further digits.
bool Decimal(const std::string& s, size_t whole) {
    const size_t point = s.find('.');
    const std::string head = s.substr(0, point);
    if (!AllDigits(head) || (whole != 0 && head.size() != whole)) return false;
    if (point == std::string::npos) return true;
    const std::string tail = s.substr(point + 1);
    return tail.empty() || AllDigits(tail);
}

bool OneOf(const std::string& s, const char* letters) {
    return s.size() == 1 && std::strchr(letters, s[0]) != nullptr;
}

// A coordinate (`whole` digits of degrees and minutes) and its hemisphere: both empty, or both
// there.
bool Coordinate(const std::string& value, const std::string& side, size_t whole, const char* sides) {
    if (value.empty() && side.empty()) return true;
    return Decimal(value, whole) && OneOf(side, sides);
}

// Opens and sets up the serial port: 9600 baud, 8 data bits, no parity, 1 stop bit, receiver
// on, modem lines ignored, input parity errors ignored, raw output and input, reads of at least
// one character without a timer. The descriptor, or -1.
int gps_open() {
    const std::string path = BoardPath(kGpsPortPath);
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::printf("GPS : Error :: COM Open Error %s\n", kGpsPortPath);
        return -1;
    }
    struct termios tio;
    std::memset(&tio, 0, sizeof tio);
    tio.c_cflag = CS8 | CLOCAL | CREAD;
    tio.c_iflag = IGNPAR;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    ::tcflush(fd, TCIFLUSH);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        std::printf("GPS : Error :: Can not setup COM\n");
        ::close(fd);
        return -1;
    }
    return fd;
}

void gps_close(int fd) {
    if (fd >= 0) ::close(fd);
}

// One byte, or -1 when nothing was read.
int get_serial_char(int fd) {
    unsigned char c;
    return ::read(fd, &c, 1) == 1 ? c : -1;
}

// Waits up to `usec` of board time for the port to have something to read. A port whose far
// end has gone (a hang-up) reports that at once, so the wait then sleeps instead.
void WaitForInput(int fd, int64_t usec) {
    const unsigned scale = BoardTimeScale();
    int ms = static_cast<int>(usec / 1000 / (scale > 0 ? scale : 1));
    if (ms < 1) ms = 1;
    struct pollfd p = {fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, ms);
    if (rc < 0 && errno == EINTR) return;
    if (rc < 0 || (rc > 0 && (p.revents & POLLIN) == 0)) dr_usleep(static_cast<long>(usec));
}

void LogRtcFailure(const char* line, const char* message) {
    std::printf("%s\n", line);
    DR_SysLog(0, message, kUnit, "UpdateRMC_RTC", __LINE__, 0);
}

// Seconds counting for the clock and the no-data rule.
void CountSeconds(GpsReceiver& gps) {
    const int64_t now = BoardMonotonicUs();
    if (now < 0) {
        std::printf("failed to gettimeofday\n");
        return;
    }
    while (now - gps.second_start_us > 1000000) {
        gps.rtccnt++;
        gps.second_start_us += 1000000;
    }
}

}  // namespace

bool GpsReceiverMissing(GpsReceiver& gps) {
    CountSeconds(gps);
    return gps.rtccnt >= kNoLineSeconds && gps.lines == 0;
}

bool GpsLinePrintable(const char* line, int length) {
    for (int i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (c == '\r' && i == length - 1) continue;
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

bool IsRmcSentence(const char* line) {
    if (std::strncmp(line, "$GPRMC", 6) != 0) return false;
    const char next = line[6];
    return next == ',' || next == '*' || next == '\r' || next == '\n' || next == '\0';
}

bool RmcFieldsWellFormed(const char* line) {
    if (!IsRmcSentence(line)) return false;
    std::vector<std::string> f;
    std::string field;
    const char* p = line + 6;
    for (; *p != '\0' && *p != '*' && *p != '\r' && *p != '\n'; ++p) {
        if (*p == ',') {
            f.push_back(field);
            field.clear();
        } else {
            field += *p;
        }
    }
    f.push_back(field);  // f[0] is what stands between the name and the first comma: nothing
    if (f.size() < static_cast<size_t>(kRmcMinWords) || f.size() > static_cast<size_t>(kRmcMaxWords)) return false;
    const auto empty_or = [](const std::string& s, bool ok) { return s.empty() || ok; };
    return f[0].empty() &&
           empty_or(f[1], Decimal(f[1], 6)) &&                               // time hhmmss[.sss]
           OneOf(f[2], "AV") &&                                              // status
           Coordinate(f[3], f[4], 4, "NS") && Coordinate(f[5], f[6], 5, "EW") &&
           empty_or(f[7], Decimal(f[7], 0)) && empty_or(f[8], Decimal(f[8], 0)) &&  // speed, course
           empty_or(f[9], f[9].size() == 6 && AllDigits(f[9])) &&            // date ddmmyy
           empty_or(f[10], Decimal(f[10], 0)) && empty_or(f[11], OneOf(f[11], "EW")) &&
           (f.size() < 13 || OneOf(f[12], "ADEFMNPRS")) &&                   // mode indicator
           (f.size() < 14 || OneOf(f[13], "SCUV"));                          // navigational status
}

bool RmcRecordable(const GPRMC_Struct_t& rmc) {
    return rmc.wordIdx >= kRmcMinWords && rmc.wordIdx <= kRmcMaxWords && rmc.wellFormed != 0 &&
           !RmcChecksumWrong(rmc);
}

bool RmcChecksumWrong(const GPRMC_Struct_t& rmc) {
    return rmc.checkSumPresent != 0 && (rmc.getCheckSum < 0 || rmc.getCheckSum != rmc.CalcCheckSum);
}

int ParseGPRMC(const char* line, GPRMC_Struct_t* rmc) {
    std::memset(rmc, 0, sizeof *rmc);
    rmc->getCheckSum = -1;
    if (line == nullptr || line[0] != '$') return 0;
    int pos = 0;        // characters in the current field
    int sum_pos = 0;    // characters after "*"
    bool in_sum = false;
    bool sum_overlong = false;
    auto end_field = [&]() {
        if (rmc->wordIdx == 2 && pos > 0 && rmc->wordIdx < kRmcWords) {
            const char s = rmc->words[2][0];
            rmc->dataValid = s == 'A' ? 1 : (s == 'V' ? 0 : -1);
        }
        rmc->wordIdx++;
        pos = 0;
    };
    for (const char* p = line; *p != '\0' && *p != '\r' && *p != '\n'; ++p) {
        const char c = *p;
        if (in_sum) {
            if (sum_pos < kRmcWordSize - 1) {
                rmc->szCheckSum[sum_pos++] = c;
            } else {
                sum_overlong = true;
            }
            continue;
        }
        if (c == '*') {
            end_field();
            in_sum = true;
            rmc->checkSumPresent = 1;
            continue;
        }
        if (p != line) rmc->CalcCheckSum ^= static_cast<unsigned char>(c);
        if (c == ',') {
            end_field();
            continue;
        }
        if (rmc->wordIdx >= kRmcWords || pos >= kRmcWordSize - 1) {
            rmc->overlong = 1;
            continue;
        }
        rmc->words[rmc->wordIdx][pos++] = c;
    }
    if (!in_sum) end_field();
    if (rmc->wordIdx > kRmcWords) rmc->overlong = 1;
    rmc->wellFormed = RmcFieldsWellFormed(line) ? 1 : 0;
    if (rmc->checkSumPresent != 0 && sum_pos == 2 && !sum_overlong) {
        const int hi = HexValue(rmc->szCheckSum[0]);
        const int lo = HexValue(rmc->szCheckSum[1]);
        if (hi >= 0 && lo >= 0) rmc->getCheckSum = hi * 16 + lo;
    }
    return rmc->dataValid == 1 && rmc->overlong == 0 && !RmcChecksumWrong(*rmc) ? 1 : 0;
}

int RmcClockTime(const GPRMC_Struct_t& rmc, const char* line, RtcTime* out) {
    const char* t = rmc.words[1];
    const char* d = rmc.words[9];
    const bool time_ok = std::strlen(t) >= 6 && Digits(t, 6) && (t[6] == '\0' || t[6] == '.') &&
                         Two(t) <= 23 && Two(t + 2) <= 59 && Two(t + 4) <= 59;
    if (!time_ok) {
        std::printf("GPS : UpdateRMC_RTC() rmc format error [%s]T\n", Shown(line).c_str());
        return -1;
    }
    std::printf("GPS : Received UTC Time is [%s]\n", t);
    struct tm tm = {};
    tm.tm_hour = Two(t);
    tm.tm_min = Two(t + 2);
    tm.tm_sec = Two(t + 4);
    std::printf("GPS : rtc hour[%d] min[%d] sec[%d]\n", tm.tm_hour, tm.tm_min, tm.tm_sec);

    const bool date_ok = std::strlen(d) == 6 && Digits(d, 6) && Two(d) >= 1 && Two(d) <= 31 &&
                         Two(d + 2) >= 1 && Two(d + 2) <= 12;
    if (date_ok) {
        tm.tm_mday = Two(d);
        tm.tm_mon = Two(d + 2) - 1;
        tm.tm_year = 100 + Two(d + 4);
    }
    // A day the month does not have (31 April) comes back as another date.
    struct tm check = tm;
    const time_t utc = date_ok ? ::timegm(&check) : static_cast<time_t>(-1);
    if (!date_ok || utc == static_cast<time_t>(-1) || check.tm_mday != tm.tm_mday || check.tm_mon != tm.tm_mon) {
        std::printf("GPS : UpdateRMC_RTC() rmc format error [%s]D\n", Shown(line).c_str());
        return -1;
    }
    std::printf("GPS : Received UTC Date is [%s]\n", d);
    std::printf("GPS : rtc year[%d] mon[%d] mday[%d]\n", tm.tm_year, tm.tm_mon, tm.tm_mday);

    // The unit's clock keeps Japan time: UTC plus 9 hours, whatever the zone of the process.
    const time_t local = utc + kRtcOffsetSeconds;
    struct tm lt;
    if (::gmtime_r(&local, &lt) == nullptr) return -1;
    *out = RtcTime{lt.tm_sec, lt.tm_min, lt.tm_hour, lt.tm_mday, lt.tm_mon, lt.tm_year};
    return 0;
}

int UpdateRMC_RTC(GpsReceiver& gps, const char* line) {
    std::printf("GPS : Start updating RTC !![%s]\n", Shown(line).c_str());
    RtcTime t;
    if (RmcClockTime(gps.rmc, line, &t) != 0) return -1;
    const int rtc = RtcOpen(kRtcDevicePath);
    if (rtc < 0) {
        LogRtcFailure("GPS : RTC device open error", "Failure of opening the device.");
        return -1;
    }
    if (RtcSetTime(rtc, t) != 0) {
        LogRtcFailure("GPS : RTC device write error", "Failure of writing to buffer.");
        RtcClose(rtc);
        return -1;
    }
    if (RtcClose(rtc) != 0) {
        LogRtcFailure("GPS : RTC device close error", "Failure of closing the device.");
        return -1;
    }
    std::printf("GPS : RTC update\n");
    std::ifstream proc(BoardPath(kRtcDriverFile));
    for (std::string l; std::getline(proc, l);) std::printf("%s\n", l.c_str());
    return 0;
}

void put_rmc(GpsReceiver& gps, const char* line) {
    dr_common_t* drc = gps.drc;
    gps_buffer rec = {};
    struct timeval now;
    BoardWallClock(&now);
    rec.time.tv_sec = static_cast<int32_t>(now.tv_sec);
    rec.time.tv_usec = static_cast<int32_t>(now.tv_usec);
    std::strncpy(rec.text, line, kGpsLineMax);
    if (drc->REQ_GPS_CLOSE != 0) return;
    if (DR_GetRingBufferWriteAvailable(&drc->rmc_buf) > kGpsRecordSize - 1) {
        DR_WriteRingBuffer(&drc->rmc_buf, &rec, kGpsRecordSize);
    } else if (!gps.full_logged) {
        gps.full_logged = true;
        std::printf("GPS : #### RMC Buffer is FULL !! ###\n");
    }
}

void ChkRmc(GpsReceiver& gps, const char* line) {
    dr_common_t* drc = gps.drc;
    if (!IsRmcSentence(line)) return;
    if (!GpsLinePrintable(line, static_cast<int>(std::strlen(line)))) {
        std::printf("GPS : Error :: RMC sentence with unprintable characters dropped [%s]\n",
                    Printable(line).c_str());
        return;
    }
    const int valid = ParseGPRMC(line, &gps.rmc);
    if (RmcChecksumWrong(gps.rmc)) {
        std::printf("GPS : Error :: RMC checksum error [%s]\n", Shown(line).c_str());
        return;
    }
    // A receiver that sends checksums sends one with every sentence: a sentence without one was
    // cut short or had its "*" damaged, and nothing else in it can be trusted.
    if (gps.rmc.checkSumPresent != 0) {
        gps.sends_checksums = true;
    } else if (gps.sends_checksums) {
        std::printf("GPS : Error :: RMC sentence without checksum dropped [%s]\n", Shown(line).c_str());
        return;
    }
    if (gps.rmc.wordIdx < kRmcMinWords || gps.rmc.wordIdx > kRmcMaxWords) {
        std::printf("GPS : Error :: RMC sentence of %d fields dropped [%s]\n", gps.rmc.wordIdx,
                    Shown(line).c_str());
        return;
    }
    if (!RmcRecordable(gps.rmc)) {
        std::printf("GPS : Error :: RMC sentence with malformed fields dropped [%s]\n", Shown(line).c_str());
        return;
    }
    if (valid == 1) {
        std::printf("[Recv(%d)cnt[%d]]:%s\n", static_cast<int>(std::strlen(line)), gps.rtccnt,
                    Shown(line).c_str());
        if (!gps.rtc_set || gps.rtccnt > kRtcIntervalSeconds) {
            std::printf("GPS : RTC rtccnt[%d]\n", gps.rtccnt);
            if (UpdateRMC_RTC(gps, line) == 0) {
                gps.rtc_set = true;
                gps.rtccnt = 0;
            }
        }
        drc->GPSReceiveDataValid = 1;
        if (!gps.valid) std::printf("GPS : Receive data is valid !\n");
        gps.valid = true;
    } else {
        drc->GPSReceiveDataValid = 0;
        if (gps.valid) std::printf("GPS : Receive data is invalid ! :%s\n", Shown(line).c_str());
        gps.valid = false;
    }
    if (drc->GPSWriteRmcData != 0 && drc->EncodeStart != 0) put_rmc(gps, line);
}

void GpsReceiveChar(GpsReceiver& gps, int c) {
    if (c == '$') {
        gps.line[0] = '$';
        gps.length = 1;
        gps.inside = true;
    } else if (!gps.inside) {
        return;
    } else if (c == '\n') {
        gps.line[gps.length] = '\0';
        // A byte the line cannot hold as text (a NUL would cut it short) drops the sentence.
        if (GpsLinePrintable(gps.line, gps.length)) {
            ChkRmc(gps, gps.line);
        } else if (IsRmcSentence(gps.line)) {
            std::printf("GPS : Error :: RMC sentence with unprintable characters dropped [%s]\n",
                        Printable(std::string(gps.line, static_cast<size_t>(gps.length))).c_str());
        }
        gps.length = 0;
        gps.lines++;
        gps.inside = false;
        gps.drc->GPSReceiveError = 0;
    } else if (gps.length < kGpsLineMax) {
        gps.line[gps.length++] = static_cast<char>(c);
    } else {
        gps.line[gps.length] = '\0';
        std::printf("GPS : Error :: GPS Recv Overflow %s\n", gps.line);
        gps.length = 0;
        gps.inside = false;
    }
}

void* GpsReceiveThread(void* arg) {
    dr_common_t* drc = static_cast<dr_common_t*>(arg);
    pthread_setname_np(pthread_self(), "GPS");
    GpsReceiver gps;
    gps.drc = drc;
    std::printf("GPS : GPSReceiveThread start [ppid=%d tid=%ld] ###\n", static_cast<int>(::getpid()),
                static_cast<long>(::syscall(SYS_gettid)));
    gps.fd = gps_open();
    if (gps.fd >= 0) {
        gps.second_start_us = BoardMonotonicUs();
        while (drc->REQ_GPS_CLOSE == 0) {
            if (GpsReceiverMissing(gps)) {
                std::printf("GPS : GPS Device is not connected\n");
                DR_SysLog(0, "Fatal error is found in GPS.", kUnit, kUnit, __LINE__, 0);
                drc->REQ_GPS_CLOSE = 1;
                drc->GPSReceiveError = 1;
                continue;
            }
            int c = get_serial_char(gps.fd);
            if (c >= 0 && c != '$' && drc->dummyGPSReceiveError != 0) c = -1;
            if (c >= 0) {
                GpsReceiveChar(gps, c);
            } else {
                // Only an empty port waits; characters between sentences are passed over.
                WaitForInput(gps.fd, gps.inside ? kInsideWaitUs : kIdleWaitUs);
            }
        }
        std::printf("GPS :  closed after open\n");
    }
    std::printf("GPS : closed after init\n");
    gps_close(gps.fd);
    drc->GPS_ALIVE = 0;
    std::printf("GPS : GPS Receive Thread End \n");
    return nullptr;
}
