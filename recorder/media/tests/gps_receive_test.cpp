// The GPS receiver on a simulated board: a pseudo-terminal stands in for the serial port (the
// thread's own termios set-up runs on it), the simulated real-time clock records what it is
// set to.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "board_clock.h"
#include "dr_ringbuf.h"
#include "gps_receive.h"
#include "media_test_support.h"
#include "telemetry_records.h"

namespace {

// "$" + body + "*" + checksum.
std::string Nmea(const std::string& body) {
    unsigned sum = 0;
    for (char c : body) sum ^= static_cast<unsigned char>(c);
    char cs[4];
    std::snprintf(cs, sizeof cs, "%02X", sum);
    return "$" + body + "*" + cs;
}

const std::string kRmcValid = Nmea("GPRMC,123519.000,A,4807.038,N,01131.000,E,022.4,084.4,230314,003.1,W,A");
const std::string kRmcLater = Nmea("GPRMC,123520.000,A,4807.040,N,01131.010,E,022.5,084.4,230314,003.1,W,A");
const std::string kRmcVoid = "$GPRMC,,V,,,,,,,,,";  // no checksum: an empty receiver's sentence

class GpsTest : public MediaTest {
protected:
    void SetUp() override {
        MediaTest::SetUp();
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(::grantpt(master_), 0);
        ASSERT_EQ(::unlockpt(master_), 0);
        char name[128];
        ASSERT_EQ(::ptsname_r(master_, name, sizeof name), 0);
        ASSERT_EQ(::symlink(name, Root(kGpsPortPath).c_str()), 0);
        // Held only to see how much the thread has not read yet.
        watch_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(watch_, 0);
        drc_->GPS_ALIVE = 1;
    }
    void TearDown() override {
        Stop();
        if (watch_ >= 0) ::close(watch_);
        if (master_ >= 0) ::close(master_);
        MediaTest::TearDown();
    }

    void Start() {
        console_.Start();
        ASSERT_EQ(pthread_create(&thread_, nullptr, GpsReceiveThread, drc_.get()), 0);
        started_ = true;
        // Sent before the thread has set the port up, it would be discarded with the port's
        // pending input: wait until the port is set up and the thread waits for input.
        if (::access(Root(kGpsPortPath).c_str(), F_OK) == 0) {
            ASSERT_TRUE(WaitUntil([&] {
                struct termios tio;
                return ::tcgetattr(watch_, &tio) == 0 && tio.c_lflag == 0 && cfgetispeed(&tio) == B9600 &&
                       ThreadBlockedIn("GPS", InputWaitCalls());
            }, 20));
        }
    }
    // Ends the thread and returns its console.
    std::string Stop() {
        if (!started_) return log_;
        drc_->REQ_GPS_CLOSE = 1;
        pthread_join(thread_, nullptr);
        started_ = false;
        log_ = console_.Stop();
        return log_;
    }
    // Writes as the receiver sends: the bytes, then waits until the thread has read them all
    // and is back at its wait for input, so that it has handled every line. The poll on the
    // watching end hands what the terminal still holds for the port over to it first, so that
    // "nothing to read" means that the thread has read it.
    void Send(const std::string& bytes) {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ASSERT_TRUE(WaitUntil([&] {
            struct pollfd p = {watch_, POLLIN, 0};
            return ::poll(&p, 1, 0) == 0 && ThreadBlockedIn("GPS", InputWaitCalls());
        }, 20));
    }
    void SendLines(const std::vector<std::string>& lines) {
        std::string all;
        for (const std::string& l : lines) all += l + "\r\n";
        Send(all);
    }
    // The texts of the records in rmc_buf.
    std::vector<std::string> Ring() {
        std::vector<std::string> texts;
        gps_buffer rec;
        while (DR_GetRingBufferReadAvailable(&drc_->rmc_buf) >= static_cast<int>(sizeof rec)) {
            DR_ReadRingBuffer(&drc_->rmc_buf, &rec, sizeof rec);
            texts.emplace_back(rec.text, GpsRecordLength(rec));
        }
        return texts;
    }
    std::string RtcJournal() { return ReadFile("/sim/rtc/journal"); }
    // One case of a table: a receiver of its own, past its clock setting, takes `bytes`; returns
    // the lines it counted.
    int FeedFreshReceiver(const std::string& bytes) {
        GpsReceiver gps;
        gps.drc = drc_.get();
        gps.rtc_set = true;  // the clock is not what these cases are about
        gps.valid = true;
        drc_->GPSReceiveDataValid = 1;
        for (char ch : bytes) GpsReceiveChar(gps, static_cast<unsigned char>(ch));
        return gps.lines;
    }

