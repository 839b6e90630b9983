// The recording multiplexer on a simulated card, fed with real H.264 pictures (libx264 through
// ffmpeg) and G.726 sound as the capture threads hand them over. The recordings are read back
// with ffprobe and ffmpeg and with the independent packet checker of the container tests.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "asf_mux_thread.h"
#include "asf_packet_checker.h"
#include "audio_capture.h"
#include "board_card.h"
#include "board_clock.h"
#include "board_path.h"
#include "recording_profile.h"
#include "recording_test_support.h"
#include "telemetry_records.h"
#include "video_capture_encoder.h"

// Writes of the recordings fail while this is set (a full or removed card).
static std::atomic<bool> g_fail_fwrite{false};
// Once set, the next write of a recording's Simple Index fails (a late write at the close), or
// the next close of a recording reports a failure (after really closing it).
static std::atomic<bool> g_fail_index_append{false};
static std::atomic<bool> g_fail_fclose{false};

static bool IsRecording(FILE* f) {
    char link[64];
    char target[512];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", ::fileno(f));
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    return n > 4 && std::string(target, static_cast<size_t>(n)).rfind(".ASF") == static_cast<size_t>(n) - 4;
}

extern "C" size_t fwrite(const void* p, size_t size, size_t n, FILE* f) {
    using Fn = size_t (*)(const void*, size_t, size_t, FILE*);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fwrite"));
    if (g_fail_fwrite && f != stdout && f != stderr) return 0;
    static const uint8_t kSimpleIndexGuid[16] = {0x90, 0x08, 0x00, 0x33, 0xB1, 0xE5, 0xCF, 0x11,
                                                 0x89, 0xF4, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xCB};
    if (g_fail_index_append && size * n >= 16 && std::memcmp(p, kSimpleIndexGuid, 16) == 0 && IsRecording(f)) {
        g_fail_index_append = false;
        return 0;
    }
    return real(p, size, n, f);
}

extern "C" int fclose(FILE* f) {
    using Fn = int (*)(FILE*);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fclose"));
    const bool fail = g_fail_fclose && IsRecording(f);
    const int rc = real(f);
    if (!fail) return rc;
    g_fail_fclose = false;
    errno = EIO;
    return EOF;
}

namespace {

constexpr int kGop = 15;
constexpr int64_t kBaseUs = 1700000000LL * 1000000;  // capture time of the first picture

const std::vector<AccessUnit>& Pictures() {
    static const std::vector<AccessUnit> aus = MakeH264(300, 320, 240, kGop);
    return aus;
}

// One index line, parsed.
struct IndexLine {
    std::string name;
    int size_kb;
    int duration;
    int lock;
};

class AsfMuxThreadTest : public RecordingTest {
protected:
    void SetUp() override {
        RecordingTest::SetUp();
        g_fail_fwrite = false;
        g_fail_index_append = false;
        g_fail_fclose = false;
        fed_ = false;
        stop_feed_ = false;
        ASSERT_EQ(PrepareIndexFile(kRecordMount, &info_), 0);  // as the card preparation does
        ASSERT_GT(GetSDCap(kRecordMount, &info_), 0);
        drc_->sdinfo = &info_;
        drc_->RecStartTime = {static_cast<time_t>(kBaseUs / 1000000), 0};
        drc_->AudioRecStartTime = {static_cast<time_t>(kBaseUs / 1000000), 20000};
        drc_->AM_ALIVE = 1;
        ASSERT_GE(Pictures().size(), 180u);
        ASSERT_TRUE(Pictures()[0].key);
    }
    void TearDown() override {
        g_fail_fwrite = false;
        g_fail_index_append = false;
        g_fail_fclose = false;
        CardHasRoomAgain();
        stop_feed_ = true;
        if (feeder_.joinable()) feeder_.join();
        RecordingTest::TearDown();
    }

    // Feeds `pictures` pictures and sound up to 1 s beyond them, one picture every 4 ms;
    // `on_picture` runs before picture i is fed.
    void StartFeeding(int pictures, std::function<void(int)> on_picture = nullptr) {
        const std::vector<uint8_t> codes = EncodeG726(TonePcm(8000 * 30));
        feeder_ = std::thread([this, pictures, codes, on_picture] {
            int block = 0;
            const int blocks = pictures * 100 / 150 + 12;  // 100 ms each
            for (int i = 0; i < pictures && !stop_feed_; ++i) {
                if (on_picture) on_picture(i);
                const int64_t t = kBaseUs + static_cast<int64_t>(i) * 1000000 / 15;
                while (block < blocks && kBaseUs + 20000 + block * 100000LL <= t + 1000000 && !stop_feed_) {
                    if (DR_GetRingBufferWriteAvailable(&drc_->abs_buf) < 400 ||
                        DR_GetRingBufferWriteAvailable(&drc_->ainfo_buf) < 8) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        continue;
                    }
                    const int64_t bt = kBaseUs + 20000 + block * 100000LL;
                    const audio_time_t at = {static_cast<uint32_t>(bt / 1000000), static_cast<uint32_t>(bt % 1000000)};
                    DR_WriteRingBuffer(&drc_->ainfo_buf, &at, sizeof at);
                    DR_WriteRingBuffer(&drc_->abs_buf, codes.data() + (block % 600) * 400, 400);
                    ++block;
                }
                const AccessUnit& au = Pictures()[static_cast<size_t>(i) % Pictures().size()];
                while ((DR_GetRingBufferWriteAvailable(&drc_->vbs_buf) < static_cast<int>(au.bytes.size()) ||
                        DR_GetRingBufferWriteAvailable(&drc_->vinfo_buf) < 24) && !stop_feed_) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                PutPicture(drc_.get(), au, i, t);
                drc_->CaptureStart = 1;
                std::this_thread::sleep_for(std::chrono::milliseconds(4));
            }
            fed_ = true;
        });
    }

