#include "gsensor_receive.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "board_gsensor.h"
#include "board_path.h"
#include "board_wallclock.h"
#include "dr_ringbuf.h"
#include "dr_syslog.h"
#include "dr_time.h"

namespace {

constexpr const char* kUnit = "GssReceiveThread";
constexpr long kTurnUs = 30000;
constexpr int kRecordSize = static_cast<int>(sizeof(gsensor_buffer));
static_assert(sizeof(gsensor_buffer) == sizeof(GsRecord), "the driver's record is the ring's record");

enum class Read { kSample, kNone, kFailed };

Read ReadRecord(GssReceiver& gss, gsensor_buffer* rec) {
    GsRecord r;
    if (GsRead(gss.fd, &r) < 0) return Read::kFailed;
    std::memcpy(rec, &r, sizeof r);
    return (rec->flag & kGsNoSample) != 0 ? Read::kNone : Read::kSample;
}

void ReadFailed(GssReceiver& gss) {
    dr_common_t* drc = gss.drc;
    DR_SysLog(0, "Failure of reading data.", kUnit, kUnit, __LINE__, 0);
    drc->gsens_enable = 0;
    drc->GSensorError = 1;
    drc->GSensorDataValid = 0;
}

void RaiseEvent(dr_common_t* drc) {
    pthread_mutex_lock(&drc->event_mutex);
    if (drc->EventFlag == 0) drc->EventFlag = 1;
    if (drc->GSensorEventFlag == 0) drc->GSensorEventFlag = 1;
    pthread_mutex_unlock(&drc->event_mutex);
}

bool Before(const gsensor_buffer& rec, const struct timeval& t) {
    return rec.time.tv_sec < t.tv_sec || (rec.time.tv_sec == t.tv_sec && rec.time.tv_usec < t.tv_usec);
}

int Next(int i) { return (i + 1) % kGssLocalRecords; }

// Until the recording's first capture: keeps only the newest sample, in slot 0. Each read goes
// to a record of its own, so that the driver's "no sample" answer that ends a pass leaves the
// kept sample as it was. False when reading failed.
bool PreRead(GssReceiver& gss) {
    dr_common_t* drc = gss.drc;
    while (drc->CaptureStart != 1 && drc->REQ_GSS_CLOSE == 0) {
        for (int i = 0; i < kGssReadsPerTurn; ++i) {
            gsensor_buffer rec;
            const Read r = ReadRecord(gss, &rec);
            if (r == Read::kFailed) {
                ReadFailed(gss);
                return false;
            }
            if (r == Read::kNone) break;
            drc->GSensorError = 0;
            drc->GSensorDataValid = 1;
            if ((rec.flag & kGsOverrun) != 0) {
                std::printf("GSS: Buffer overrun detected in Pre Read !\n");
            }
            gss.local[0] = rec;
            gss.in = 1;
        }
        dr_taskwait(kTurnUs);
    }
    return true;
}

}  // namespace

int FormatGssOffsets(char* buf, size_t size, int8_t x, int8_t y, int8_t z) {
    return std::snprintf(buf, size, "%02x %02x %02x", static_cast<uint8_t>(x), static_cast<uint8_t>(y),
                         static_cast<uint8_t>(z));
}