    int master_ = -1;
    int watch_ = -1;
    pthread_t thread_{};
    bool started_ = false;
    ConsoleCapture console_;
    std::string log_;
};

}  // namespace

// A real receiver's stream: several talkers and sentence types, CR LF, checksums; garbage and
// a corrupted sentence among them. Exactly the RMC sentences with a right (or no) checksum reach
// the ring, with their carriage return and in order; the clock is set from the first valid one
// to UTC plus 9 hours, whatever the process's time zone.
class GpsStreamTest : public GpsTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(GpsStreamTest, OnlyRmcSentencesReachTheRingAndTheFirstValidOneSetsTheClock) {
    const char* saved = std::getenv("TZ");
    const std::string saved_tz = saved != nullptr ? saved : "";
    ::setenv("TZ", GetParam(), 1);
    ::tzset();
    drc_->GPSWriteRmcData = 1;
    drc_->EncodeStart = 1;
    Start();
    std::string corrupt = kRmcLater;
    corrupt[20] = '9';  // one digit changed on the way: the checksum no longer matches
    SendLines({kRmcVoid,
               Nmea("GPGGA,123519.000,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"),
               Nmea("GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1"),
               Nmea("GPGSV,2,1,08,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45"),
               Nmea("GLGSV,1,1,02,65,40,083,46,66,17,308,41"),
               "\x01\x7f garbage between sentences",
               kRmcValid,
               Nmea("GNRMC,123519.000,A,4807.038,N,01131.000,E,022.4,084.4,230314,,,A"),
               corrupt,
               kRmcLater});
    const std::string log = Stop();
    if (saved != nullptr) ::setenv("TZ", saved_tz.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();

    EXPECT_EQ(Ring(), (std::vector<std::string>{kRmcVoid + "\r", kRmcValid + "\r", kRmcLater + "\r"}));
    EXPECT_EQ(RtcJournal(), "2014-03-23 21:35:19\n") << log;
    EXPECT_NE(ReadFile("/proc/driver/rtc").find("rtc_time\t: 21:35:19"), std::string::npos);
    EXPECT_NE(log.find("GPS : RTC update"), std::string::npos);
    EXPECT_NE(log.find("GPS : Error :: RMC checksum error"), std::string::npos);
    EXPECT_NE(log.find("GPS : Receive data is valid !"), std::string::npos);
    EXPECT_EQ(drc_->GPSReceiveDataValid, 1);
    EXPECT_EQ(drc_->GPSReceiveError, 0);
    EXPECT_EQ(drc_->GPS_ALIVE, 0);
}

INSTANTIATE_TEST_SUITE_P(TimeZones, GpsStreamTest, ::testing::Values("UTC", "Asia/Tokyo"));

// Nothing is put into the ring unless a recording runs and its encoder has started; the clock
// is set all the same; a sentence with status V never sets it.
TEST_F(GpsTest, NotRecordingPutsNothingAndAnInvalidSentenceNeverSetsTheClock) {
    drc_->GPSWriteRmcData = 1;
    drc_->EncodeStart = 0;
    Start();
    SendLines({Nmea("GPRMC,123519.000,V,4807.038,N,01131.000,E,022.4,084.4,230314,003.1,W,N")});
    EXPECT_EQ(drc_->GPSReceiveDataValid, 0);
    EXPECT_EQ(RtcJournal(), "");
    SendLines({kRmcValid});
    Stop();
    EXPECT_TRUE(Ring().empty());
    EXPECT_EQ(RtcJournal(), "2014-03-23 21:35:19\n");
}

// Lines at and over the line buffer, many and long fields, a stall in the middle of a sentence
// (which must cost no CPU) and a test switch that makes sentences never complete.
TEST_F(GpsTest, LongLinesManyFieldsAndStallsAreHandledSafely) {
    drc_->GPSWriteRmcData = 1;
    drc_->EncodeStart = 1;
    Start();
    // 99 characters with the carriage return: kept whole. One more: dropped.
    const std::string head = "GPRMC,123519.000,V,4807.";
    const std::string tail = ",N,01131.000,E,022.4,084.4,230314,003.1,W,N";
    const std::string line99 = Nmea(head + std::string(98 - 4 - head.size() - tail.size(), '0') + tail);
    ASSERT_EQ(line99.size() + 1, 99u);
    const std::string many_fields = Nmea("GPRMC,123519.000,A" + std::string(40, ','));
    const std::string long_field = Nmea("GPRMC,123519.000000000000000000,A,4807.038,N,01131.000,E,0,0,230314,,,A");
    SendLines({line99, line99 + "Y", many_fields, long_field});
    std::vector<std::string> ring = Ring();
    ASSERT_EQ(ring.size(), 2u);  // 41 fields are no RMC sentence
    EXPECT_EQ(ring[0], line99 + "\r");
    EXPECT_EQ(ring[1], long_field + "\r");
    EXPECT_EQ(drc_->GPSReceiveDataValid, 0);
    EXPECT_EQ(RtcJournal(), "");  // neither sentence is valid

    // A stall in the middle of a sentence: the thread waits without spinning.
    const std::string half = kRmcValid.substr(0, 30);
    ASSERT_EQ(::write(master_, half.data(), half.size()), static_cast<ssize_t>(half.size()));
    struct timespec cpu0, cpu1;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
    ::usleep(500000);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
    const double cpu = (cpu1.tv_sec - cpu0.tv_sec) + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e9;
    EXPECT_LT(cpu, 0.1) << "CPU seconds used while the receiver stalled";
    Send(kRmcValid.substr(30) + "\r\n");
    EXPECT_EQ(Ring(), std::vector<std::string>{kRmcValid + "\r"});
    EXPECT_EQ(RtcJournal(), "2014-03-23 21:35:19\n");

    // The test switch: characters other than "$" count as none, so no sentence completes.
    drc_->dummyGPSReceiveError = 1;
    SendLines({kRmcLater, kRmcLater});
    EXPECT_TRUE(Ring().empty());
    drc_->dummyGPSReceiveError = 0;
    const std::string log = Stop();
    EXPECT_NE(log.find("GPS : Error :: GPS Recv Overflow"), std::string::npos);
}

// What is recorded, byte by byte as the port delivers it: only sentences that are printable to
// their end, have the RMC field count and a checksum that holds (or none). A dropped sentence
// leaves the validity flag as it was.
TEST_F(GpsTest, OnlyWholePrintableRmcSentencesAreRecorded) {
    const std::string valid12 = Nmea("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230314,003.1,W");
    const std::string valid14 = Nmea("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230314,003.1,W,A,V");
    struct Case {
        const char* name;
        std::string bytes;   // up to the line feed
        bool recorded;
    } cases[] = {
        {"bare talker", "$GPRMC\r", false},
        {"two empty fields", "$GPRMC,,\r", false},
        {"11 fields", Nmea("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230314,003.1") + "\r", false},
        {"15 fields", Nmea("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230314,003.1,W,A,V,X") + "\r",
         false},
        {"cut at a NUL", kRmcValid.substr(0, 40) + std::string(1, '\0') + kRmcValid.substr(41) + "\r", false},
        {"NUL before the line end", kRmcValid + std::string(1, '\0') + "\r", false},
        {"control character", kRmcValid.substr(0, 30) + "\x01" + kRmcValid.substr(31) + "\r", false},
        {"byte above ASCII", kRmcValid.substr(0, 30) + "\xB0" + kRmcValid.substr(31) + "\r", false},
        {"carriage return inside", kRmcValid.substr(0, 30) + "\r" + kRmcValid.substr(31) + "\r", false},
        {"wrong checksum", kRmcValid.substr(0, kRmcValid.size() - 2) + "00\r", false},
        {"empty receiver, 12 fields", kRmcVoid + "\r", true},
        {"12 fields", valid12 + "\r", true},
        {"13 fields", kRmcValid + "\r", true},
        {"14 fields", valid14 + "\r", true},
        {"no checksum", kRmcValid.substr(0, kRmcValid.size() - 3) + "\r", true},
        {"no carriage return", kRmcValid, true},
    };
    drc_->GPSWriteRmcData = 1;
    drc_->EncodeStart = 1;
    struct Outcome {
        std::vector<std::string> ring;
        int valid_flag;
        int lines;
    };
    std::vector<Outcome> outcomes;
    console_.Start();
    for (const Case& c : cases) {
        const int lines = FeedFreshReceiver("noise" + c.bytes + "\n");
        outcomes.push_back({Ring(), drc_->GPSReceiveDataValid, lines});
    }
    const std::string log = console_.Stop();
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        if (c.recorded) {
            EXPECT_EQ(outcomes[i].ring, std::vector<std::string>{c.bytes});
        } else {
            EXPECT_TRUE(outcomes[i].ring.empty());
            EXPECT_EQ(outcomes[i].valid_flag, 1);
        }
        EXPECT_EQ(outcomes[i].lines, 1);
    }
    EXPECT_NE(log.find("GPS : Error :: RMC sentence with unprintable characters dropped [$GPRMC,123519.000,A,4807.038,N?"),
              std::string::npos);
    EXPECT_NE(log.find("GPS : Error :: RMC sentence of 1 fields dropped [$GPRMC]"), std::string::npos);
}