    void StartMux() {
        pthread_t t;
        ASSERT_EQ(pthread_create(&t, nullptr, AsfMuxThread, drc_.get()), 0);
        pthread_detach(t);  // the thread's starter owns its handle
    }

    // Waits until everything fed was taken and written (the multiplexer has come back to wait
    // for a next picture), then stops the run as the codec manager does.
    void DrainAndStop() {
        ASSERT_TRUE(WaitUntil([&] {
            return fed_.load() && DR_GetRingBufferReadAvailable(&drc_->vinfo_buf) == 0 &&
                   DR_GetRingBufferReadAvailable(&drc_->vbs_buf) == 0;
        }));
        const int waits = drc_->AM_VEQ_R_wait;
        ASSERT_TRUE(WaitUntil([&] { return drc_->AM_VEQ_R_wait > waits; }));
        Stop();
    }

    void Stop() {
        drc_->REQ_AM_CLOSE = 1;
        ASSERT_TRUE(WaitUntil([&] { return drc_->AM_ALIVE == 0; }));
        EXPECT_EQ(drc_->REQ_CLOSE, 1);
    }

    std::vector<IndexLine> IndexLines() const {
        std::vector<IndexLine> out;
        std::istringstream in(ReadFile(IndexFilePath()));
        for (std::string line; std::getline(in, line);) {
            if (line.size() != 45) continue;
            out.push_back({line.substr(0, 13), std::atoi(line.substr(14, 7).c_str()), std::atoi(line.substr(40, 3).c_str()),
                           std::atoi(line.substr(44, 1).c_str())});
        }
        std::reverse(out.begin(), out.end());  // oldest first
        return out;
    }

    std::string IndexTrailer() const {
        const std::string s = ReadFile(IndexFilePath());
        const size_t nl = s.rfind('\n');
        return nl == std::string::npos ? s : s.substr(nl + 1);
    }

    std::string Path(const std::string& name) const { return Root(RecordingPath(name)); }

    // A card that fills up: from now on no file grows past `limit` bytes; a write across the
    // limit is taken up to it and then fails, as the kernel does when a card is full (here by
    // the file size limit, so that the writes are refused where they reach the card, below any
    // buffering). Writes over bytes a file holds are still taken.
    void CardFullAt(off_t limit) {
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_fsize_), 0);
        saved_xfsz_ = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit full = saved_fsize_;
        full.rlim_cur = static_cast<rlim_t>(limit);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
        card_full_ = true;
    }
    void CardHasRoomAgain() {
        if (!card_full_) return;
        ::setrlimit(RLIMIT_FSIZE, &saved_fsize_);
        std::signal(SIGXFSZ, saved_xfsz_);
        card_full_ = false;
    }

    // The multiplexer is writing recording `n` and more than `bytes` of it were written: its
    // file is on the card and the next one is not yet. (The card is looked at, not the record's
    // file name: the multiplexer writes that name while it runs.)
    bool Writing(int n, int bytes) const {
        const auto on_card = [&](int k) {
            char name[16];
            std::snprintf(name, sizeof name, "FILE%05d.ASF", k);
            return ::access(Path(name).c_str(), F_OK) == 0;
        };
        return on_card(n) && !on_card(n + 1) && drc_->SizeOfASF > bytes;
    }

    std::thread feeder_;
    bool card_full_ = false;
    struct rlimit saved_fsize_ = {};
    void (*saved_xfsz_)(int) = SIG_DFL;
    std::atomic<bool> fed_{false};
    std::atomic<bool> stop_feed_{false};
};

struct ProbedPacket {
    std::string type;
    int64_t pts;
    bool key;
};

// ffprobe's packets of a recording, in file order.
std::vector<ProbedPacket> ProbePackets(const std::string& path) {
    std::vector<ProbedPacket> out;
    const std::string csv = RunTool({"ffprobe", "-v", "error", "-show_entries", "packet=codec_type,pts,flags", "-of",
                                     "csv=p=0", path});
    std::istringstream in(csv);
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string type, pts, flags;
        std::getline(f, type, ',');
        std::getline(f, pts, ',');
        std::getline(f, flags, ',');
        out.push_back({type, std::atoll(pts.c_str()), flags.find('K') != std::string::npos});
    }
    return out;
}

}  // namespace

