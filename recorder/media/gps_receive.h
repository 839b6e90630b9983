// The GPS receiver thread: reads NMEA sentences from the receiver on the board's serial port,
// checks each RMC sentence, sets the board's real-time clock from GPS time (at the first valid
// sentence, then hourly), reports whether the GPS data is valid and, while a recording runs,
// puts every RMC sentence with its receive time into `rmc_buf` for the recording multiplexer.
// Started once by `main` when `gps_enable` is set; ends on `REQ_GPS_CLOSE`, or by itself when
// the port cannot be opened or no line comes within the first 10 seconds.
#ifndef KAVRI_GPS_RECEIVE_H
#define KAVRI_GPS_RECEIVE_H

#include <cstdint>

#include "board_rtc.h"
#include "dr_common.h"

constexpr const char* kGpsPortPath = "/dev/ttymxc1";

// The longest line kept, from its "$" up to and including the carriage return.
constexpr int kGpsLineMax = 99;
constexpr int kRmcWords = 20;
constexpr int kRmcWordSize = 16;  // 15 characters and the terminator
// Fields of an RMC sentence, "$GPRMC" included: 12 (up to the magnetic variation), 13 with the
// mode indicator, 14 with the navigational status.
constexpr int kRmcMinWords = 12;
constexpr int kRmcMaxWords = 14;

// One RMC sentence split into its fields. Fields beyond kRmcWords and characters beyond 15
// in a field are not stored; the sentence is then marked `overlong` and counts as not valid.
struct GPRMC_Struct_t {
    int wordIdx;                          // fields seen
    char words[kRmcWords][kRmcWordSize];  // 0 "$GPRMC", 1 time, 2 status, ..., 9 date
    int dataValid;                        // 1 status A, 0 status V or empty, -1 other
    char szCheckSum[kRmcWordSize];        // the characters after "*"
    int checkSumPresent;                  // a "*" was found
    int getCheckSum;                      // the transmitted checksum; -1 when not two hex digits
    int CalcCheckSum;                     // XOR of the characters between "$" and "*"
    int overlong;                         // more fields, or longer fields, than fit
    int wellFormed;                       // every field has the RMC form (RmcFieldsWellFormed)
};

// True when the line's sentence name is exactly "$GPRMC" (a longer name such as "$GPRMCXX" is
// another sentence).
bool IsRmcSentence(const char* line);

// True when the fields of an RMC sentence (the text from "$GPRMC" up to "*" or the line end)
// have the RMC form: 12 to 14 fields; time empty or hhmmss with an optional fraction; status A
// or V; latitude (ddmm) and longitude (dddmm), each with an optional fraction, empty together
// with their hemisphere letter (N/S, E/W); speed, course and magnetic variation empty or a
// decimal number; date empty or six digits; variation direction empty, E or W; mode indicator
// one of A D E F M N P R S; navigational status one of S C U V.
bool RmcFieldsWellFormed(const char* line);

// True when the sentence carries a checksum that does not match its text (also a checksum
// that is not two hexadecimal digits).
bool RmcChecksumWrong(const GPRMC_Struct_t& rmc);

// True when the `length` bytes of a received line are printable ASCII to its end (a carriage
// return is allowed as the last byte only): no control character, no NUL, nothing above 0x7E.
bool GpsLinePrintable(const char* line, int length);

// True when a parsed RMC sentence may be recorded: it has the RMC field count and form and its
// checksum, when present, holds.
bool RmcRecordable(const GPRMC_Struct_t& rmc);

// Splits one line into `rmc`; 1 when the sentence is valid (status A, fitting fields, no wrong
// checksum), else 0.
int ParseGPRMC(const char* line, GPRMC_Struct_t* rmc);

// The clock time for a parsed sentence: its UTC date and time plus 9 hours. 0, or -1 with the
// format-error log line when the time field is not hhmmss[.s...] or the date field not a real
// ddmmyy date.
int RmcClockTime(const GPRMC_Struct_t& rmc, const char* line, RtcTime* out);

// The receiver's state, owned by its thread.
struct GpsReceiver {
    dr_common_t* drc = nullptr;
    int fd = -1;
    char line[kGpsLineMax + 1] = {};  // the sentence being received, NUL-terminated
    int length = 0;
    bool inside = false;              // a "$" has started a sentence
    int rtccnt = 0;                   // seconds since the clock was last set
    int64_t second_start_us = 0;      // start of the current second (board time)
    int lines = 0;                    // complete lines received
    bool rtc_set = false;             // the clock was set since the thread started
    bool valid = false;               // the last RMC sentence was valid
    bool full_logged = false;
    bool sends_checksums = false;     // an RMC sentence came with a checksum that holds
    GPRMC_Struct_t rmc = {};
};

// Takes one received character: "$" starts a sentence, the line feed completes it (ChkRmc),
// other characters inside a sentence are kept up to kGpsLineMax (a longer line is dropped),
// characters outside a sentence are passed over.
void GpsReceiveChar(GpsReceiver& gps, int c);

// Checks one complete line (without its line feed): only "$GPRMC" sentences are looked at; a
// sentence that is not printable to its end, has not the RMC field count or form, has a wrong
// checksum, or has none although the receiver sends checksums, is dropped with a log line and
// changes nothing; a valid one may set the clock; every other RMC sentence updates
// GPSReceiveDataValid and, while recording, goes into rmc_buf.
void ChkRmc(GpsReceiver& gps, const char* line);

// Counts the seconds of board time that have passed and applies the no-receiver rule: true
// when 10 seconds or more have passed without a complete line (however many seconds one count
// adds at once).
bool GpsReceiverMissing(GpsReceiver& gps);

// Sets the clock from the sentence last parsed; 0, or -1 on a format or device failure.
int UpdateRMC_RTC(GpsReceiver& gps, const char* line);

// Puts one ring record (receive time and the line) into rmc_buf.
void put_rmc(GpsReceiver& gps, const char* line);

void* GpsReceiveThread(void* arg);

#endif
