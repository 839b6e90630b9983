// The card events as the main unit applies them, on a temporary board root: /proc/mounts and
// the cards are files and folders, the card check is a double returning the case's result (or
// the real check with an fdisk stand-in), the format script, date, hwclock and the log program
// are stand-ins that journal their calls, the LEDs are attribute files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "app_state.h"
#include "board_clock.h"
#include "board_root_fixture.h"
#include "card_events.h"
#include "control_seams.h"
#include "dr_record.h"
#include "dr_runctl.h"
#include "dr_time.h"
#include "host_reports.h"
#include "main_loop.h"
#include "param_ini.h"

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

constexpr const char* kP1 = "/mnt/mmc0_p1";
constexpr const char* kMicro = "/mnt/mmc1_p1";
const char* const kMountRw = "/dev/mmcblk0p1 /mnt/mmc0_p1 vfat rw,relatime 0 0\n";
const char* const kMountRo = "/dev/mmcblk0p1 /mnt/mmc0_p1 vfat ro,relatime 0 0\n";

int g_check_result = 0;
int g_check_calls = 0;
int FakeCheck() {
    ++g_check_calls;
    return g_check_result;
}

bool Contains(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

class CardEventTest : public BoardRootTest {
protected:
    void SetUp() override {
        BoardRootTest::SetUp();
        BoardSetTimeScale(1000);
        record_ = new dr_common_t{};
        app_.drc = record_;
        app_.codec_config = &cc_;
        mainunit::SetRunningApp(&app_);
        DR_SetPowerDownProbe(mainunit::RunningAppSupplyLost);
        record_->PWR_DET_State = 1;
        record_->ACC_IN_State = 1;
        SetAppState(app_.drc, STATE_NOSD);
        app_.settings.set_camera_mode = SetCameraMode;
        app_.settings.EepROM_OK = 1;
        DeleteAllIndex();
        app_.sdcinfo = SDC_Info_t{};
        app_.sdcinfo.index = -1;
        app_.micro_sdcinfo = SDC_Info_t{};
        app_.drc->sdinfo = &app_.sdcinfo;
        app_.drc->micro_sdinfo = &app_.micro_sdcinfo;
        app_.skip_microSD_event = 0;
        app_.microSD_State = 0;
        app_.print_error_state = 0;
        app_.DispNoSD_Done = 1;
        app_.AutoRecodeEnable = 0;
        std::snprintf(app_.VersionCommand, sizeof app_.VersionCommand,
                      "echo KAVRI_VERSION=02.02.01.03 > /mnt/mmc0_p1/KavriVer.ini ");
        ControlSeams seams = DefaultControlSeams();
        seams.check_sdc = FakeCheck;
        InstallControlSeams(seams);
        g_check_result = 0;
        g_check_calls = 0;

        for (const char* led : {"LED3", "LED4"}) {
            for (const char* attr : {"brightness", "trigger", "delay_on", "delay_off", "sync"}) {
                WriteFile(std::string("/sys/class/leds/") + led + "/" + attr, "x");
            }
        }
        // The shell commands journal into sim/journal, the system log into sim/log.
        for (const char* tool : {"/usr/local/sbin/formatsd.sh", "/bin/date", "/bin/hwclock",
                                 "/usr/local/sbin/log_record"}) {
            const std::string name = std::strrchr(tool, '/') + 1;
            const std::string journal = Root(name == "log_record" ? "/sim/log" : "/sim/journal");
            WriteFile(tool, "#!/bin/sh\necho \"" + name + " $*\" >> '" + journal + "'\n", 0755);
        }
        WriteFile("/sim/journal", "");
        WriteFile("/sim/log", "");
        WriteFile("/sim/capacity/mmc0_p1", "67108864");
        WriteFile("/mnt/mmc0_p2/.keep", "");
        ASSERT_EQ(::mkdir(Root(kP1).c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(Root("/mnt/mmc0_p1/DATA").c_str(), 0755), 0);
    }
    void TearDown() override {
        InstallControlSeams(DefaultControlSeams());
        mainunit::SetRunningApp(nullptr);
        DR_SetPowerDownProbe(nullptr);
        DeleteAllIndex();
        app_.sdcinfo = SDC_Info_t{};
        app_.drc = nullptr;
        app_.codec_config = nullptr;
        delete record_;
        app_.settings.EepROM_OK = 0;
        BoardSetTimeScale(0);
        BoardRootTest::TearDown();
    }

    int Event(int type, const char* mntdir, std::string* out = nullptr) {
        CaptureStdout();
        const int rc = ApplyCardEvent(type, mntdir);
        const std::string text = GetCapturedStdout();
        if (out != nullptr) *out = text;
        return rc;
    }
    std::string Leds() const {
        return ReadFile("/sys/class/leds/LED3/brightness") + "/" +
               ReadFile("/sys/class/leds/LED4/brightness");
    }
    bool Exists(const std::string& board_path) const {
        struct stat st;
        return ::stat(Root(board_path).c_str(), &st) == 0;
    }
    void AddEntries(int n) {
        for (int i = 1; i <= n; ++i) {
            IndexFileStr e = {};
            std::snprintf(e.FileName, sizeof e.FileName, "FILE%05d.ASF", i);
            e.FileSize = 100;
            e.Time = 1700000000L + i;
            ASSERT_NE(AddIndex(&e, 1), nullptr);
        }
        app_.sdcinfo.index = 1;
        app_.sdcinfo.NumOfFiles = GetNumOfIndex();
        app_.sdcinfo.MostRecentIndex = GetMostRecentIndex();
        app_.sdcinfo.CurrentSelectedIndex = app_.sdcinfo.MostRecentIndex;
        app_.sdcinfo.OldestIndex = GetOldestIndex();
    }

    dr_common_t* record_ = nullptr;
    codec_config_t cc_{};
    mainunit::App app_;
};

// ---- The first partition inserted ----------------------------------------------------------

struct InsertCase {
    const char* what;
    DrState state;
    const char* mounts;  // /proc/mounts
    int check;           // the card check's result
    DrState after;
    int rc;
    int error;           // SDErrorState and SD_Full
    int index;           // the card summary's state word
    bool checked, ini, format;
    const char* leds;
    const char* message;
};

TEST_F(CardEventTest, FirstPartitionInsertedByStateMountAndCheck) {
    const char* const none = "";
    const InsertCase cases[] = {
        {"usable", STATE_NOSD, kMountRw, 0, STATE_IDLE, 0, 0, 1, true, false, false, "0/0", "Kavri : Clear NoSD [msd=0]"},
        {"usable at start-up, settings file", STATE_INIT, kMountRw, 4, STATE_IDLE, 0, 0, 1, true, true, false, "0/0", "Kavri : Read INI File"},
        {"card error", STATE_NOSD, kMountRw, 1, STATE_NOSD, 0, 1, -1, true, false, false, "x/x", "Kavri : SD CARD Error! (at poll_event)"},
        {"card error with settings file", STATE_NOSD, kMountRw, 5, STATE_NOSD, 0, 1, -1, true, true, false, "x/x", "Kavri : SD CARD Error! (at poll_event)"},
        {"format", STATE_NOSD, kMountRw, 2, STATE_IDLE, 0, 0, 1, true, false, true, "0/0", "Kavri : Formatting SD CARD!"},
        {"format with settings file", STATE_INIT, kMountRw, 6, STATE_IDLE, 0, 0, 1, true, true, true, "0/0", "Kavri : Formatting SD CARD!"},
        {"read-only", STATE_NOSD, kMountRo, 0, STATE_NOSD, 0, 1, -1, true, false, false, "x/x", "Kavri : SD CARD IS READ ONLY !"},
        {"read-only with settings file", STATE_INIT, kMountRo, 4, STATE_NOSD, 0, 1, -1, true, true, false, "x/x", "Kavri : SD CARD IS READ ONLY !"},
        {"read-only card error", STATE_NOSD, kMountRo, 1, STATE_NOSD, 0, 1, -1, true, false, false, "x/x", "Kavri : SD CARD IS READ ONLY !"},
        {"not mounted", STATE_NOSD, none, 0, STATE_NOSD, 0, 1, -1, false, false, false, "x/x", "Kavri : No SD !"},
        {"not mounted at start-up", STATE_INIT, none, 4, STATE_INIT, 0, 1, -1, false, false, false, "x/x", "Kavri : No SD !"},
        {"already in, idle", STATE_IDLE, kMountRw, 4, STATE_IDLE, 0, 0, 1, false, false, false, "x/x", "Kavri : SD CARD IS ALREADY INSERTED !"},
        {"already in, recording", STATE_REC, kMountRw, 0, STATE_REC, 0, 0, 1, false, false, false, "x/x", "Kavri : SD CARD IS ALREADY INSERTED !"},
    };
    for (const InsertCase& c : cases) {
        SCOPED_TRACE(c.what);
        SetAppState(app_.drc, c.state);
        app_.drc->SDErrorState = app_.drc->SD_Full = 0;
        app_.sdcinfo.index = c.state == STATE_IDLE || c.state == STATE_REC ? 1 : -1;
        app_.print_error_state = 0;
        app_.AutoRecodeEnable = 0;
        g_check_result = c.check;
        g_check_calls = 0;
        WriteFile("/proc/mounts", c.mounts);
        WriteFile("/sim/journal", "");
        for (const char* led : {"LED3", "LED4"}) WriteFile(std::string("/sys/class/leds/") + led + "/brightness", "x");

        std::string out;
        EXPECT_EQ(Event(1, kP1, &out), c.rc);
        EXPECT_EQ(app_.drc->AppState.load(), c.after);
        EXPECT_EQ(app_.drc->SDErrorState.load(), c.error);
        EXPECT_EQ(app_.drc->SD_Full.load(), c.error);
        EXPECT_EQ(app_.sdcinfo.index, c.index);
        EXPECT_EQ(g_check_calls, c.checked ? 1 : 0);
        EXPECT_EQ(Contains(out, "Kavri : Read INI File"), c.ini) << out;
        EXPECT_EQ(ReadFile("/sim/journal"), c.format ? "formatsd.sh \n" : "");
        EXPECT_EQ(Leds(), c.leds);
        EXPECT_TRUE(Contains(out, c.message)) << out;
        if (c.error != 0) {
            EXPECT_EQ(app_.print_error_state, 1);
        }
        if (c.after == STATE_IDLE && c.state != STATE_IDLE) {
            EXPECT_EQ(app_.AutoRecodeEnable, 1);  // auto_rec 0: record at once
            EXPECT_TRUE(Exists("/mnt/mmc0_p2/DATA/.INDEXFILE2"));
        }
    }
}

int SupplyLost() { return 1; }

// The supply failing while the index is rebuilt from the folders: the card is not taken and
// nothing starts recording.
TEST_F(CardEventTest, SupplyLostDuringPreparation) {
    WriteFile("/proc/mounts", kMountRw);
    WriteFile("/mnt/mmc0_p1/DATA/00/FILE00001.ASF", std::string(4096, 'x'));
    app_.AutoRecodeEnable = 1;
    DR_SetPowerDownProbe(SupplyLost);
    std::string out;
    const int rc = Event(1, kP1, &out);
    DR_SetPowerDownProbe(mainunit::RunningAppSupplyLost);
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(Contains(out, "Detect Power Down during index file producing")) << out;
    EXPECT_EQ(app_.AutoRecodeEnable, 0);
    EXPECT_EQ(app_.drc->AppState.load(), STATE_NOSD);
    EXPECT_FALSE(Contains(out, "Clear NoSD")) << out;
}

// The clock-setting file on a card the real check looks at: applied and deleted, the card
// used; a malformed one left where it is, the card used all the same.
TEST_F(CardEventTest, ClockSettingFileOnTheInsertedCard) {
    InstallControlSeams(DefaultControlSeams());
    WriteFile("/bin/fdisk",
              "#!/bin/sh\nprintf '/dev/mmcblk0p1 1 30592 978936 b W95 FAT32\\n"
              "/dev/mmcblk0p2 30593 31104 16384 6 FAT16\\n'\n",
              0755);
    WriteFile("/proc/mounts", kMountRw);
    WriteFile("/mnt/mmc0_p1/TIMESET.ini", "2026/03/01 12:34\r\n");
    std::string out;
    EXPECT_EQ(Event(1, kP1, &out), 0);
    EXPECT_EQ(app_.drc->AppState.load(), STATE_IDLE) << out;
    EXPECT_EQ(ReadFile("/sim/journal"), "date 030112342026\nhwclock -w\n");
    EXPECT_FALSE(Exists("/mnt/mmc0_p1/TIMESET.ini"));

    Event(2, kP1);
    ASSERT_EQ(app_.drc->AppState.load(), STATE_NOSD);
    WriteFile("/sim/journal", "");
    WriteFile("/mnt/mmc0_p1/TIMESET.INI", "2026/02/29 12:34\r\n");
    EXPECT_EQ(Event(1, kP1, &out), 0);
    EXPECT_TRUE(Contains(out, "TIMESET.INI format error[5] 2026/02/29 12:34\n")) << out;
    EXPECT_EQ(app_.drc->AppState.load(), STATE_IDLE) << out;
    EXPECT_EQ(ReadFile("/sim/journal"), "");
    EXPECT_TRUE(Exists("/mnt/mmc0_p1/TIMESET.INI"));

    // Any other entry still makes the card unusable.
    Event(2, kP1);
    WriteFile("/mnt/mmc0_p1/Thumbs.db", "x");
    EXPECT_EQ(Event(1, kP1, &out), 0);
    EXPECT_EQ(app_.drc->AppState.load(), STATE_NOSD);
    EXPECT_TRUE(Contains(out, "Kavri : SD CARD Error! (at poll_event)")) << out;
}

// ---- The microSD inserted -------------------------------------------------------------------

struct MicroCase {
    const char* what;
    DrState state;
    int skip;
    const char* capacity;  // bytes (the card's folders use a few 32 KiB blocks); null: no card folder
    const char* marker;    // carrier folder, or null
    int rc;
    int micro_state;
    int request;
    MobileType carrier;
    const char* message;
};

TEST_F(CardEventTest, MicroSdInsertedByStateSpaceAndCarrier) {
    const MicroCase cases[] = {
        {"recording", STATE_REC, 0, "67108864", "/PRIVATE/DOCOMO", -4, 0, 0, UNKNOWN, "Kavri : Debug :: microSD CARD Error (STATE is not IDLE !)"},
        {"in at start-up", STATE_IDLE, 1, "67108864", "/PRIVATE/DOCOMO", -5, 0, 0, UNKNOWN, "Kavri : Debug :: microSD CARD Error (Inserted during init sequence !)"},
        {"9 MB free", STATE_IDLE, 0, "9961472", "/PRIVATE/DOCOMO", 0, -3, 0, UNKNOWN, "Kavri : Not enough free space in the microSD card"},
        {"10 MB free", STATE_IDLE, 0, "11010048", "/PRIVATE/DOCOMO", 0, 7, 1, NTT_DOCOMO, "Kavri : ### Mobile Carrier Type is NTT_DOCOMO ###"},
        {"au", STATE_IDLE, 0, "67108864", "/PRIVATE/AU", 0, 7, 1, AU_KDDI, "Kavri : ### Mobile Carrier Type is AU_KDDI ###"},
        {"SoftBank", STATE_IDLE, 0, "67108864", "/PRIVATE/MYFOLDER", 0, 7, 1, SOFTBANK, "Kavri : ### Mobile Carrier Type is SOFTBANK ###"},
        {"no carrier", STATE_IDLE, 0, "67108864", nullptr, 0, -2, 0, UNKNOWN, "Kavri : ### Mobile Carrier Type is UNKNOWN ###"},
        {"not there", STATE_IDLE, 0, nullptr, nullptr, 0, -4, 0, UNKNOWN, "Kavri : microSD CARD IS NOT FOUND !"},
    };
    for (const MicroCase& c : cases) {
        SCOPED_TRACE(c.what);
        RemoveTree(Root(kMicro));
        RemoveTree(Root("/sim/capacity/mmc1_p1"));
        if (c.capacity != nullptr) {
            ASSERT_EQ(::mkdir(Root(kMicro).c_str(), 0755), 0);
            WriteFile("/sim/capacity/mmc1_p1", c.capacity);
            if (c.marker != nullptr) {
                MakeDirs(Root(kMicro) + c.marker);
            }
        }
        SetAppState(app_.drc, c.state);
        app_.skip_microSD_event = c.skip;
        app_.microSD_State = 7;
        app_.drc->TranscodeRequest = 0;
        app_.drc->MobileInfo = UNKNOWN;
        std::string out;
        EXPECT_EQ(Event(1, kMicro, &out), c.rc);
        EXPECT_TRUE(Contains(out, c.message)) << out;
        EXPECT_EQ(app_.microSD_State, c.micro_state);
        EXPECT_EQ(app_.drc->TranscodeRequest.load(), c.request);
        EXPECT_EQ(app_.drc->MobileInfo, c.carrier);
        EXPECT_EQ(app_.skip_microSD_event, 0);
        // The boundary: exactly 9 MB free is refused, 10 MB taken.
        if (std::string(c.what) == "9 MB free") {
            EXPECT_TRUE(Contains(out, "Available=9]")) << out;
        }
        if (std::string(c.what) == "10 MB free") {
            EXPECT_TRUE(Contains(out, "Available=10]")) << out;
        }
    }
}

TEST_F(CardEventTest, MicroSdRemovedEndsTheRequest) {
    SetAppState(app_.drc, STATE_IDLE);
    app_.drc->TranscodeRequest = 1;
    app_.drc->microSD_Full = 1;
    EXPECT_EQ(Event(2, kMicro), 0);
    EXPECT_EQ(app_.microSD_State, -1);
    EXPECT_EQ(app_.drc->TranscodeRequest.load(), 0);
    EXPECT_EQ(app_.drc->microSD_Full.load(), 0);
    EXPECT_EQ(ReadFile("/sim/journal"), "");
}

// ---- The first partition removed ------------------------------------------------------------

TEST_F(CardEventTest, RemovedWhileIdleShowsTheNoCardState) {
    SetAppState(app_.drc, STATE_IDLE);
    AddEntries(3);
    app_.drc->SDErrorState = app_.drc->SD_Full = 1;
    std::string out;
    EXPECT_EQ(Event(2, kP1, &out), 0);
    EXPECT_EQ(app_.drc->AppState.load(), STATE_NOSD);
    EXPECT_TRUE(Contains(out, "Kavri : SD CARD IS REMOVED ! [partition1]\n")) << out;
    EXPECT_TRUE(Contains(out, "Kavri : Disp NoSD\n")) << out;
    EXPECT_EQ(GetNumOfIndex(), 0);
    EXPECT_EQ(app_.sdcinfo.index, -1);
    EXPECT_EQ(app_.sdcinfo.NumOfFiles, 0);
    EXPECT_EQ(app_.sdcinfo.CurrentSelectedIndex, nullptr);
    EXPECT_EQ(app_.sdcinfo.MostRecentIndex, nullptr);
    EXPECT_EQ(app_.sdcinfo.OldestIndex, nullptr);
    EXPECT_EQ(app_.drc->SDErrorState.load(), 0);
    EXPECT_EQ(app_.drc->SD_Full.load(), 0);
    EXPECT_EQ(app_.print_error_state, 1);
    EXPECT_EQ(Leds(), "0/0");
    EXPECT_EQ(ReadFile("/sim/log"), "");  // nothing fatal
    // The card summary of host command 13 no longer names the card.
    CaptureStdout();
    EXPECT_EQ(GetSDCInfo(), -1);
    EXPECT_EQ(GetCapturedStdout(), "SD CARD IS NOT FOUND !\n");
}

// An empty card removed leaves no summary behind either.
TEST_F(CardEventTest, RemovedEmptyCardLeavesNoSummary) {
    WriteFile("/proc/mounts", kMountRw);
    ASSERT_EQ(Event(1, kP1), 0);
    ASSERT_EQ(app_.sdcinfo.index, 1);
    CaptureStdout();
    EXPECT_EQ(GetSDCInfo(), 0);
    const std::string out = GetCapturedStdout();
    EXPECT_TRUE(Contains(out, "SD Card is mounted on /mnt/mmc0_p1\nCapacity is 64[MByte] Available is ")) << out;
    EXPECT_EQ(Event(2, kP1), 0);
    EXPECT_EQ(app_.sdcinfo.index, -1);
    EXPECT_EQ(app_.drc->AppState.load(), STATE_NOSD);
}

TEST_F(CardEventTest, RemovedWhileListingKeepsTheStateAndDropsTheSelection) {
    SetAppState(app_.drc, STATE_LIST);
    AddEntries(2);
    EXPECT_EQ(Event(2, kP1), 0);
    EXPECT_EQ(app_.drc->AppState.load(), STATE_LIST);
    EXPECT_EQ(app_.sdcinfo.CurrentSelectedIndex, nullptr);
    EXPECT_EQ(PreViewControl(1), -2);  // the preview after 2 s finds nothing to show
}

// A run that walks the index until it is asked to close, then adds its last recording as the
// multiplexer does, and records how many entries it saw last.
struct FakeRun {
    std::atomic<int> seen_at_end{-1};
    std::thread thread;

    void Start(bool recording) {
        dr_common_t* drc = mainunit::ControlRecord();
        drc->CM_ALIVE = 1;
        drc->AM_ALIVE = 1;
        thread = std::thread([this, recording, drc] {
            auto walk = [] {
                int n = 0;
                for (IndexFileStr* e = GetMostRecentIndex(); e != nullptr; e = e->next) {
                    if (e->FileName[0] != 'F') return -1;
                    ++n;
                }
                return n;
            };
            while ((recording ? drc->REQ_AM_CLOSE.load() : drc->REQ_CLOSE.load()) == 0) {
                walk();
                dr_usleep(1000);
            }
            dr_usleep(20000);
            if (recording) {
                IndexFileStr e = {};
                std::snprintf(e.FileName, sizeof e.FileName, "FILE%05d.ASF", 99);
                AddIndex(&e, 1);
            }
            seen_at_end = walk();
            drc->AM_ALIVE = 0;
            drc->CM_ALIVE = 0;
        });
    }
    void Join() {
        if (thread.joinable()) thread.join();
    }
};

TEST_F(CardEventTest, RemovedWhileRecordingStopsTheRunBeforeTheIndexGoes) {
    AddEntries(3);
    SetAppState(app_.drc, STATE_REC);
    FakeRun run;
    run.Start(true);
    std::string out;
    EXPECT_EQ(Event(2, kP1, &out), 0);
    run.Join();
    EXPECT_EQ(run.seen_at_end.load(), 4);  // the whole index, and the last recording added
    EXPECT_EQ(GetNumOfIndex(), 0);
    EXPECT_EQ(app_.drc->AppState.load(), STATE_NOSD);
    EXPECT_TRUE(Contains(out, "Kavri : Stop Recording[CM is finished]")) << out;
    EXPECT_LT(out.find("Kavri : Stop Recording[CM is finished]"), out.find("Kavri : Disp NoSD")) << out;
    EXPECT_TRUE(Contains(ReadFile("/sim/log"),
                         "log_record 0xf0000000,SD memory card is inadequately removed.,"));
}

TEST_F(CardEventTest, RemovedWhileExportingStopsTheExportBeforeTheIndexGoes) {
    AddEntries(2);
    SetAppState(app_.drc, STATE_TRANSCODE);
    app_.drc->TranscodeRequest = 1;
    FakeRun run;
    run.Start(false);
    std::string out;
    EXPECT_EQ(Event(2, kP1, &out), 0);
    run.Join();
    EXPECT_EQ(run.seen_at_end.load(), 2);
    EXPECT_EQ(GetNumOfIndex(), 0);
    EXPECT_EQ(app_.drc->AppState.load(), STATE_NOSD);
    EXPECT_EQ(app_.drc->TranscodeRequest.load(), 0);
    EXPECT_TRUE(Contains(out, "Kavri : Stop Transcoding")) << out;
    EXPECT_TRUE(Contains(ReadFile("/sim/log"), "SD memory card is inadequately removed."));
}

TEST_F(CardEventTest, SecondPartitionAndUnknownMountPoints) {
    SetAppState(app_.drc, STATE_IDLE);
    std::string out;
    EXPECT_EQ(Event(1, "/mnt/mmc0_p2", &out), 0);
    EXPECT_EQ(out, "Kavri : SD CARD IS INSERTED ! [partition2]\n");
    EXPECT_EQ(Event(2, "/mnt/mmc0_p2", &out), 0);
    EXPECT_EQ(out, "Kavri : SD CARD IS REMOVED ! [partition2]\n");
    EXPECT_EQ(Event(1, "/mnt/usb", &out), 0);
    EXPECT_EQ(out, "Kavri : Unknown Event Detected ! [/mnt/usb]\n");
    EXPECT_EQ(Event(2, "/mnt/usb", &out), 0);
    EXPECT_EQ(out, "Kavri : Unknown REMOVE Event Detected ! [/mnt/usb]\n");
    EXPECT_EQ(app_.drc->AppState.load(), STATE_IDLE);
}

}  // namespace