// Rotation: every file holds whole GOPs, starts with a key picture, carries the three streams
// as ffprobe sees them, and together the files hold every picture once, in order.
TEST_F(AsfMuxThreadTest, RotatesOnWholeGopsWithoutLosingPictures) {
    const int pictures = 160;
    StartFeeding(pictures);
    StartMux();
    DrainAndStop();

    EXPECT_EQ(IndexTrailer(), "END");
    const std::vector<IndexLine> index = IndexLines();
    ASSERT_GE(index.size(), 5u);
    std::vector<std::vector<uint8_t>> pictures_seen;
    for (size_t k = 0; k < index.size(); ++k) {
        SCOPED_TRACE(index[k].name);
        char want[32];
        std::snprintf(want, sizeof want, "FILE%05zu.ASF", k);
        EXPECT_EQ(index[k].name, want);
        EXPECT_EQ(index[k].lock, 0);
        const std::string path = Path(index[k].name);
        const std::vector<uint8_t> bytes = FileBytes(path);
        EXPECT_EQ(index[k].size_kb, static_cast<int>(bytes.size() / 1024));

        // The independent checker: a closed, well-formed file; the identity record first.
        const asftest::CheckedFile cf = asftest::CheckAsf(bytes);
        EXPECT_TRUE(cf.errors.empty()) << (cf.errors.empty() ? "" : cf.errors[0]);
        EXPECT_TRUE(cf.hasIndex);
        std::vector<std::string> errs;
        auto objects = asftest::Reassemble(bytes, cf, &errs);
        ASSERT_FALSE(objects[3].empty());
        EXPECT_EQ(std::string(objects[3][0].bytes.begin(), objects[3][0].bytes.end()),
                  "$ID1,00000000,$ID2,00000000,$ID3,00000000,$ID4,00000000");
        EXPECT_EQ(objects[3][0].pts, 0u);
        EXPECT_EQ(objects[3].size(), 1u);  // no G-sensor, no GPS: the identity record alone
        ASSERT_FALSE(cf.packets.empty());
        ASSERT_FALSE(cf.packets[0].payloads.empty());
        EXPECT_EQ(cf.packets[0].payloads[0].streamByte & 0x7F, 3);
        for (const auto& o : objects[1]) pictures_seen.push_back(o.bytes);
        // Sound packets 132, 132, 136 bytes at 33, 33, 34 ms steps.
        for (size_t a = 1; a < objects[2].size(); ++a) {
            EXPECT_EQ(objects[2][a].pts - objects[2][a - 1].pts, objects[2][a - 1].bytes.size() / 4);
        }

        // ffprobe: H.264 and G.726, the first packet of the file a key picture.
        const std::string streams = RunTool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,codec_type",
                                             "-of", "csv=p=0", path});
        EXPECT_NE(streams.find("h264,video"), std::string::npos) << streams;
        EXPECT_NE(streams.find("adpcm_g726,audio"), std::string::npos) << streams;
        // The telemetry stream: ffprobe keeps the binary stream as a third, unknown one.
        EXPECT_NE(streams.find("unknown"), std::string::npos) << streams;
        const std::vector<ProbedPacket> packets = ProbePackets(path);
        int video = 0;
        for (const ProbedPacket& p : packets) {
            if (p.type != "video") continue;
            if (video == 0) {
                EXPECT_TRUE(p.key);
            }
            EXPECT_EQ(p.key, video % kGop == 0) << "picture " << video;
            ++video;
        }
        if (k + 1 < index.size()) {
            EXPECT_EQ(video, 30);
            EXPECT_EQ(index[k].duration, 2);
        }
        int status = -1;
        const std::string decode_errors =
            RunTool({"ffmpeg", "-v", "error", "-i", path, "-map", "0:v", "-map", "0:a", "-f", "null", "-"}, &status);
        EXPECT_EQ(status, 0);
    }
    ASSERT_EQ(pictures_seen.size(), static_cast<size_t>(pictures));
    for (int i = 0; i < pictures; ++i) {
        EXPECT_EQ(pictures_seen[static_cast<size_t>(i)], Pictures()[static_cast<size_t>(i)].bytes) << "picture " << i;
    }
    EXPECT_EQ(drc_->AM_ALIVE, 0);
}

// The sound of a recording decodes with ffmpeg to the tone that went in.
TEST_F(AsfMuxThreadTest, RecordedSoundDecodesToTheTone) {
    StartFeeding(70);
    StartMux();
    DrainAndStop();
    const std::string path = Path("FILE00000.ASF");
    const std::string raw = Root("/tone.raw");
    int status = -1;
    RunTool({"ffmpeg", "-v", "error", "-y", "-i", path, "-map", "0:a", "-f", "s16le", "-acodec", "pcm_s16le", raw},
            &status);
    ASSERT_EQ(status, 0);
    const std::vector<uint8_t> b = FileBytes(raw);
    std::vector<int16_t> pcm(b.size() / 2);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(b[2 * i] | (b[2 * i + 1] << 8));
    ASSERT_GE(pcm.size(), 8000u);
    EXPECT_GT(ToneSnr(pcm, 400), 20.0);
}

