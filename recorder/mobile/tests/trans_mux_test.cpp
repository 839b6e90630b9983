// The 3GP writing thread with a stand-in transcoder and sound chain on the real rings and a
// message queue of the test's own board: what it stores (checked with ffprobe), what it drops,
// and how it ends.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "amr_codec.h"
#include "board_card.h"
#include "board_clock.h"
#include "board_root_fixture.h"
#include "dr_common.h"
#include "mobile_threads.h"
#include "mem_msg_que.h"
#include "mobile_export.h"
#include "mpeg4_encoder.h"
#include "transcode_msg.h"

// The export's steps on the microSD card (writes, flushes, renames) are counted while this is
// set; the process kills itself (SIGKILL, as a power cut) just before the step of that number.
static std::atomic<int> g_kill_at_step{0};
static std::atomic<int> g_steps{0};

static bool OnMicroSd(int fd) {
    char link[64];
    char target[1024];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    return n > 0 && std::string(target, static_cast<size_t>(n)).find("/mnt/mmc1_p1") != std::string::npos;
}

static void Step(int fd) {
    if (g_kill_at_step == 0 || (fd >= 0 && !OnMicroSd(fd))) return;
    if (++g_steps == g_kill_at_step) ::kill(::getpid(), SIGKILL);
}

template <class Fn>
static Fn Real(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

extern "C" ssize_t pwrite(int fd, const void* p, size_t n, off_t off) {
    static const auto real = Real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    Step(fd);
    return real(fd, p, n, off);
}
extern "C" ssize_t write(int fd, const void* p, size_t n) {
    static const auto real = Real<ssize_t (*)(int, const void*, size_t)>("write");
    if (fd > 2) Step(fd);
    return real(fd, p, n);
}
extern "C" int fsync(int fd) {
    static const auto real = Real<int (*)(int)>("fsync");
    Step(fd);
    return real(fd);
}
extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    static const auto real = Real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    Step(from_dir);
    return real(from_dir, from, to_dir, to, flags);
}

namespace {

const uint8_t kVos[5] = {0x00, 0x00, 0x01, 0xB0, 0x01};
const uint8_t kVo[6] = {0x00, 0x00, 0x01, 0xB5, 0x89, 0x13};

class TransMuxTest : public BoardRootTest {
protected:
    void SetUp() override {
        BoardRootTest::SetUp();
        BoardSetTimeScale(10);
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        drc_.reset(new dr_common_t{});
        ASSERT_EQ(DR_InitRingBuffer(&drc_->tvbs_buf, 4 << 20), 0);
        ASSERT_EQ(DR_InitRingBuffer(&drc_->tpts_buf, 4 << 10), 0);
        ASSERT_EQ(DR_InitRingBuffer(&drc_->tabs_buf, 64 << 10), 0);
        ASSERT_EQ(DR_InitRingBuffer(&drc_->ra_buf, 512 << 10), 0);
        ASSERT_EQ(DR_InitRingBuffer(&drc_->abs_buf, 64 << 10), 0);
        ASSERT_EQ(g_MSG_MakeKeyDir("/var/tmp/msgque3"), 0);
        drc_->VE_QID = g_MSG_Create("/var/tmp/msgque3");
        ASSERT_GE(drc_->VE_QID, 0);
        MSG_Clear(drc_->VE_QID);
        cc_.tran_bps = 256;
        cc_.tran_fps = 10;
        drc_->pCodecCfg = &cc_;
        drc_->PWR_DET_State = 1;
        drc_->VideoOnlyMode = 1;
        drc_->AD_ALIVE = 1;
        drc_->VT_ALIVE = 1;
        drc_->TGP_ALIVE = 1;
        WriteFile("/proc/mounts",
                  "/dev/mmcblk0p1 /mnt/mmc0_p1 vfat rw 0 0\n/dev/mmcblk0p2 /mnt/mmc0_p2 vfat rw 0 0\n"
                  "/dev/mmcblk1p1 /mnt/mmc1_p1 vfat rw 0 0\n");
        MakeDirs(Root("/mnt/mmc1_p1/PRIVATE/DOCOMO"));
        ASSERT_EQ(CheckMobileType(), NTT_DOCOMO);
        drc_->MobileInfo = NTT_DOCOMO;
        ASSERT_EQ(Get3GPSavePath(NTT_DOCOMO, drc_->transcode_3gp_path), 0);
        std::snprintf(drc_->transcode_3gp_name, sizeof drc_->transcode_3gp_name, "MOLFFF.3GP");
        drc_->transcode_time = 1765670400;
        ASSERT_TRUE(encoder_.Open(10, 256));
    }
    void TearDown() override {
        TransMuxSetImagePiece(0);
        TransMuxSetAudioStall(0);
        drc_->REQ_3GP_CLOSE = 1;
        drc_->REQ_CLOSE = 1;
        if (thread_.joinable()) thread_.join();
        g_MSG_Delete(drc_->VE_QID);
        for (DrRingBuffer* r : {&drc_->tvbs_buf, &drc_->tpts_buf, &drc_->tabs_buf, &drc_->ra_buf, &drc_->abs_buf}) {
            DR_FreeRingBuffer(r);
        }
        BoardSetTimeScale(0);
        BoardRootTest::TearDown();
    }

