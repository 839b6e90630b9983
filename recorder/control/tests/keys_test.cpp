// Key flags to key commands: combinations, the EVENT hold, presses that arrive while the flags
// are being taken. The key port is a file of the simulated board.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "board_clock.h"
#include "board_input.h"
#include "board_root_fixture.h"
#include "dr_keypower.h"

namespace {

class KeysTest : public BoardRootTest {
protected:
    void SetUp() override {
        BoardRootTest::SetUp();
        BoardSetTimeScale(100);
        SetPort(0);
        WriteFile("/proc/driver/power", "0002\n");
        record_ = new dr_common_t{};
        record_->AppState = STATE_IDLE;
        keys_.record = record_;
    }
    void TearDown() override {
        keys_.record = nullptr;
        delete record_;
        BoardSetTimeScale(0);
        BoardRootTest::TearDown();
    }
    // Key port bits: 1 STOP, 2 EVENT, 4 SEL, 8 UP, 16 DOWN; selector HIGH.
    void SetPort(unsigned keys) {
        char text[16];
        std::snprintf(text, sizeof text, "%08X\n", keys | 0x40u);
        WriteFile("/proc/driver/input", text);
    }
    dr_common_t* record_ = nullptr;
    KeyPower keys_;
};

struct Flags {
    bool rec, stop, sel, up, down;
};

void Press(KeyPower& keys, const Flags& f) {
    keys.BtnREC = f.rec;
    keys.BtnSTOP = f.stop;
    keys.BtnSEL = f.sel;
    keys.BtnUP = f.up;
    keys.BtnDOWN = f.down;
}

TEST_F(KeysTest, FlagsAndHeldKeysGiveOneCommandAndAreAllTaken) {
    struct Case {
        const char* what;
        Flags flags;
        unsigned port;  // keys still held when the port is read again
        KEY_CMD expected;
    };
    const Case cases[] = {
        {"STOP alone", {false, true, false, false, false}, 0, STOP_CMD},
        {"STOP event, SEL held", {false, true, false, false, false}, 0x05, CFG_CMD},
        {"SEL event, STOP held", {false, false, true, false, false}, 0x05, CFG_CMD},
        {"both events, released", {false, true, true, false, false}, 0, CFG_CMD},
        {"STOP event, UP held", {false, true, false, false, false}, 0x09, TRANS_CMD},
        {"UP event, STOP held", {false, false, false, true, false}, 0x09, TRANS_CMD},
        {"SEL alone", {false, false, true, false, false}, 0, SEL_CMD},
        {"UP alone", {false, false, false, true, false}, 0, UP_CMD},
        {"DOWN alone", {false, false, false, false, true}, 0, DOWN_CMD},
        {"REC before everything", {true, true, true, false, true}, 0x05, REC_CMD},
        {"nothing", {false, false, false, false, false}, 0, NULL_CMD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetPort(c.port);
        Press(keys_, c.flags);
        EXPECT_EQ(CheckButtonState(keys_), c.expected);
        for (auto* flag : {&keys_.BtnREC, &keys_.BtnSTOP, &keys_.BtnSEL, &keys_.BtnUP, &keys_.BtnDOWN}) {
            EXPECT_EQ(flag->load(), 0);
        }
    }
}

TEST_F(KeysTest, EventReleasedIsAnEventHeldIsAMuteWhereAMuteIsAllowed) {
    struct Case {
        DrState state;
        bool held;
        KEY_CMD expected;
    };
    const Case cases[] = {
        {STATE_REC, false, EVENT_CMD}, {STATE_LIST, false, EVENT_CMD},
        {STATE_IDLE, true, MUTE_CMD},  {STATE_REC, true, MUTE_CMD},
        {STATE_NOSD, true, MUTE_CMD},  {STATE_LIST, true, NULL_CMD},
        {STATE_PLAY, true, NULL_CMD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.state << (c.held ? " held" : " released"));
        record_->AppState = c.state;
        SetPort(c.held ? 0x02 : 0);
        keys_.BtnEVENT = 1;
        EXPECT_EQ(CheckButtonState(keys_), c.expected);
        EXPECT_EQ(keys_.BtnEVENT.load(), 0);
        EXPECT_EQ(keys_.BtnREC.load(), 0) << "the held EVENT key must not turn into REC";
    }
}

// The key thread's presses while the loop takes the flags: each press is seen exactly once.
TEST_F(KeysTest, APressWhileTheFlagsAreTakenIsNotLost) {
    constexpr int kPresses = 2000;  // each waits for the loop: a busy machine makes them slow
    std::atomic<bool> done{false};
    std::thread key_thread([&] {
        for (int i = 0; i < kPresses; ++i) {
            keys_.BtnDOWN = 1;
            while (keys_.BtnDOWN.load() != 0) std::this_thread::yield();
        }
        done = true;
    });
    int seen = 0;
    while (!done.load() || keys_.BtnDOWN.load() != 0) {
        if (CheckButtonState(keys_) == DOWN_CMD) ++seen;
    }
    key_thread.join();
    EXPECT_EQ(seen, kPresses);
}

TEST_F(KeysTest, HostKeysPressTheirKeyAndStopActsAsRecInIdleWithSysConfig) {
    record_->SysConfig = 1;
    record_->AppState = STATE_IDLE;
    EXPECT_EQ(KeyInputHandler(keys_, 31), 0);
    EXPECT_EQ(CheckButtonState(keys_), REC_CMD);
    record_->AppState = STATE_REC;
    EXPECT_EQ(KeyInputHandler(keys_, 31), 0);
    EXPECT_EQ(CheckButtonState(keys_), STOP_CMD);
    EXPECT_EQ(KeyInputHandler(keys_, 34), 0);
    EXPECT_EQ(CheckButtonState(keys_), DOWN_CMD);
    EXPECT_EQ(KeyInputHandler(keys_, 35), -1);
    EXPECT_EQ(CheckButtonState(keys_), NULL_CMD);
}

// The panel's STOP key pressed while the loop is still in another state (a run starting, the
// start-up) acts by the state in which the loop takes it: REC in IDLE with SysConfig bit 0.
TEST_F(KeysTest, PanelStopActsByTheStateWhenTaken) {
    record_->SysConfig = 1;
    record_->RsvParam_1 = 1;
    std::filesystem::create_directories(Root("/dev/input"));
    ASSERT_EQ(::mkfifo(Root(kKeyInputDevice).c_str(), 0600), 0);
    ASSERT_EQ(StartInputThread(KeyEventHandler, keys_), 0);
    const int fifo = ::open(Root(kKeyInputDevice).c_str(), O_WRONLY | O_CLOEXEC);  // once the thread reads
    ASSERT_GE(fifo, 0);
    auto send = [&](int32_t value) {
        BoardInputEvent ev = {};
        ev.type = kInputTypeKey;
        ev.code = 2;
        ev.value = value;
        uint8_t raw[kBoardInputEventSize];
        BoardEncodeInputEvent(ev, raw);
        ASSERT_EQ(::write(fifo, raw, sizeof raw), static_cast<ssize_t>(sizeof raw));
    };
    // Until the thread has read everything written.
    auto drained = [&] {
        for (;;) {
            int left = 0;
            if (::ioctl(fifo, FIONREAD, &left) != 0 || left == 0) return;
            std::this_thread::yield();
        }
    };
    for (DrState pressed_in : {STATE_INIT, STATE_REC}) {
        SCOPED_TRACE(pressed_in);
        record_->AppState = pressed_in;
        send(1);
        send(0);  // the release: once it is read, the press has been handled
        drained();
        record_->AppState = STATE_IDLE;
        EXPECT_EQ(CheckButtonState(keys_), REC_CMD);
        EXPECT_EQ(CheckButtonState(keys_), NULL_CMD) << "one command a press";
    }
    ::close(fifo);
    KeyPowerDetach(keys_);
}

// Both input threads wait for their device's events while the far ends stay open (as on the
// board, where the driver never goes away): each event still acts, and the stop request ends
// both threads without any event coming.
TEST_F(KeysTest, InputThreadsAnswerEventsAndStopWhileTheirDevicesStayOpen) {
    record_->RsvParam_1 = 1;
    record_->ACC_IN_State = 1;
    std::filesystem::create_directories(Root("/dev/input"));
    int held[2];
    const char* devices[2] = {kKeyInputDevice, kPowerInputDevice};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(::mkfifo(Root(devices[i]).c_str(), 0600), 0);
        held[i] = ::open(Root(devices[i]).c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(held[i], 0);
    }
    ASSERT_EQ(StartInputThread(KeyEventHandler, keys_), 0);
    ASSERT_EQ(StartInputThread(PowerEventHandler, keys_), 0);
    auto send = [&](int device, uint16_t type, uint16_t code, int32_t value) {
        BoardInputEvent ev = {};
        ev.type = type;
        ev.code = code;
        ev.value = value;
        uint8_t raw[kBoardInputEventSize];
        BoardEncodeInputEvent(ev, raw);
        ASSERT_EQ(::write(held[device], raw, sizeof raw), static_cast<ssize_t>(sizeof raw));
    };
    // Until the thread has read everything written: then all but the last event have acted.
    auto drained = [&](int device) {
        for (;;) {
            int left = 0;
            if (::ioctl(held[device], FIONREAD, &left) != 0 || left == 0) return;
            std::this_thread::yield();
        }
    };
    send(0, kInputTypeKey, 4, 1);  // SELECT
    send(0, kInputTypeKey, 4, 0);
    send(1, kInputTypeSwitch, 1, 0);  // ignition off
    send(1, kInputTypeSwitch, 2, 0);
    drained(0);
    drained(1);
    EXPECT_EQ(CheckButtonState(keys_), SEL_CMD);
    EXPECT_EQ(record_->ACC_IN_State, 0);

    // Two of the threads' pauses after an event (board time): both wait for their devices again.
    BoardSleepUs(200000);
    KeyPowerDetach(keys_);  // returns once both threads have ended
    for (int fd : held) ::close(fd);
}

}  // namespace
