// The G-sensor receiver on a simulated board: the simulated sensor delivers the samples the
// test hands it at their times; the thread's records are read back from gsens_buf.
#include <gtest/gtest.h>

#include <pthread.h>
#include <string>
#include <vector>

#include "board_clock.h"
#include "board_gsensor.h"
#include "board_wallclock.h"
#include "dr_ringbuf.h"
#include "dr_time.h"
#include "gsensor_receive.h"
#include "media_test_support.h"

namespace {

class GssTest : public MediaTest {
protected:
    void SetUp() override {
        MediaTest::SetUp();
        pthread_mutex_init(&drc_->event_mutex, nullptr);
        drc_->gsens_enable = 1;
        drc_->GSensorEventEnable = 1;
        drc_->GSensorEventThreshold = 100;  // the samples' counters in x stay below it
        drc_->GSS_ALIVE = 1;
        WriteFile("/proc/driver/gsensor_offset_hex", "");
    }
    void TearDown() override {
        Stop();
        pthread_mutex_destroy(&drc_->event_mutex);
        MediaTest::TearDown();
    }
    void Start() {
        console_.Start();
        ASSERT_EQ(pthread_create(&thread_, nullptr, GssReceiveThread, drc_.get()), 0);
        started_ = true;
    }
    std::string Stop() {
        if (!started_) return log_;
        drc_->REQ_GSS_CLOSE = 1;
        pthread_join(thread_, nullptr);
        started_ = false;
        log_ = console_.Stop();
        return log_;
    }
    // The recording's first capture now.
    void CaptureNow() {
        BoardWallClock(&drc_->RecStartTime);
        drc_->CaptureStart = 1;
    }
    std::vector<gsensor_buffer> Ring() {
        std::vector<gsensor_buffer> recs;
        gsensor_buffer rec;
        while (DR_GetRingBufferReadAvailable(&drc_->gsens_buf) >= static_cast<int>(sizeof rec)) {
            DR_ReadRingBuffer(&drc_->gsens_buf, &rec, sizeof rec);
            recs.push_back(rec);
        }
        return recs;
    }
    // `n` samples 10 ms apart from `t0`, x counting from `x0`, quiet on y and z.
    static std::vector<GsSimSample> Samples(int n, int64_t t0 = 0, int x0 = 0) {
        std::vector<GsSimSample> v;
        for (int i = 0; i < n; ++i) v.push_back({t0 + 10 * i, (x0 + i) % 100, 1, -1, 0});
        return v;
    }

    pthread_t thread_{};
    bool started_ = false;
    ConsoleCapture console_;
    std::string log_;
};

}  // namespace