    void Start() { thread_ = std::thread([this] { TransMuxThread(drc_.get()); }); }
    bool Ended(double seconds = 20) {
        if (!WaitUntil([&] { return drc_->TGP_ALIVE == 0; }, seconds)) return false;
        thread_.join();
        return true;
    }
    void Message(int kind, int length) {
        commsg text = {};
        text.MsgLong[0] = kind;
        text.MsgLong[1] = length;
        ASSERT_EQ(g_MSG_Send(drc_->VE_QID, &text, sizeof text, 1, 0), 1);
    }
    void Headers() {
        std::vector<uint8_t> h(kVos, kVos + 5);
        h.insert(h.end(), kVo, kVo + 6);
        h.insert(h.end(), encoder_.VolHeader().begin(), encoder_.VolHeader().end());
        DR_WriteRingBuffer(&drc_->tvbs_buf, h.data(), static_cast<int32_t>(h.size()));
        Message(kTransKindHeader, static_cast<int>(h.size()));
    }
    // Picture n at n x 100 ms: bytes, time, message (the time only once the writer waits for
    // it, when `late`). A busy picture (noise) takes the whole bit rate.
    void Picture(int n, bool late = false, bool busy = false) {
        std::vector<uint8_t> y(320 * 240, static_cast<uint8_t>(16 + 8 * (n % 20))), c(320 * 240 / 4, 128);
        if (busy) {
            uint32_t seed = 2463534242u + static_cast<uint32_t>(n);
            for (uint8_t& v : y) {
                seed ^= seed << 13;
                seed ^= seed >> 17;
                seed ^= seed << 5;
                v = static_cast<uint8_t>(16 + seed % 220);
            }
        }
        ASSERT_TRUE(encoder_.Scale(y.data(), c.data(), c.data(), 320, 240, 320));
        std::vector<uint8_t> bytes;
        int type = 0;
        ASSERT_TRUE(encoder_.Encode(n == 0, &bytes, &type));
        DR_WriteRingBuffer(&drc_->tvbs_buf, bytes.data(), static_cast<int32_t>(bytes.size()));
        const int32_t stamp = n * 100;
        if (!late) DR_WriteRingBuffer(&drc_->tpts_buf, &stamp, 4);
        Message(type == 0 ? kTransKindI : kTransKindP, static_cast<int>(bytes.size()));
        if (late) {
            // Every message taken and the writer asleep: it waits for this picture's time.
            ASSERT_TRUE(WaitUntil([&] { return Queued() == 0 && ThreadBlockedIn("3GP", BoardSleepCalls()); }, 20));
            DR_WriteRingBuffer(&drc_->tpts_buf, &stamp, 4);
        }
    }
    // Messages on the writer's queue.
    long Queued() const {
        struct msqid_ds st;
        return ::msgctl(drc_->VE_QID, IPC_STAT, &st) == 0 ? static_cast<long>(st.msg_qnum) : -1;
    }
    void TranscoderEnds() {
        drc_->AD_ALIVE = 0;
        drc_->VT_ALIVE = 0;
    }
    std::string Stored() const { return Root(std::string(drc_->transcode_3gp_path) + "/MOLFFF.3GP"); }
    bool HasFile() const {
        struct stat st;
        return ::stat(Stored().c_str(), &st) == 0;
    }
    std::string Temporary() const { return Root(std::string(drc_->transcode_3gp_path) + "/KVEXPORT.TMP"); }
    static bool Exists(const std::string& path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0;
    }
    // One whole export of `pictures` busy pictures.
    void Export(int pictures) {
        drc_->TGP_ALIVE = 1;
        drc_->REQ_CLOSE = drc_->REQ_3GP_CLOSE = 0;
        drc_->AD_ALIVE = drc_->VT_ALIVE = 1;
        Start();
        Headers();
        for (int n = 0; n < pictures; ++n) Picture(n, false, true);
        TranscoderEnds();
        ASSERT_TRUE(Ended());
    }
    static std::string Seconds(int ms) {
        char text[32];
        std::snprintf(text, sizeof text, "%d.%03d000", ms / 1000, ms % 1000);
        return text;
    }
    std::string Probe(const char* entries) const {
        return CommandOutput("ffprobe -v error -show_entries " + std::string(entries) + " -of csv=p=0 '" + Stored() +
                             "' </dev/null");
    }

