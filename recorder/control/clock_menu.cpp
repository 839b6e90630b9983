#include "clock_menu.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "app_state.h"
#include "param_ini.h"  // SetBoardClock
#include "osd_windows.h"

namespace {

enum Field { kYear, kMonth, kDay, kHour, kMinute, kSecond, kSetDate };

DATE_DATA_t DateTime;

void SetWeekday(DATE_DATA_t& d) {
    static const char* const kNames[] = {"(Sun)", "(Mon)", "(Tue)", "(Wed)",
                                         "(Thu)", "(Fri)", "(Sat)"};
    const int w = zeller(d.nYear, d.nMonth, d.nDay);
    std::snprintf(d.DayWeek, sizeof d.DayWeek, "%s", w >= 0 && w <= 6 ? kNames[w] : "( ? )");
}

int Wrap(int value, int low, int high) {
    if (value < low) return high;
    if (value > high) return low;
    return value;
}

void ClampDay(DATE_DATA_t& d) {
    const int days = DayMonth(d.nYear, d.nMonth);
    if (d.nDay < 1) d.nDay = 1;
    if (d.nDay > days) d.nDay = days;
}

void ChangeField(DATE_DATA_t& d, int step) {
    switch (d.nSel) {
        case kYear:
            d.nYear += step;
            if (d.nYear < kClockMenuFirstYear) d.nYear = kClockMenuFirstYear;
            if (d.nYear > kClockMenuLastYear) d.nYear = kClockMenuLastYear;
            ClampDay(d);
            break;
        case kMonth:
            d.nMonth = Wrap(d.nMonth + step, 1, 12);
            ClampDay(d);
            break;
        case kDay:
            d.nDay = Wrap(d.nDay + step, 1, DayMonth(d.nYear, d.nMonth));
            break;
        case kHour: d.nHour = Wrap(d.nHour + step, 0, 23); break;
        case kMinute: d.nMinute = Wrap(d.nMinute + step, 0, 59); break;
        case kSecond: d.nSecond = Wrap(d.nSecond + step, 0, 59); break;
        default:
            std::printf("Kavri : SEL id %d in SetDayTimeMenu()\n", d.nSel);
            return;
    }
    SetWeekday(d);
}

bool OpenMenu() {
    const time_t now = std::time(nullptr);
    struct tm t = {};
    if (localtime_r(&now, &t) == nullptr) {
        std::printf("Kavri : Error :: localtime: %s; the clock menu is not opened\n",
                    std::strerror(errno));
        return false;
    }
    DATE_DATA_t& d = DateTime;
    d = DATE_DATA_t{};
    d.nYear = t.tm_year + 1900;
    d.nMonth = t.tm_mon + 1;
    d.nDay = t.tm_mday;
    d.nHour = t.tm_hour;
    d.nMinute = t.tm_min;
    d.nSecond = t.tm_sec;
    // A clock outside what the date command takes starts the menu at the nearest year it does.
    if (d.nYear < kClockMenuFirstYear) d.nYear = kClockMenuFirstYear;
    if (d.nYear > kClockMenuLastYear) d.nYear = kClockMenuLastYear;
    ClampDay(d);
    SetWeekday(d);
    d.nSel = kYear;
    std::printf("Kavri : %d/%d/%d %s %d:%d:%d\n", d.nYear, d.nMonth, d.nDay, d.DayWeek, d.nHour,
                d.nMinute, d.nSecond);
    DispSetDate(&d);
    return true;
}

// date MMDDhhmmYYYY, then the hardware clock from the system clock.
void ApplyClock(const DATE_DATA_t& d) {
    TimeSetValue t;
    t.year = d.nYear;
    t.month = d.nMonth;
    t.day = d.nDay;
    t.hour = d.nHour;
    t.minute = d.nMinute;
    if (SetBoardClock(t) != 0) return;
    std::printf("Kavri : Clock set to %04d/%02d/%02d %02d:%02d\n", d.nYear, d.nMonth, d.nDay,
                d.nHour, d.nMinute);
}

}  // namespace

const DATE_DATA_t* ClockMenuDate() { return &DateTime; }

int IsLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0 ? 1 : 0;
}

int DayMonth(int year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    if (month == 2 && IsLeapYear(year) != 0) return 29;
    return kDays[month - 1];
}

int zeller(int year, int month, int day) {
    if (month < 3) {
        month += 12;
        year -= 1;
    }
    const int r = (year + year / 4 - year / 100 + year / 400 + (13 * month + 8) / 5 + day) % 7;
    return r < 0 ? r + 7 : r;
}

int SetDayTimeMenu(int key, int done) {
    dr_common_t* const drc = mainunit::ControlRecord();
    if (drc == nullptr) return 1;
    DATE_DATA_t& d = DateTime;
    if (drc->AppState != STATE_CFG) {
        if (OpenMenu()) SetAppState(drc, STATE_CFG);
        return 1;
    }
    if (done != 0) {
        if (d.nSel == kSetDate) ApplyClock(d);
        ClearSetDate();
        return 1;
    }
    if (key == 0) {
        d.nSel = d.nSel == kMinute ? kSetDate : (d.nSel + 1) % 7;
    } else if (key == 1 || key == -1) {
        ChangeField(d, key);
    } else {
        std::printf("Kavri : Error :: Illegal Setting for Day/Time\n");
    }
    DispSetDate(&d);
    return 1;
}