// The event window, sample by sample: the flags rise when a window of six closes with a sample
// over the threshold in it, once per window, and never while events are disabled.
TEST_F(GssTest, EventWindowRaisesTheFlagsOncePerWindow) {
    struct Case {
        const char* name;
        std::vector<int> over;     // samples (from 0) marked over the threshold
        int enabled;
        std::vector<int> raised;   // samples after which the flags rose
    } cases[] = {
        {"one sample: at the window's end, not at once", {0}, 1, {5}},
        {"two in one window: once", {1, 4}, 1, {5}},
        {"the last of a window and the first of the next", {5, 6}, 1, {5, 11}},
        {"a window that holds none", {12}, 1, {17}},
        {"events disabled", {0, 6, 7}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GssReceiver gss;
        gss.drc = drc_.get();
        drc_->GSensorEventEnable = c.enabled;
        std::vector<int> raised;
        for (int i = 0; i < 18; ++i) {
            gsensor_buffer rec = {};
            for (int o : c.over) {
                if (o == i) rec.flag = kGsOverThreshold;
            }
            GssEventWindow(gss, rec);
            if (drc_->EventFlag != 0) {
                EXPECT_EQ(drc_->GSensorEventFlag, 1);
                raised.push_back(i);
            }
            drc_->EventFlag = 0;
            drc_->GSensorEventFlag = 0;
        }
        EXPECT_EQ(raised, c.raised);
    }
}

// The sensor is set up from the settings: the offsets as the driver's text, the threshold byte
// (the largest while events are disabled, so the driver marks nothing).
TEST_F(GssTest, OffsetsAndThresholdReachTheSensor) {
    for (int enabled : {1, 0}) {
        SCOPED_TRACE(enabled);
        drc_->gss_offset_x = -1;
        drc_->gss_offset_y = 16;
        drc_->gss_offset_z = 0;
        drc_->GSensorEventEnable = enabled;
        drc_->GSensorEventThreshold = 0x10C;  // the low byte is sent
        const int fd = gss_open(drc_.get());
        ASSERT_GE(fd, 0);
        EXPECT_EQ(ReadFile("/proc/driver/gsensor_offset_hex"), "ff 10 00");
        EXPECT_EQ(ReadFile("/sim/gsensor/threshold"), enabled != 0 ? "12\n" : "255\n");
        GsClose(fd);
    }
}

// Before the first capture only the newest sample is kept, and it stays first in the queue when
// it is not older than the capture; with none kept (or the kept one older) nothing else is
// queued. Afterwards every sample goes on in order.
TEST_F(GssTest, PreReadKeepsOnlyTheNewestSampleNotOlderThanTheFirstCapture) {
    BoardSetTimeScale(10);
    struct Case {
        const char* name;
        int early;                 // samples due at once before the capture, x counting from 0
        bool captured_before;      // the first picture was captured before they came
        std::vector<int> first_x;  // x of the records that come before the later samples
    } cases[] = {
        {"kept sample older than the first capture: dropped", 15, false, {}},
        {"kept sample newer than the first capture: stays first", 15, true, {14}},
        {"one sample, newer than the first capture", 1, true, {0}},
        {"no sample before the capture", 0, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drc_->REQ_GSS_CLOSE = 0;
        drc_->CaptureStart = 0;
        drc_->GSS_ALIVE = 1;
        drc_->GSensorDataValid = 0;
        // The capture's time is stamped by the camera before the picture is handed on, so a
        // sample may come between the two.
        if (c.captured_before) BoardWallClock(&drc_->RecStartTime);
        std::vector<GsSimSample> early = Samples(c.early);
        for (GsSimSample& v : early) v.t_ms = 0;
        ASSERT_EQ(GsSimPlay(early), 0);
        Start();
        // The samples due at once are read in one pass (up to twenty a pass), which goes on
        // until the sensor has none: once the thread sleeps after it, the pre-read is over.
        if (!WaitUntil([&] {
                return (c.early == 0 || drc_->GSensorDataValid == 1) && ThreadBlockedIn("GSS", BoardSleepCalls());
            }, 20)) {
            Stop();
            FAIL() << "the pre-read did not end its pass";
        }
        if (c.captured_before) {
            drc_->CaptureStart = 1;
        } else {
            CaptureNow();
        }
        ASSERT_EQ(GsSimPlay(Samples(50, 100, 30)), 0);
        const size_t expected = c.first_x.size() + 50;
        const bool arrived = WaitUntil([&] {
            return DR_GetRingBufferReadAvailable(&drc_->gsens_buf) >= static_cast<int>(expected * 16);
        }, 20);
        Stop();  // the console is the test's own again
        ASSERT_TRUE(arrived);
        const std::vector<gsensor_buffer> recs = Ring();
        ASSERT_EQ(recs.size(), expected);
        for (size_t i = 0; i < recs.size(); ++i) {
            const int x = i < c.first_x.size() ? c.first_x[i] : static_cast<int>(30 + i - c.first_x.size());
            EXPECT_EQ(recs[i].x, static_cast<int8_t>(x)) << i;
            EXPECT_EQ(recs[i].flag & (kGsNoSample | kGsOverThreshold), 0u) << i;
        }
    }
}

// A full gsens_buf: records wait in the thread's queue in order, the error is reported once,
// and nothing is lost once the multiplexer reads again.
TEST_F(GssTest, FullRingKeepsRecordsQueuedInOrder) {
    BoardSetTimeScale(10);
    DR_FreeRingBuffer(&drc_->gsens_buf);
    ASSERT_EQ(DR_InitRingBuffer(&drc_->gsens_buf, 64), 0);  // four records
    CaptureNow();
    // The last sample closes a window of six with a sample over the threshold: the flags rise
    // when the thread reads it, so once they are up it has read every sample; once it sleeps
    // after that, it has also offered that turn's records to the ring.
    constexpr int kSamples = 102;
    std::vector<GsSimSample> samples = Samples(kSamples, 20);
    samples.back().flags = kGsOverThreshold;
    Start();
    ASSERT_EQ(GsSimPlay(samples), 0);
    const bool all_read =
        WaitUntil([&] { return drc_->EventFlag != 0 && ThreadBlockedIn("GSS", BoardSleepCalls()); }, 20);
    // Every sample read and offered, four in the ring: the others wait in the thread's queue.
    const int in_ring = DR_GetRingBufferReadAvailable(&drc_->gsens_buf);
    const int error = drc_->GSensorError;
    std::vector<gsensor_buffer> all;
    const bool drained = WaitUntil([&] {
        for (const gsensor_buffer& r : Ring()) all.push_back(r);
        return all.size() >= kSamples;
    }, 20);
    const std::string log = Stop();
    ASSERT_TRUE(all_read);
    EXPECT_EQ(in_ring, 64);
    EXPECT_EQ(error, 1);
    ASSERT_TRUE(drained);
    ASSERT_EQ(all.size(), static_cast<size_t>(kSamples));
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].x, static_cast<int8_t>(i % 100)) << i;
    EXPECT_EQ(log.find("GSensor Buffer is FULL"), log.rfind("GSensor Buffer is FULL"));
    EXPECT_NE(log.find("GSS : #### GSensor Buffer is FULL !! ###"), std::string::npos);
}