int gss_open(dr_common_t* drc) {
    char text[16];
    const int n = FormatGssOffsets(text, sizeof text, drc->gss_offset_x, drc->gss_offset_y, drc->gss_offset_z);
    const int ofd = ::open(BoardPath(kGSensorOffsetFile).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (ofd >= 0) {
        if (::write(ofd, text, static_cast<size_t>(n)) != n) {
            std::printf("GSS : the offsets could not be written\n");
        }
        ::close(ofd);
    }
    const int fd = GsOpen(kGSensorDevicePath);
    if (fd < 0) return fd;
    const int threshold = drc->GSensorEventEnable != 0 ? (drc->GSensorEventThreshold & 0xFF)
                                                         : kGssThresholdEventsOff;
    GsSetThreshold(fd, static_cast<uint8_t>(threshold));
    return fd;
}

void gss_close(int fd) {
    const int rc = fd >= 0 ? GsClose(fd) : -EBADF;
    std::printf("GSS : Close :%d\n", rc);
}

int put_gss(GssReceiver& gss, const gsensor_buffer& rec) {
    dr_common_t* drc = gss.drc;
    if (drc->REQ_GSS_CLOSE != 0) return 0;
    if (DR_GetRingBufferWriteAvailable(&drc->gsens_buf) > kRecordSize - 1) {
        DR_WriteRingBuffer(&drc->gsens_buf, &rec, kRecordSize);
        return kRecordSize;
    }
    drc->GSensorError = 1;
    if (!gss.full_logged) {
        gss.full_logged = true;
        std::printf("GSS : #### GSensor Buffer is FULL !! ###\n");
    }
    return 0;
}

void GssEventWindow(GssReceiver& gss, const gsensor_buffer& rec) {
    if ((rec.flag & kGsOverThreshold) != 0) gss.window_hit = true;
    if (++gss.window_count < kGssWindowSamples) return;
    if (gss.window_hit && gss.drc->GSensorEventEnable != 0) RaiseEvent(gss.drc);
    gss.window_count = 0;
    gss.window_hit = false;
}

void* GssReceiveThread(void* arg) {
    dr_common_t* drc = static_cast<dr_common_t*>(arg);
    pthread_setname_np(pthread_self(), "GSS");
    // 5 KB of queue: on the heap rather than on the thread's stack.
    GssReceiver* state = new GssReceiver();
    GssReceiver& gss = *state;
    gss.drc = drc;
    struct timeval now;
    if (BoardWallClock(&now) != 0) std::printf("gettimeofday failed !\n");
    std::printf("GSS : GssReceiveThread start [ppid=%d tid=%ld] ###\n", static_cast<int>(::getpid()),
                static_cast<long>(::syscall(SYS_gettid)));

    gss.fd = gss_open(drc);
    if (gss.fd < 0) {
        DR_SysLog(0, "Failure of opening the device.", kUnit, kUnit, __LINE__, 0);
        drc->gsens_enable = 0;
        drc->GSensorError = 1;
        delete state;
        drc->GSS_ALIVE = 0;
        std::printf("GSS : GssReceiveThread End \n");
        return nullptr;
    }
    if (GsStart(gss.fd) < 0) {
        DR_SysLog(0, "Failure of device initialization.", kUnit, kUnit, __LINE__, 0);
        drc->GSensorError = 1;
        drc->gsens_enable = 0;
    }
    gss.in = gss.out = 0;

    bool ok = PreRead(gss);
    if (ok && gss.in == 1 && Before(gss.local[0], drc->RecStartTime)) gss.out = 1;

    while (ok && drc->REQ_GSS_CLOSE == 0) {
        for (int i = 0; i < kGssReadsPerTurn && Next(gss.in) != gss.out; ++i) {
            gsensor_buffer& rec = gss.local[gss.in];
            const Read r = ReadRecord(gss, &rec);
            if (r == Read::kFailed) {
                ReadFailed(gss);
                ok = false;
                break;
            }
            if (r == Read::kNone) break;
            drc->GSensorError = 0;
            drc->GSensorDataValid = 1;
            if ((rec.flag & kGsOverrun) != 0) std::printf("GSS: Buffer overrun detected in Valid data !\n");
            GssEventWindow(gss, rec);
            gss.in = Next(gss.in);
        }
        while (gss.out != gss.in && put_gss(gss, gss.local[gss.out]) != 0) gss.out = Next(gss.out);
        if (ok) dr_taskwait(kTurnUs);
    }

    gss_close(gss.fd);
    delete state;
    drc->GSS_ALIVE = 0;
    std::printf("GSS : GssReceiveThread End \n");
    return nullptr;
}