// An event in the third file locks it, the one before and the one after; with protection on,
// the card-full deletion takes only unlocked recordings, and card and index always agree.
TEST_F(AsfMuxThreadTest, EventLocksThreeFilesThatSurviveDeletion) {
    drc_->protect_ev = 0;  // protection on
    // Room for the folders (one 32 KiB block each), the 10 MB margin (counted in whole MB)
    // and two or three recordings.
    SetCapacity((102ull + 352 + 6) * 32768);
    ASSERT_GT(GetSDCap(kRecordMount, &info_), 0);
    StartFeeding(300);
    StartMux();
    ASSERT_TRUE(WaitUntil([&] { return Writing(2, 0); }));
    pthread_mutex_lock(&drc_->event_mutex);
    drc_->EventFlag = 1;
    pthread_mutex_unlock(&drc_->event_mutex);
    DrainAndStop();

    const std::vector<IndexLine> index = IndexLines();
    std::vector<std::string> names;
    for (const IndexLine& l : index) {
        names.push_back(l.name);
        EXPECT_EQ(l.lock, l.name.rfind("SAVE", 0) == 0 ? 1 : 0) << l.name;
    }
    EXPECT_EQ(Sorted(names), RecordingsOnCard());
    for (const char* locked : {"SAVE00001.ASF", "SAVE00002.ASF", "SAVE00003.ASF"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), locked), names.end()) << locked;
    }
    EXPECT_EQ(std::find(names.begin(), names.end(), "FILE00000.ASF"), names.end());  // deleted for room
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.rfind("SAVE", 0) == 0; }),
              3);
    EXPECT_EQ(IndexTrailer(), "END");
}

// A stop in the middle of a file, and a supply loss: the file is closed whole (header and
// index), indexed, the index file marked closed; after the supply loss the cards are unmounted.
TEST_F(AsfMuxThreadTest, StopAndSupplyLossCloseTheFileInOrder) {
    for (bool supply_lost : {false, true}) {
        SCOPED_TRACE(supply_lost ? "supply lost" : "stop");
        if (supply_lost) {
            TearDown();
            SetUp();
            WriteFile("/proc/mounts", "/dev/mmcblk0p1 /mnt/mmc0_p1 vfat rw,noatime 0 0\n"
                                      "/dev/mmcblk0p2 /mnt/mmc0_p2 vfat rw,noatime 0 0\n");
        }
        StartFeeding(180);
        StartMux();
        ASSERT_TRUE(WaitUntil([&] { return Writing(1, 20000); }));
        if (supply_lost) drc_->PWR_DET_State = 0;
        char cwd[4096];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        Stop();
        ASSERT_EQ(::chdir(cwd), 0);  // the supply loss leaves the cards' folders
        stop_feed_ = true;
        EXPECT_EQ(IndexTrailer(), "END");
        const std::vector<IndexLine> index = IndexLines();
        ASSERT_EQ(index.size(), 2u);
        EXPECT_EQ(index[1].name, "FILE00001.ASF");
        const std::vector<uint8_t> bytes = FileBytes(Path("FILE00001.ASF"));
        const asftest::CheckedFile cf = asftest::CheckAsf(bytes);
        EXPECT_TRUE(cf.errors.empty()) << (cf.errors.empty() ? "" : cf.errors[0]);
        EXPECT_TRUE(cf.hasIndex);
        EXPECT_GT(cf.totalPackets, 0u);
        const std::vector<ProbedPacket> packets = ProbePackets(Path("FILE00001.ASF"));
        const int video = static_cast<int>(std::count_if(packets.begin(), packets.end(),
                                                         [](const ProbedPacket& p) { return p.type == "video"; }));
        EXPECT_GT(video, 0);
        EXPECT_LE(video, 30);  // at most a whole file; how far it got depends on the machine
        EXPECT_EQ(drc_->PWR_OFF_READY, supply_lost ? 1 : 0);
        if (supply_lost) {
            const std::string journal = ReadFile("/proc/mounts.unmounts");
            EXPECT_NE(journal.find("/mnt/mmc0_p1"), std::string::npos) << journal;
            EXPECT_NE(journal.find("/mnt/mmc0_p2"), std::string::npos) << journal;
        }
    }
}