// Damaged sentences are not recorded: a position that is wrong is worse than none. A sentence
// is RMC only by its exact name; its fields must have the RMC form; once the receiver has sent
// checksums, a sentence without one was cut or had its "*" hit. A receiver without a fix still
// has its sentences recorded, with or without a checksum. A dropped sentence changes nothing.
TEST_F(GpsTest, DamagedRmcSentencesAreNotRecorded) {
    const std::string later_no_sum = kRmcLater.substr(0, kRmcLater.size() - 3);
    // One bit flipped in a latitude digit ('7' to '6') and in the '*' ('*' to '+').
    std::string star_hit = kRmcLater;
    star_hit[star_hit.find("4807.040") + 3] = '6';
    star_hit[star_hit.size() - 3] = '+';
    std::string wrong_sum = kRmcLater;
    wrong_sum.back() = wrong_sum.back() == '0' ? '1' : '0';
    const std::string body = "123520.000,A,4807.040,N,01131.010,E,022.5,084.4,230314,003.1,W,A";
    // `body` with field `k` (1 time ... 12 mode) replaced by `text`, checksum added.
    auto with_field = [&](int k, const std::string& text) {
        std::vector<std::string> f;
        std::string rest = body;
        for (size_t p; (p = rest.find(',')) != std::string::npos; rest = rest.substr(p + 1)) {
            f.push_back(rest.substr(0, p));
        }
        f.push_back(rest);
        f[static_cast<size_t>(k - 1)] = text;
        std::string joined = "GPRMC";
        for (const std::string& s : f) joined += "," + s;
        return Nmea(joined);
    };
    struct Case {
        const char* name;
        std::string line;     // without its CR LF
        bool sums_seen;       // the receiver sent a sentence with a right checksum before
        bool recorded;
    } cases[] = {
        {"good, with checksum", kRmcLater, true, true},
        {"wrong checksum", wrong_sum, true, false},
        {"'*' hit by one bit, latitude digit changed", star_hit, true, false},
        {"'*' hit by one bit, first sentence", star_hit, false, false},
        {"cut before its checksum", later_no_sum, true, false},
        {"checksum of one digit", kRmcLater.substr(0, kRmcLater.size() - 1), true, false},
        {"checksum of three digits, the first two right", kRmcLater + "0", true, false},
        {"checksum of four digits, the first two right", kRmcLater + "A5", true, false},
        {"checksum of three digits, first sentence", kRmcLater + "0", false, false},
        {"cut inside the date", kRmcLater.substr(0, kRmcLater.find("230314") + 3), false, false},
        {"longer name", Nmea("GPRMCXX," + body), false, false},
        {"longer name, without checksum", "$GPRMCXX," + body, false, false},
        {"time not digits", with_field(1, "12a520.000"), true, false},
        {"time too short", with_field(1, "12352"), true, false},
        {"status neither A nor V", with_field(2, "X"), true, false},
        {"status empty", with_field(2, ""), true, false},
        {"latitude not digits", with_field(3, "48O7.040"), true, false},
        {"latitude without hemisphere", with_field(4, ""), true, false},
        {"latitude hemisphere E", with_field(4, "E"), true, false},
        {"longitude of four digits", with_field(5, "1131.010"), true, false},
        {"longitude hemisphere N", with_field(6, "N"), true, false},
        {"speed of two points", with_field(7, "022.5.1"), true, false},
        {"date of five digits", with_field(9, "23031"), true, false},
        {"variation direction N", with_field(11, "N"), true, false},
        {"mode not a mode letter", with_field(12, "X"), true, false},
        {"no fix, the receiver's empty sentence", kRmcVoid, false, true},
        {"no fix, with checksum", Nmea("GPRMC,,V,,,,,,,,,,N"), true, true},
        {"no fix, time and date", Nmea("GPRMC,123520.000,V,,,,,,,230314,,,N"), true, true},
        {"no checksum from a receiver that sends none", later_no_sum, false, true},
        {"navigational status", Nmea("GPRMC," + body + ",S"), true, true},
    };
    drc_->GPSWriteRmcData = 1;
    drc_->EncodeStart = 1;
    struct Outcome {
        std::vector<std::string> ring;
        int valid_flag;
    };
    std::vector<Outcome> outcomes;
    console_.Start();
    for (const Case& c : cases) {
        FeedFreshReceiver((c.sums_seen ? kRmcValid + "\r\n" : "") + c.line + "\r\n");
        std::vector<std::string> ring = Ring();
        if (c.sums_seen && !ring.empty() && ring.front() == kRmcValid + "\r") ring.erase(ring.begin());
        outcomes.push_back({ring, drc_->GPSReceiveDataValid});
    }
    console_.Stop();
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        if (c.recorded) {
            EXPECT_EQ(outcomes[i].ring, std::vector<std::string>{c.line + "\r"});
        } else {
            EXPECT_TRUE(outcomes[i].ring.empty()) << outcomes[i].ring.front();
            EXPECT_EQ(outcomes[i].valid_flag, 1);
        }
    }
}

