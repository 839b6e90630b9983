// The system log and the watchdog reset on fatal failures.
#ifndef KAVRI_DR_SYSLOG_H
#define KAVRI_DR_SYSLOG_H

#include <cstdint>

constexpr uint32_t DR_ERR_FAILURE = 0xF0000000u;  // code of failures; notices use 0
constexpr const char* kLogRecordPath = "/usr/local/sbin/log_record";
constexpr const char* kWdtEnableEnv = "WDT_ENABLE";

// The watchdog time from WDT_ENABLE: the number when the variable holds a whole decimal
// number from 11 to 127, else 0 (watchdog off). Any other text, signs and blanks included,
// leaves the watchdog off.
int getWDTtime();

// Runs the system log program with one argument,
// "0x%08x,%s,%s,%s,L%d" of the code, the message (its first 256 characters), the source file,
// the function and the line, and waits for it. The argument reaches the program as it is,
// whatever characters the texts hold. Then, when `reboot` is 1 and the watchdog is enabled,
// writes the reset command to the power driver and ends the process with status 1 (also when
// the driver cannot be opened). Otherwise returns 0.
int DR_SysLog(uint32_t ErrCode, const char* Msg, const char* FileName, const char* FunctionName,
              int LineNumber, int reboot);

#endif