// A stop writes what was already encoded: pictures waiting in the rings when it comes still
// reach the file, with their sound, as long as that sound follows within the bound; when it
// does not, the stop still ends the run in time with the file closed whole.
TEST_F(AsfMuxThreadTest, StopWritesThePicturesAlreadyEncoded) {
    constexpr int kPictures = 20;  // 1.33 s at 15 a second, within the first file
    for (bool sound_follows : {true, false}) {
        SCOPED_TRACE(sound_follows ? "sound follows" : "no more sound");
        if (!sound_follows) {
            TearDown();
            SetUp();
        }
        const std::vector<uint8_t> codes = EncodeG726(TonePcm(8000 * 3));
        auto feed_sound = [&](int from, int to) {
            for (int block = from; block < to; ++block) {
                const int64_t bt = kBaseUs + 20000 + block * 100000LL;
                const audio_time_t at = {static_cast<uint32_t>(bt / 1000000), static_cast<uint32_t>(bt % 1000000)};
                DR_WriteRingBuffer(&drc_->ainfo_buf, &at, sizeof at);
                DR_WriteRingBuffer(&drc_->abs_buf, codes.data() + block * 400, 400);
            }
        };
        // With the sound following, the 2 s after the stop are the multiplexer's to write what
        // waits, and a starved thread needs them in real time: board time runs unscaled.
        if (sound_follows) BoardSetTimeScale(1);
        // The sound of the first half second only: the multiplexer waits for the rest while
        // every picture is already encoded.
        feed_sound(0, 5);
        for (int i = 0; i < kPictures; ++i) {
            const AccessUnit& au = Pictures()[static_cast<size_t>(i)];
            const int64_t t = kBaseUs + static_cast<int64_t>(i) * 1000000 / 15;
            PutPicture(drc_.get(), au, i, t);
        }
        drc_->CaptureStart = 1;
        StartMux();
        ASSERT_TRUE(WaitUntil([&] {
            return drc_->SizeOfASF > 0 && drc_->AM_absbuf_R_wait > 2 && ThreadBlockedIn("AM", BoardSleepCalls());
        }));
        // The sound threads run on until the multiplexer ends: the rest of the sound comes with
        // the stop. It is handed over first, while the multiplexer sleeps in its wait for it; each
        // round of that wait looks for the stop before it looks for sound, so the stop still
        // finds the pictures waiting, and their sound is there however late this thread runs.
        if (sound_follows) feed_sound(5, 16);
        drc_->REQ_AM_CLOSE = 1;
        const int waits_before = drc_->AM_absbuf_R_wait;  // read after the stop: late, it counts fewer
        ASSERT_TRUE(WaitUntil([&] { return drc_->AM_ALIVE == 0; }, 20));
        // The 2 s bound, counted in the multiplexer's own waits for sound: each sleeps 100 ms of
        // board time, and a busy machine only makes them longer, so 2 s hold at most 20 of them
        // (one more that began before the stop).
        EXPECT_LE(drc_->AM_absbuf_R_wait - waits_before, 21);
        EXPECT_EQ(IndexTrailer(), "END");
        ASSERT_EQ(IndexLines().size(), 1u);
        const std::vector<uint8_t> bytes = FileBytes(Path("FILE00000.ASF"));
        const asftest::CheckedFile cf = asftest::CheckAsf(bytes);
        EXPECT_TRUE(cf.errors.empty()) << (cf.errors.empty() ? "" : cf.errors[0]);
        const std::vector<ProbedPacket> packets = ProbePackets(Path("FILE00000.ASF"));
        const int video = static_cast<int>(std::count_if(packets.begin(), packets.end(),
                                                         [](const ProbedPacket& p) { return p.type == "video"; }));
        int64_t last_audio = -1;
        for (const ProbedPacket& p : packets) {
            if (p.type == "audio") last_audio = std::max(last_audio, p.pts);
        }
        if (sound_follows) {
            EXPECT_EQ(video, kPictures);
            // Every picture has its sound: the last one (at 1267 ms) within one packet.
            EXPECT_GE(last_audio, (kPictures - 1) * 1000 / 15 - 34);
        } else {
            EXPECT_GT(video, 0);
            EXPECT_LT(video, kPictures);
        }
    }
}

// A recording that cannot be created is not kept or indexed. A recording the card stops taking
// (a write in the middle, the index appended at its close, the close itself) keeps what it
// took: it stays on the card as an unfinished file that ffprobe and ffmpeg read, and is indexed.
// Either way the run ends in order with the card marked unusable.
TEST_F(AsfMuxThreadTest, FailedFilesEndTheRunInOrder) {
    enum Failure { kCreate, kWrite, kIndexAppend, kClose };
    for (Failure failure : {kCreate, kWrite, kIndexAppend, kClose}) {
        SCOPED_TRACE(failure == kCreate ? "creation fails"
                     : failure == kWrite ? "writing fails"
                     : failure == kIndexAppend ? "appending the index fails"
                                                : "the close fails");
        if (failure != kCreate) {
            TearDown();
            SetUp();
        }
        if (failure == kCreate) {
            // The first recording's folder cannot be made.
            ::rmdir(Root("/mnt/mmc0_p1/DATA/00").c_str());
            WriteFile("/mnt/mmc0_p1/DATA/00", "not a folder");
        }
        StartFeeding(180);
        StartMux();
        if (failure != kCreate) {
            ASSERT_TRUE(WaitUntil([&] { return Writing(1, 10000); }));
            if (failure == kWrite) g_fail_fwrite = true;
            if (failure == kIndexAppend) g_fail_index_append = true;
            if (failure == kClose) g_fail_fclose = true;
        }
        ASSERT_TRUE(WaitUntil([&] { return drc_->REQ_CLOSE == 1; }));
        g_fail_fwrite = false;
        Stop();
        stop_feed_ = true;
        EXPECT_EQ(drc_->SDErrorState, 1);
        EXPECT_FALSE(g_fail_index_append);
        EXPECT_FALSE(g_fail_fclose);
        EXPECT_EQ(IndexTrailer(), "END");
        const std::vector<IndexLine> index = IndexLines();
        std::vector<std::string> names;
        for (const IndexLine& l : index) names.push_back(l.name);
        EXPECT_EQ(Sorted(names), RecordingsOnCard());
        if (failure == kCreate) {
            EXPECT_TRUE(names.empty());
            continue;
        }
        ASSERT_EQ(names, (std::vector<std::string>{"FILE00000.ASF", "FILE00001.ASF"}));
        const std::string kept = Path("FILE00001.ASF");
        int video = 0;
        for (const ProbedPacket& p : ProbePackets(kept)) video += p.type == "video" ? 1 : 0;
        if (failure == kWrite) {
            EXPECT_GT(video, 0);
        } else {
            EXPECT_EQ(video, 30);  // the whole file was written before its close failed
            EXPECT_EQ(index[1].duration, 2);
        }
        int status = -1;
        RunTool({"ffmpeg", "-v", "error", "-i", kept, "-map", "0:v", "-map", "0:a", "-f", "null", "-"}, &status);
        EXPECT_EQ(status, 0);
    }
}