// The no-receiver rule holds when one count adds several seconds at once across the tenth
// (a busy board, a thread that slept long); it never applies once a line has come.
TEST(GpsNoReceiver, SecondsAddedAtOnceStillEndTheWait) {
    struct Case {
        int64_t elapsed_us;
        int lines;
        bool missing;
    } cases[] = {
        {9500000, 0, false}, {10500000, 0, true}, {12500000, 0, true}, {40000000, 0, true},
        {12500000, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elapsed_us);
        GpsReceiver gps;
        gps.lines = c.lines;
        gps.second_start_us = BoardMonotonicUs() - c.elapsed_us;
        EXPECT_EQ(GpsReceiverMissing(gps), c.missing);
    }
}

// No receiver answers: after about 10 seconds the thread reports the error and ends itself.
TEST_F(GpsTest, NoDataEndsTheThreadAfterTenSecondsWithTheErrorFlag) {
    BoardSetTimeScale(50);
    Start();
    ASSERT_TRUE(WaitUntil([&] { return drc_->GPS_ALIVE == 0; }, 20));
    pthread_join(thread_, nullptr);
    started_ = false;
    const std::string log = console_.Stop();
    EXPECT_EQ(drc_->GPSReceiveError, 1);
    EXPECT_EQ(drc_->REQ_GPS_CLOSE, 1);
    EXPECT_NE(log.find("GPS : GPS Device is not connected"), std::string::npos);
    EXPECT_NE(log.find("GPS : GPS Receive Thread End"), std::string::npos);
}