// A hard knock through the sensor: its threshold marks the sample, the window raises the flags;
// with events disabled the same knock raises nothing.
TEST_F(GssTest, AKnockRaisesTheEventFlagsOnlyWithEventsEnabled) {
    BoardSetTimeScale(10);
    for (int enabled : {1, 0}) {
        SCOPED_TRACE(enabled);
        drc_->GSensorEventEnable = enabled;
        drc_->EventFlag = 0;
        drc_->GSensorEventFlag = 0;
        drc_->REQ_GSS_CLOSE = 0;
        drc_->GSS_ALIVE = 1;
        CaptureNow();
        drc_->GSensorEventThreshold = 7;
        std::vector<GsSimSample> knock = Samples(20, 50);
        for (GsSimSample& v : knock) v.x = 2;
        knock[8] = {130, -90, 40, 3, 0};
        Start();
        ASSERT_EQ(GsSimPlay(knock), 0);
        ASSERT_TRUE(WaitUntil([&] { return DR_GetRingBufferReadAvailable(&drc_->gsens_buf) >= 20 * 16; }, 20));
        Stop();
        const std::vector<gsensor_buffer> recs = Ring();
        ASSERT_EQ(recs.size(), 20u);
        EXPECT_EQ(recs[8].flag & kGsOverThreshold, enabled != 0 ? kGsOverThreshold : 0u);
        EXPECT_EQ(drc_->EventFlag, enabled);
        EXPECT_EQ(drc_->GSensorEventFlag, enabled);
    }
}

// A sensor that is missing or fails: the receiver gives up the G-sensor for the run.
TEST_F(GssTest, DeviceFailuresClearTheEnableAndEndTheThread) {
    for (const char* fault : {"absent", "eio"}) {
        SCOPED_TRACE(fault);
        WriteFile(std::string("/sim/gsensor/") + fault, "");
        drc_->gsens_enable = 1;
        drc_->GSensorError = 0;
        drc_->GSS_ALIVE = 1;
        drc_->REQ_GSS_CLOSE = 0;
        Start();
        ASSERT_TRUE(WaitUntil([&] { return drc_->GSS_ALIVE == 0; }, 20));
        pthread_join(thread_, nullptr);
        started_ = false;
        const std::string log = console_.Stop();
        EXPECT_EQ(drc_->gsens_enable, 0);
        EXPECT_EQ(drc_->GSensorError, 1);
        EXPECT_NE(log.find("GSS : GssReceiveThread End"), std::string::npos);
        ::unlink(Root(std::string("/sim/gsensor/") + fault).c_str());
    }
}