// A card that fills up in the middle of a recording: the file keeps what the card took, cut
// after its last whole packet and closed for what it holds, so that outside readers read it
// whole: ffprobe gives its length and only complete pictures, those that went in, and ffmpeg
// decodes it without an error. The run ends with the card marked unusable.
TEST_F(AsfMuxThreadTest, AFileTheCardStopsTakingIsKeptWhole) {
    // The card fills in the middle of the next packet but one or two: the write that meets the
    // full card is the next one of the multiplexer's 4 KiB blocks, or the one after.
    for (int64_t packets_more : {1, 2}) {
        SCOPED_TRACE(packets_more);
        TearDown();
        SetUp();
        // The feeding halts in the middle of the second file (pictures 30 to 59) until the
        // card is full, so that the card fills while that file is written.
        struct Gate {
            std::atomic<bool> halted{false};
            std::atomic<bool> resume{false};
        };
        const auto gate = std::make_shared<Gate>();  // the feeder may outlive a failed check
        StartFeeding(180, [this, gate](int i) {
            if (i != 45) return;
            gate->halted = true;
            while (!gate->resume && !stop_feed_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        StartMux();
        ASSERT_TRUE(WaitUntil([&] {
            return gate->halted.load() && DR_GetRingBufferReadAvailable(&drc_->vinfo_buf) == 0 &&
                   DR_GetRingBufferReadAvailable(&drc_->vbs_buf) == 0;
        }));
        const int waits = drc_->AM_VEQ_R_wait;
        ASSERT_TRUE(WaitUntil([&] { return drc_->AM_VEQ_R_wait > waits; }));
        ASSERT_TRUE(Writing(1, 10000));
        struct stat st;
        ASSERT_EQ(::stat(Path("FILE00001.ASF").c_str(), &st), 0);
        const asftest::CheckedFile first = asftest::CheckAsf(FileBytes(Path("FILE00000.ASF")));
        const off_t packets_at = static_cast<off_t>(first.dataPos) + 50;
        const off_t packet = kRecordingPacketSize;
        CardFullAt(packets_at + ((st.st_size - packets_at) / packet + packets_more) * packet + packet / 2);
        gate->resume = true;
        ASSERT_TRUE(WaitUntil([&] { return drc_->REQ_CLOSE == 1; }));
        CardHasRoomAgain();
        Stop();
        stop_feed_ = true;
        EXPECT_EQ(drc_->SDErrorState, 1);
        EXPECT_EQ(IndexTrailer(), "END");
        const std::vector<IndexLine> index = IndexLines();
        ASSERT_EQ(index.size(), 2u);
        EXPECT_EQ(index[1].name, "FILE00001.ASF");
        const std::string kept = Path("FILE00001.ASF");
        const std::vector<uint8_t> bytes = FileBytes(kept);
        EXPECT_EQ(index[1].size_kb, static_cast<int>(bytes.size() / 1024));

        // The layout as an independent reading sees it: whole packets, the header describing them.
        const asftest::CheckedFile cf = asftest::CheckAsf(bytes);
        EXPECT_TRUE(cf.errors.empty()) << (cf.errors.empty() ? "" : cf.errors[0]);
        EXPECT_GT(cf.totalPackets, 0u);

        const std::string duration =
            RunTool({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", kept});
        EXPECT_GT(std::atof(duration.c_str()), 0.0) << duration;
        const std::string sizes = RunTool({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                           "packet=size", "-of", "csv=p=0", kept});
        std::istringstream in(sizes);
        size_t picture = 30;  // the first file holds pictures 0 to 29
        for (std::string line; std::getline(in, line); ++picture) {
            ASSERT_LT(picture, Pictures().size());
            EXPECT_EQ(std::atoi(line.c_str()), static_cast<int>(Pictures()[picture].bytes.size()))
                << "picture " << picture;
        }
        EXPECT_GT(picture, 30u);
        int status = -1;
        const std::string errors =
            RunTool({"sh", "-c", "ffmpeg -nostdin -v error -i \"$0\" -f null - 2>&1", kept}, &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(errors, "");
    }
}

// A card that fills up inside a file's first picture: the packets it took hold no whole
// picture, nothing a player could show, so the file is removed and not indexed. Once the packets
// it took hold the first picture, the file is kept and read whole. Either way the run ends with
// the card marked unusable. The card stops the run's first file after none, one, ... of its
// packets (every other file the run writes before the cut is smaller than that).
TEST_F(AsfMuxThreadTest, AFileWithoutAWholePictureIsNotKept) {
    // The packets up to the one that completes the first picture, in a recording of the same
    // start written whole.
    StartFeeding(10);
    StartMux();
    DrainAndStop();
    const asftest::CheckedFile whole_file = asftest::CheckAsf(FileBytes(Path("FILE00000.ASF")));
    ASSERT_TRUE(whole_file.errors.empty()) << whole_file.errors[0];
    size_t picture_packets = 0;
    for (size_t k = 0; k < whole_file.packets.size() && picture_packets == 0; ++k) {
        for (const asftest::CheckedPayload& p : whole_file.packets[k].payloads) {
            if ((p.streamByte & 0x7F) == kRecordingVideoStream && p.offset + p.length == p.objectSize) {
                picture_packets = k + 1;
            }
        }
    }
    ASSERT_GE(picture_packets, 2u);  // a cut after a whole packet that holds no whole picture
    const off_t first_packet = static_cast<off_t>(whole_file.dataPos) + 50;
    const off_t packet = kRecordingPacketSize;

    for (size_t whole = 0; whole <= picture_packets; ++whole) {
        SCOPED_TRACE(std::to_string(whole) + " whole packets");
        TearDown();
        SetUp();
        CardFullAt(first_packet + static_cast<off_t>(whole) * packet + packet / 2);
        StartFeeding(60);
        StartMux();
        const bool ended = WaitUntil([&] { return drc_->REQ_CLOSE == 1; });
        CardHasRoomAgain();
        ASSERT_TRUE(ended);
        Stop();
        stop_feed_ = true;
        EXPECT_EQ(drc_->SDErrorState, 1);
        EXPECT_EQ(IndexTrailer(), "END");
        const std::vector<IndexLine> index = IndexLines();
        if (whole < picture_packets) {
            EXPECT_TRUE(index.empty()) << index[0].name;
            EXPECT_EQ(RecordingsOnCard(), std::vector<std::string>{});
            continue;
        }
        ASSERT_EQ(index.size(), 1u);
        const std::string kept = Path(index[0].name);
        const std::vector<uint8_t> bytes = FileBytes(kept);
        const asftest::CheckedFile cf = asftest::CheckAsf(bytes);
        EXPECT_TRUE(cf.errors.empty()) << (cf.errors.empty() ? "" : cf.errors[0]);
        EXPECT_EQ(cf.totalPackets, whole);
        std::vector<std::string> errs;
        auto objects = asftest::Reassemble(bytes, cf, &errs);
        ASSERT_FALSE(objects[kRecordingVideoStream].empty());
        EXPECT_EQ(objects[kRecordingVideoStream][0].bytes, Pictures()[0].bytes);
        int status = -1;
        const std::string errors =
            RunTool({"sh", "-c", "ffmpeg -nostdin -v error -i \"$0\" -f null - 2>&1", kept}, &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(errors, "");
    }
}

// The length setting belongs to the host and the settings: a file's planned length never shows
// in it, and a change made while a file is written holds and sets the next file's length.
TEST_F(AsfMuxThreadTest, TheLengthSettingStaysTheHosts) {
    for (bool continuous : {true, false}) {
        SCOPED_TRACE(continuous ? "continuous" : "endless");
        if (!continuous) {
            TearDown();
            SetUp();
        }
        cc_.recmode = continuous ? 1 : 0;
        cc_.rectime = continuous ? 0 : 2;
        if (continuous) {
            SetCapacity(5ull << 30);  // a continuous file is planned for 4 GB
            ASSERT_GT(GetSDCap(kRecordMount, &info_), 0);
        }
        StartFeeding(continuous ? 60 : 160);
        StartMux();
        ASSERT_TRUE(WaitUntil([&] {
            return drc_->REQ_CLOSE == 1 || Writing(0, 10000);
        }));
        ASSERT_EQ(drc_->REQ_CLOSE, 0);
        EXPECT_EQ(__atomic_load_n(&cc_.rectime, __ATOMIC_RELAXED), continuous ? 0 : 2);
        if (!continuous) __atomic_store_n(&cc_.rectime, 3, __ATOMIC_RELAXED);  // as host command 8 does
        DrainAndStop();
        if (continuous) continue;
        EXPECT_EQ(cc_.rectime, 3);
        const std::vector<IndexLine> index = IndexLines();
        ASSERT_GE(index.size(), 3u);
        EXPECT_EQ(index[0].duration, 2);
        EXPECT_EQ(index[1].duration, 3);
    }
}

// The host changes what the encoder runs with while a file is written: the encoder keeps what
// it opened with until the run ends, and so does every later file of the run. 6 s files at 15
// pictures a second with a key picture every 15: each later file holds 90 pictures from a key
// picture on, no picture is lost between files, a GPS sentence that came 20 ms after a picture
// (within half an interval at 15 a second, not at 30) is written with it, and the index gives
// the run's bit rate and picture size. The card is left with room for a file at 128 kbit/s but
// not at the run's 1600: the oldest recording makes room.
TEST_F(AsfMuxThreadTest, FilesArePlannedForTheRatesTheRunEncodesAt) {
    struct Case {
        const char* name;
        std::function<void(codec_config_t&)> change;  // as the host command does it
    } cases[] = {
        {"bit rate lowered (host command 5)",
         [](codec_config_t& cc) { __atomic_store_n(&cc.bps, 128, __ATOMIC_RELAXED); }},
        {"frame rate lowered to 4 (host command 4)",
         [](codec_config_t& cc) {
             cc.enc_fps = 4;
             cc.fpsx10 = 40;
             cc.gop = cc.gopsec * 4;
         }},
        {"frame rate raised to 30 (host command 4)",
         [](codec_config_t& cc) {
             cc.enc_fps = 30;
             cc.fpsx10 = 300;
             cc.gop = cc.gopsec * 30;
         }},
        {"key pictures 60 s apart (host command 6)",
         [](codec_config_t& cc) {
             cc.gopsec = 60;
             cc.gop = 60 * 15;
         }},
        {"picture size changed (host capture format)",
         [](codec_config_t& cc) {
             cc.width = 640;
             cc.height = 480;
             cc.vfmt = 0;
         }},
    };
    constexpr int kPictures = 280;  // files of pictures 0-89, 90-179, 180-269 and a part
    const std::map<int, std::string> sentences = {{100, "$GPRMC,100,V,,,,,,,,,\r"},
                                                  {200, "$GPRMC,200,V,,,,,,,,,\r"}};
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!first) {
            TearDown();
            SetUp();
        }
        first = false;
        // One row; a failed assertion ends the row, not the table.
        [&] {
            cc_.bps = 1600;
            cc_.rectime = 6;
            cc_.gopsec = 1;
            drc_->gps_enable = 1;
            drc_->GPSWriteRmcData = 1;
            // 6 s files at 1600 kbit/s need 11482 KB free (with the margin), at 128 kbit/s 10350 KB.
            const time_t day_before = static_cast<time_t>(kBaseUs / 1000000) - 86400;
            MakeRecording("FILE00000.ASF", 2u << 20, day_before);
            ASSERT_EQ(::unlink(Root(IndexFilePath()).c_str()), 0);  // indexed from the folders
            ASSERT_EQ(PrepareIndexFile(kRecordMount, &info_), 0);
            ASSERT_GT(GetSDCap(kRecordMount, &info_), 0);
            ASSERT_EQ(IndexNames(), std::vector<std::string>{"FILE00000.ASF"});

            // Before picture 80, while the first file is written: the host's change, and a card
            // left with 11 MB free (whole MB, as the recorder reads it). The GPS sentences come
            // 20 ms after their pictures' capture, before the pictures are handed over.
            StartFeeding(kPictures, [&](int i) {
                if (i == 80) {
                    ASSERT_TRUE(WaitUntil([&] { return Writing(1, 0); }));
                    c.change(cc_);
                    BoardFsStat fs;
                    ASSERT_EQ(BoardStatfs(kRecordMount, &fs), 0);
                    SetCapacity((fs.blocks - fs.blocks_available) * fs.block_size + (23ull << 19));
                }
                const auto s = sentences.find(i);
                if (s == sentences.end()) return;
                const int64_t t = kBaseUs + static_cast<int64_t>(i) * 1000000 / 15 + 20000;
                gps_buffer rec = {};
                rec.time.tv_sec = static_cast<int32_t>(t / 1000000);
                rec.time.tv_usec = static_cast<int32_t>(t % 1000000);
                std::snprintf(rec.text, sizeof rec.text, "%s", s->second.c_str());
                DR_WriteRingBuffer(&drc_->rmc_buf, &rec, sizeof rec);
            });
            StartMux();
            DrainAndStop();

            const std::vector<std::string> names = IndexNames();
            EXPECT_EQ(RecordingsOnCard(), Sorted(names));
            EXPECT_EQ(std::find(names.begin(), names.end(), "FILE00000.ASF"), names.end()) << "no room made";
            // Every file is described and indexed with the run's bit rate and picture size.
            std::istringstream in(ReadFile(IndexFilePath()));
            for (std::string line; std::getline(in, line);) {
                if (line.size() != 45) continue;
                EXPECT_EQ(line.substr(33, 4), "1600") << line;
                EXPECT_EQ(line.substr(38, 1), "1") << line;
            }
            const std::vector<IndexLine> index = IndexLines();
            ASSERT_GE(index.size(), 4u);
            std::vector<std::vector<uint8_t>> pictures_seen;
            std::map<std::string, int> sentence_picture;  // the picture each sentence was written with
            for (size_t k = 0; k < index.size(); ++k) {
                SCOPED_TRACE(index[k].name);
                const std::vector<uint8_t> bytes = FileBytes(Path(index[k].name));
                const asftest::CheckedFile cf = asftest::CheckAsf(bytes);
                EXPECT_TRUE(cf.errors.empty()) << (cf.errors.empty() ? "" : cf.errors[0]);
                std::vector<std::string> errs;
                auto objects = asftest::Reassemble(bytes, cf, &errs);
                const std::vector<asftest::ReassembledObject>& video = objects[1];
                ASSERT_FALSE(video.empty());
                EXPECT_TRUE(video[0].key);
                if (k + 1 < index.size()) {
                    EXPECT_EQ(video.size(), 90u);
                    EXPECT_EQ(index[k].duration, 6);
                }
                for (const asftest::ReassembledObject& o : objects[3]) {
                    const std::string text(o.bytes.begin(), o.bytes.end());
                    if (text.rfind("$GPRMC", 0) != 0) continue;
                    for (size_t v = 0; v < video.size(); ++v) {
                        if (video[v].pts != o.pts) continue;
                        sentence_picture[text] = static_cast<int>(pictures_seen.size() + v);
                    }
                }
                for (const auto& o : video) pictures_seen.push_back(o.bytes);
            }
            ASSERT_EQ(pictures_seen.size(), static_cast<size_t>(kPictures));
            for (int i = 0; i < kPictures; ++i) {
                const AccessUnit& fed = Pictures()[static_cast<size_t>(i) % Pictures().size()];
                EXPECT_EQ(pictures_seen[static_cast<size_t>(i)], fed.bytes) << "picture " << i;
            }
            std::map<std::string, int> expected;
            for (const auto& [picture, text] : sentences) expected[text] = picture;
            EXPECT_EQ(sentence_picture, expected);
        }();
    }
    stop_feed_ = true;  // the feeder uses this test's table
    if (feeder_.joinable()) feeder_.join();
}