TEST_F(GpsTest, APortThatDoesNotOpenEndsTheThreadAtOnce) {
    ::unlink(Root(kGpsPortPath).c_str());
    Start();
    ASSERT_TRUE(WaitUntil([&] { return drc_->GPS_ALIVE == 0; }, 20));
    pthread_join(thread_, nullptr);
    started_ = false;
    EXPECT_NE(console_.Stop().find("GPS : Error :: COM Open Error /dev/ttymxc1"), std::string::npos);
}

// The clock is set again only when more than an hour has passed since its last setting; a
// failed setting is tried again at the next valid sentence.
TEST_F(GpsTest, ClockIsSetAgainAfterAnHourAndRetriedAfterAFailure) {
    GpsReceiver gps;
    gps.drc = drc_.get();
    console_.Start();
    const std::string line = kRmcValid + "\r";
    WriteFile("/sim/rtc/fail_set", "");
    ChkRmc(gps, line.c_str());
    EXPECT_FALSE(gps.rtc_set);
    ::unlink(Root("/sim/rtc/fail_set").c_str());
    gps.rtccnt = 7;
    ChkRmc(gps, line.c_str());
    EXPECT_TRUE(gps.rtc_set);
    EXPECT_EQ(gps.rtccnt, 0);
    gps.rtccnt = 3600;
    ChkRmc(gps, line.c_str());
    EXPECT_EQ(gps.rtccnt, 3600);
    gps.rtccnt = 3601;
    ChkRmc(gps, line.c_str());
    EXPECT_EQ(gps.rtccnt, 0);
    const std::string log = console_.Stop();
    EXPECT_EQ(RtcJournal(), "2014-03-23 21:35:19\n2014-03-23 21:35:19\n");
    EXPECT_NE(log.find("GPS : RTC device write error"), std::string::npos);
}