    std::unique_ptr<dr_common_t> drc_;
    codec_config_t cc_ = {};
    Mpeg4Encoder encoder_;
    std::thread thread_;
};

TEST_F(TransMuxTest, TenPicturesMakeAFileNineDoNot) {
    for (int pictures : {9, 10}) {
        SCOPED_TRACE(pictures);
        ::unlink(Stored().c_str());
        drc_->TGP_ALIVE = 1;
        drc_->REQ_CLOSE = 0;
        drc_->AD_ALIVE = drc_->VT_ALIVE = 1;
        Start();
        Picture(0);  // before the headers: dropped
        Headers();
        for (int n = 0; n < pictures; ++n) Picture(n);
        TranscoderEnds();
        ASSERT_TRUE(Ended());
        EXPECT_EQ(drc_->REQ_CLOSE, 1);
        EXPECT_EQ(HasFile(), pictures == 10);
    }
    // The table entry has the whole file's size; ffprobe sees the ten pictures at 100 ms.
    const TblFileHead head = CurrentTableHead();
    ASSERT_EQ(head.entries.size(), 1u);
    struct stat st;
    ASSERT_EQ(::stat(Stored().c_str(), &st), 0);
    EXPECT_EQ(head.entries[0].FileSize, static_cast<int>(st.st_size));
    EXPECT_EQ(Probe("stream=codec_name,profile,width,height,nb_frames"), "mpeg4,Simple Profile,320,240,10\n");
    EXPECT_EQ(CommandOutput("ffmpeg -nostdin -v error -i '" + Stored() + "' -f null - 2>&1"), "");
}

TEST_F(TransMuxTest, ATimeStampThatComesLateIsWaitedFor) {
    Start();
    Headers();
    for (int n = 0; n < 12; ++n) Picture(n, n == 5);
    TranscoderEnds();
    ASSERT_TRUE(Ended());
    ASSERT_TRUE(HasFile());
    std::string times = CommandOutput("ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 '" + Stored() + "'");
    std::string want;
    for (int n = 0; n < 12; ++n) {
        char line[32];
        std::snprintf(line, sizeof line, "%d.%d00000\n", n / 10, n % 10);
        want += line;
    }
    EXPECT_EQ(times, want);
}

// The sound chain has ended (nothing more comes) with `sound` frames of 20 ms; the pictures are
// at 0 to (pictures - 1) x 100 ms. Sound that ends first is filled with silence up to the last
// picture, so that it keeps its place in time; sound that goes on past the last picture is kept
// to its end.
TEST_F(TransMuxTest, SoundKeepsItsPlaceAndRunsToItsEnd) {
    struct Case {
        int sound;
        int pictures;
        int frames;  // in the file
    };
    for (const Case& c : {Case{50, 30, 145}, Case{150, 20, 150}}) {
        SCOPED_TRACE(c.sound);
        ::unlink(Stored().c_str());
        MSG_Clear(drc_->VE_QID);
        for (DrRingBuffer* r : {&drc_->tvbs_buf, &drc_->tpts_buf, &drc_->tabs_buf}) DR_FlushRingBuffer(r);
        drc_->TGP_ALIVE = 1;
        drc_->REQ_CLOSE = 0;
        drc_->AD_ALIVE = drc_->VT_ALIVE = 1;
        drc_->VideoOnlyMode = 0;
        drc_->DecodeStart = 1;
        Start();
        Headers();
        std::vector<uint8_t> mem(amr_enc_instance_size());
        amr_encoder enc = amr_enc_create(mem.data());
        int16_t pcm[kAmrFrameSamples];
        for (int i = 0; i < kAmrFrameSamples; ++i) pcm[i] = static_cast<int16_t>((i % 40) * 300 - 6000);
        for (int f = 0; f < c.sound; ++f) {
            uint8_t frame[kAmrFrameBytes];
            ASSERT_EQ(amr_encode(enc, pcm, frame), kAmrFrameBytes);
            DR_WriteRingBuffer(&drc_->tabs_buf, frame, kAmrFrameBytes);
        }
        amr_enc_close(enc);
        drc_->ADC_ALIVE = 0;
        drc_->ATE_ALIVE = 0;
        for (int n = 0; n < c.pictures; ++n) Picture(n);
        TranscoderEnds();
        ASSERT_TRUE(Ended());
        ASSERT_TRUE(HasFile());
        // ffprobe: pictures from 0 on at 100 ms; sound from 0 on, c.frames frames of 20 ms.
        EXPECT_EQ(Probe("stream=codec_name,start_time,duration,nb_frames"),
                  "mpeg4,0.000000," + Seconds((c.pictures - 1) * 100) + "," + std::to_string(c.pictures) +
                      "\namr_nb,0.000000," + Seconds((c.frames - 1) * 20) + "," + std::to_string(c.frames) + "\n");
        EXPECT_EQ(CommandOutput("ffmpeg -nostdin -v error -i '" + Stored() + "' -map 0 -f null - 2>&1 </dev/null"), "");
    }
}

// The sound decoder has ended, and the AMR encoder still holds the end of the sound when the
// writer has written the last picture and every frame there was: the writer waits for the
// encoder and the file's sound runs to its end, every frame once and in order. The encoder here
// is the test: it holds its PCM in ra_buf until the writer has nothing left and has gone back to
// waiting twice, then codes it (numbered frames), hands the frames over and ends. A whole block
// is waited for however long it waits, also past the time after which a chain that has not
// moved counts as having nothing; a part block only as long as the chain moved within that
// time, which that case lengthens far past anything the test's own steps can take.
TEST_F(TransMuxTest, SoundTheEncoderStillHoldsIsWaitedFor) {
    struct Case {
        const char* what;
        int pcm_bytes;     // in ra_buf when the writer has written all it had
        bool past_stall;   // the encoder holds it past the writer's stall time (the usual 3 s)
        int64_t stall_us;  // the writer's stall time; 0 = the usual
    };
    constexpr int kPictures = 12;
    constexpr int kBefore = 70;  // frames there before the end: 55 up to the last picture, 15 after
    const auto numbered = [](int n) {
        std::vector<uint8_t> frame(kAmrFrameBytes, static_cast<uint8_t>(0x55 ^ n));
        frame[0] = kAmr122Header;
        frame[1] = static_cast<uint8_t>(n >> 8);
        frame[2] = static_cast<uint8_t>(n);
        return frame;
    };
    for (const Case& c : {Case{"a whole block and a part", 3200 + 330, true, 0},
                          Case{"a part block", 330, false, 3600 * int64_t{1000000}}}) {
        SCOPED_TRACE(c.what);
        ::unlink(Stored().c_str());
        MSG_Clear(drc_->VE_QID);
        for (DrRingBuffer* r : {&drc_->tvbs_buf, &drc_->tpts_buf, &drc_->tabs_buf, &drc_->ra_buf}) {
            DR_FlushRingBuffer(r);
        }
        TransMuxSetAudioStall(c.stall_us);
        drc_->TGP_ALIVE = 1;
        drc_->REQ_CLOSE = 0;
        drc_->AD_ALIVE = drc_->VT_ALIVE = 1;
        drc_->VideoOnlyMode = 0;
        drc_->DecodeStart = 1;
        drc_->ADC_ALIVE = 0;
        drc_->ATE_ALIVE = 1;
        std::vector<uint8_t> pcm(static_cast<size_t>(c.pcm_bytes), 0x11);
        ASSERT_EQ(DR_WriteRingBuffer(&drc_->ra_buf, pcm.data(), c.pcm_bytes), c.pcm_bytes);
        Start();
        Headers();
        std::string want = "#!AMR\n";
        for (int f = 0; f < kBefore; ++f) {
            const std::vector<uint8_t> frame = numbered(f);
            DR_WriteRingBuffer(&drc_->tabs_buf, frame.data(), kAmrFrameBytes);
            want.append(frame.begin(), frame.end());
        }
        for (int n = 0; n < kPictures; ++n) Picture(n);
        TranscoderEnds();
        // The frames past the last picture are taken only after the stream's end.
        ASSERT_TRUE(WaitUntil([&] { return DR_GetRingBufferReadAvailable(&drc_->tabs_buf) == 0; }, 20));
        // The writer has come back from two waits begun after this call, and waits again.
        const auto waited_twice = [&] {
            const long before = ThreadWaitCount("3GP");
            return WaitUntil([&] { return drc_->TGP_ALIVE == 0 || ThreadWaitCount("3GP") >= before + 3; }, 20);
        };
        ASSERT_TRUE(waited_twice());
        if (c.past_stall) {
            const int64_t from = BoardMonotonicUs();
            ASSERT_TRUE(WaitUntil([&] { return BoardMonotonicUs() > from + 4000000; }, 20));
            ASSERT_TRUE(waited_twice());
        }
        // The encoder codes what it held and ends.
        ASSERT_EQ(DR_ReadRingBuffer(&drc_->ra_buf, pcm.data(), c.pcm_bytes), c.pcm_bytes);
        const int held = (c.pcm_bytes / 2 + kAmrFrameSamples - 1) / kAmrFrameSamples;
        for (int f = kBefore; f < kBefore + held; ++f) {
            const std::vector<uint8_t> frame = numbered(f);
            DR_WriteRingBuffer(&drc_->tabs_buf, frame.data(), kAmrFrameBytes);
            want.append(frame.begin(), frame.end());
        }
        drc_->ATE_ALIVE = 0;
        ASSERT_TRUE(Ended());
        ASSERT_TRUE(HasFile());
        // Every sample the file holds (the edit list ends the track at its last sample's time).
        const std::string sound = CommandOutput("ffmpeg -nostdin -v error -ignore_editlist 1 -i '" + Stored() +
                                                "' -map 0:a -c copy -f amr - </dev/null");
        EXPECT_EQ(sound.size(), want.size());
        EXPECT_TRUE(sound == want) << "the file's sound is not the frames given, in order";
    }
}

TEST_F(TransMuxTest, ATranscoderThatEndsWithoutHeadersEndsTheRun) {
    Start();
    TranscoderEnds();
    ASSERT_TRUE(Ended());
    EXPECT_EQ(drc_->REQ_CLOSE, 1);
    EXPECT_FALSE(HasFile());
}

TEST_F(TransMuxTest, SupplyLossDropsTheFileAndUnmountsTheCards) {
    for (int phase = 0; phase < 2; ++phase) {
        SCOPED_TRACE(phase == 0 ? "waiting for the headers" : "muxing");
        WriteFile("/proc/mounts",
                  "/dev/mmcblk0p1 /mnt/mmc0_p1 vfat rw 0 0\n/dev/mmcblk0p2 /mnt/mmc0_p2 vfat rw 0 0\n"
                  "/dev/mmcblk1p1 /mnt/mmc1_p1 vfat rw 0 0\n");
        WriteFile("/proc/mounts.unmounts", "");
        drc_->TGP_ALIVE = 1;
        drc_->PWR_OFF_READY = 0;
        drc_->PWR_DET_State = 1;
        drc_->REQ_3GP_CLOSE = 0;
        drc_->REQ_CLOSE = 0;
        Start();
        if (phase == 1) {
            Headers();
            for (int n = 0; n < 15; ++n) Picture(n);
            // Muxing: the writer has taken the headers and every picture.
            ASSERT_TRUE(WaitUntil([&] { return DR_GetRingBufferReadAvailable(&drc_->tvbs_buf) == 0; }, 20));
        }
        drc_->PWR_DET_State = 0;
        EXPECT_TRUE(WaitUntil([&] { return drc_->PWR_OFF_READY == 1; }, 20));
        EXPECT_EQ(drc_->TGP_ALIVE, 1);  // it waits for its close request
        drc_->REQ_3GP_CLOSE = 1;
        ASSERT_TRUE(Ended());
        EXPECT_EQ(ReadFile("/proc/mounts.unmounts"), "/mnt/mmc0_p1\n/mnt/mmc0_p2\n/mnt/mmc1_p1\n");
        EXPECT_FALSE(HasFile());
        MSG_Clear(drc_->VE_QID);
        DR_FlushRingBuffer(&drc_->tvbs_buf);
        DR_FlushRingBuffer(&drc_->tpts_buf);
        drc_->AD_ALIVE = drc_->VT_ALIVE = 1;
    }
}

TEST_F(TransMuxTest, AFileThatWouldNotFitOnTheCardIsNotStored) {
    const std::string capacity = BoardCardCapacityPath("/mnt/mmc1_p1");
    MakeDirs(capacity.substr(0, capacity.rfind('/')));
    std::FILE* f = std::fopen(capacity.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("65536\n", f);
    std::fclose(f);
    Start();
    Headers();
    for (int n = 0; n < 40; ++n) Picture(n);
    TranscoderEnds();
    ASSERT_TRUE(Ended());
    EXPECT_FALSE(HasFile());
    EXPECT_EQ(drc_->microSD_Full, 1);
}

TEST_F(TransMuxTest, AnExistingExportIsNotReplaced) {
    WriteFile(std::string(drc_->transcode_3gp_path) + "/MOLFFF.3GP", "an earlier export");
    Start();
    Headers();
    for (int n = 0; n < 12; ++n) Picture(n);
    TranscoderEnds();
    ASSERT_TRUE(Ended());
    EXPECT_EQ(ReadFile(std::string(drc_->transcode_3gp_path) + "/MOLFFF.3GP"), "an earlier export");
}

// Beyond the piece size the samples go to the card while the pictures still come, under the
// temporary name only; the finished file reads as one built in memory.
TEST_F(TransMuxTest, ALargeExportGoesToTheCardInPiecesUnderATemporaryName) {
    std::string whole;
    for (size_t piece : {size_t(0), size_t(20000)}) {
        SCOPED_TRACE(piece);
        TransMuxSetImagePiece(piece);
        ::unlink(Stored().c_str());
        drc_->TGP_ALIVE = 1;
        drc_->AD_ALIVE = drc_->VT_ALIVE = 1;
        drc_->REQ_CLOSE = 0;
        Start();
        Headers();
        for (int n = 0; n < 30; ++n) Picture(n, false, true);
        if (piece != 0) WaitUntil([&] { return Exists(Temporary()); }, 20);
        EXPECT_EQ(Exists(Temporary()), piece != 0);
        EXPECT_FALSE(HasFile());
        TranscoderEnds();
        ASSERT_TRUE(Ended());
        ASSERT_TRUE(HasFile());
        EXPECT_FALSE(Exists(Temporary()));
        struct stat st;
        ASSERT_EQ(::stat(Stored().c_str(), &st), 0);
        EXPECT_GT(st.st_size, 4 * 20000);
        EXPECT_EQ(CurrentTableHead().entries.front().FileSize, static_cast<int>(st.st_size));
        EXPECT_EQ(Probe("stream=codec_name,nb_frames"), "mpeg4,30\n");
        EXPECT_EQ(CommandOutput("ffmpeg -nostdin -v error -i '" + Stored() + "' -f null - 2>&1"), "");
        const std::string packets = CommandOutput("ffprobe -v error -show_entries packet=pts,flags -of csv=p=0 '" + Stored() + "'");
        if (piece == 0) whole = packets;
        else EXPECT_EQ(packets, whole);
    }
}

// A power cut (SIGKILL) at any step of an export on the card leaves the export whole under its
// name or not there at all; the next export removes the temporary file a cut left.
TEST_F(TransMuxTest, ACutAtAnyStepLeavesTheExportWholeOrAbsent) {
    for (size_t piece : {size_t(0), size_t(20000)}) {
        SCOPED_TRACE(piece);
        TransMuxSetImagePiece(piece);
        int whole = 0;
        int absent = 0;
        bool completed = false;
        for (int step = 1; step < 200 && !completed; ++step) {
            SCOPED_TRACE(step);
            MSG_Clear(drc_->VE_QID);
            for (DrRingBuffer* r : {&drc_->tvbs_buf, &drc_->tpts_buf, &drc_->tabs_buf}) DR_FlushRingBuffer(r);
            std::fflush(stdout);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                g_kill_at_step = step;
                Export(12);
                std::fflush(stdout);
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            completed = WIFEXITED(status);
            if (!completed) {
                ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
            }
            if (HasFile()) {
                ++whole;
                EXPECT_EQ(Probe("stream=codec_name,nb_frames"), "mpeg4,12\n");
                EXPECT_EQ(CommandOutput("ffmpeg -nostdin -v error -i '" + Stored() + "' -f null - 2>&1"), "");
                ::unlink(Stored().c_str());
            } else {
                ++absent;
                EXPECT_FALSE(completed);
            }
        }
        std::printf("cut at %d points: %d exports whole, %d absent\n", whole + absent - 1, whole, absent);
        EXPECT_TRUE(completed);
        EXPECT_GE(absent, piece == 0 ? 3 : 6);  // cut before the file had its name
        EXPECT_GE(whole, 2);                    // cut after (and the run that was not cut)
        // A cut left the temporary file: the next export takes it away and stores its file.
        WriteFile(std::string(drc_->transcode_3gp_path) + "/KVEXPORT.TMP", "a cut-short export");
        ::mkdir(Root("/mnt/mmc1_p1/SD_VIDEO/PRL000").c_str(), 0755);
        WriteFile("/mnt/mmc1_p1/SD_VIDEO/PRL000/KVEXPORT.TMP", "an older cut-short export");
        MSG_Clear(drc_->VE_QID);
        Export(12);
        EXPECT_TRUE(HasFile());
        EXPECT_FALSE(Exists(Temporary()));
        EXPECT_FALSE(Exists(Root("/mnt/mmc1_p1/SD_VIDEO/PRL000/KVEXPORT.TMP")));
        ::unlink(Stored().c_str());
    }
}

}  // namespace
