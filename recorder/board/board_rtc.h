// The board's real-time clock ("/dev/rtc") as a small interface of our own: open, set the time,
// close. Every call returns 0 (or a handle) on success and a negated error number on failure,
// as the device's requests fail.
//
// This implementation is the simulated clock of a simulated board; the board's own (its RTC
// driver's set-time request) is not part of the PC build, and the PC's clock is never touched.
// The simulated clock:
// - is present on a simulated board (KAVRI_BOARD_ROOT set) unless <root>/sim/rtc/absent exists;
// - keeps every time it is set as one line "YYYY-MM-DD hh:mm:ss" in <root>/sim/rtc/journal;
// - shows the time last set in its driver file "/proc/driver/rtc" ("rtc_time", "rtc_date"
//   lines as the board's driver prints them);
// - refuses a setting with EIO while <root>/sim/rtc/fail_set exists.
#ifndef KAVRI_BOARD_RTC_H
#define KAVRI_BOARD_RTC_H

#include <string>

constexpr const char* kRtcDevicePath = "/dev/rtc";
constexpr const char* kRtcDriverFile = "/proc/driver/rtc";

// The clock's time, as the set-time request takes it: year since 1900, month 0-11.
struct RtcTime {
    int tm_sec;
    int tm_min;
    int tm_hour;
    int tm_mday;
    int tm_mon;
    int tm_year;
};

// A handle (0 or more), or -ENOENT when the device does not exist.
int RtcOpen(const char* board_path);
// Sets the clock: -EINVAL for a time out of range (month, day, hour, minute, second, a year
// before 1970), -EIO when the device refuses, -EBADF for a bad handle.
int RtcSetTime(int rtc, const RtcTime& time);
int RtcClose(int rtc);

// The simulated clock's last setting ("YYYY-MM-DD hh:mm:ss") and the number of settings made
// on the board; false when it was never set.
bool RtcSimLastSetting(std::string* when, int* settings);

#endif