// Parsing and the clock time, case by case.
TEST(GpsParse, SentencesAndClockTimes) {
    struct Case {
        std::string line;
        int valid;
        const char* clock;  // nullptr: the clock is not set from it
    } cases[] = {
        {kRmcValid, 1, "2014-03-23 21:35:19"},
        {Nmea("GPRMC,235959,A,,,,,,,311214,,"), 1, "2015-01-01 08:59:59"},  // over the year end
        {Nmea("GPRMC,120000.00,A,,,,,,,290224,,"), 1, "2024-02-29 21:00:00"},
        {"$GPRMC,123519.000,A,4807.038,N,01131.000,E,022.4,084.4,230314,003.1,W,A", 1,
         "2014-03-23 21:35:19"},  // no checksum at all
        {kRmcValid.substr(0, kRmcValid.size() - 2) + "00", 0, nullptr},  // wrong checksum
        {kRmcValid.substr(0, kRmcValid.size() - 2) + "G1", 0, nullptr},  // not hexadecimal
        {Nmea("GPRMC,123519.000,V,,,,,,,230314,,"), 0, nullptr},
        {Nmea("GPRMC,123519.000,X,,,,,,,230314,,"), 0, nullptr},
        {Nmea("GPRMC,12351,A,,,,,,,230314,,"), 1, nullptr},       // time too short
        {Nmea("GPRMC,12a519,A,,,,,,,230314,,"), 1, nullptr},      // not digits
        {Nmea("GPRMC,246000,A,,,,,,,230314,,"), 1, nullptr},      // no such hour
        {Nmea("GPRMC,123519,A,,,,,,,310414,,"), 1, nullptr},      // 31 April
        {Nmea("GPRMC,123519,A,,,,,,,290223,,"), 1, nullptr},      // 29 February 2023
        {Nmea("GPRMC,123519,A,,,,,,,231314,,"), 1, nullptr},      // month 13
        {Nmea("GPRMC,123519,A,,,,,,,2303145,,"), 1, nullptr},     // date too long
        {Nmea("GPRMC,123519,A" + std::string(30, ',') + "230314"), 0, nullptr},    // 33 fields
        {Nmea("GPRMC,123519,A,,,,,,,230314,1234567890123456,"), 0, nullptr},     // 16 characters
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        GPRMC_Struct_t rmc;
        const std::string line = c.line + "\r";
        EXPECT_EQ(ParseGPRMC(line.c_str(), &rmc), c.valid);
        if (c.valid != 1) continue;
        RtcTime t;
        const int rc = RmcClockTime(rmc, line.c_str(), &t);
        if (c.clock == nullptr) {
            EXPECT_EQ(rc, -1);
            continue;
        }
        ASSERT_EQ(rc, 0);
        char text[96];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                      t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
        EXPECT_STREQ(text, c.clock);
    }
}
