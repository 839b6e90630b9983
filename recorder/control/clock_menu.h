// The clock menu (state CFG): the date and time edited field by field with SEL, UP and DOWN;
// confirming the last field sets the system clock and the hardware clock. Main thread only.
#ifndef KAVRI_CLOCK_MENU_H
#define KAVRI_CLOCK_MENU_H

#include "osd_windows.h"  // DATE_DATA_t
#include "param_ini.h"    // kClockFirstYear, kClockLastYear

// Years the menu offers: those the board's date command takes (a 32-bit clock).
constexpr int kClockMenuFirstYear = kClockFirstYear;
constexpr int kClockMenuLastYear = kClockLastYear;

// Not in CFG: opens the menu with the current local time (state CFG). In CFG: done set applies
// the menu when [SET DATE] is selected (date, then hwclock -w; a failure is reported and the
// clock is not said to be set) and clears it, the caller sets the next state; key 0 (SEL) the
// next field, 1 (UP) / -1 (DOWN) changes the selected field. Returns 1.
int SetDayTimeMenu(int key, int done);

// The menu's values and selected field, as the date window shows them.
const DATE_DATA_t* ClockMenuDate();

// Day of the week, 0 = Sunday .. 6 = Saturday.
int zeller(int year, int month, int day);
// 1 for a leap year of the Gregorian calendar, else 0.
int IsLeapYear(int year);
// Days of the month (1..12) of that year; 0 for another month number.
int DayMonth(int year, int month);

#endif
