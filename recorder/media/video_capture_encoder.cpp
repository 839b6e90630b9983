#include "video_capture_encoder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "board_camera.h"
#include "board_power.h"
#include "dr_record.h"
#include "dr_syslog.h"
#include "dr_time.h"
#include "osd_burnin.h"
#include "video_output.h"
#include "vpu_kit.h"

namespace {

constexpr const char* kSource = "VideoCaptureEncoderThread";
constexpr int kRequestedBuffers = 6;
constexpr int kBitstreamSize = 0xA0000;
constexpr uintptr_t kSearchRam = 0xFFFF4C00;
constexpr int kQuant = 30;
constexpr long kRetryUs = 10000;
constexpr long kInfoWaitUs = 30000;
constexpr long kReadyStepUs = 100000;
constexpr long kReadyPatienceUs = 1000000;
// How early a capture's stamp may be and still count as on time for the encoding rate: a
// quarter of the camera's 1/30 s, more than the rounding and jitter of the stamps.
constexpr double kStampSlackSeconds = 1.0 / 120.0;

struct CapBuffer {
    void* start;
    uint32_t offset;
    uint32_t length;
};

double Seconds(const struct timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// Device requests are repeated while they are interrupted.
template <typename F>
int Xioctl(F request) {
    int rc;
    do {
        rc = request();
    } while (rc == -EINTR);
    return rc;
}

void SysLog(uint32_t code, const char* message, const char* function, int line, int reboot) {
    DR_SysLog(code, message, kSource, function, line, reboot);
}

osd_session* MakeOsd(int w, int h, int x, int y, int face) {
    osd_session* s = osd_init(w, h, x, y);
    if (s == nullptr) return nullptr;
    font_type* f = font_init(face);
    if (f == nullptr || osd_install_font(s, f) != 0) {
        osd_deinit(s);
        return nullptr;
    }
    return s;
}

struct Encoder {
    EncHandle handle = nullptr;
    vpu_mem_desc bit_stream_buf = {};
    std::vector<FRAME_BUF> fbs;
    int fb_count = 0;
    FrameBuffer source = {};
    uint8_t* source_luma = nullptr;
    EncParam param = {};
};

uint8_t* BitstreamVirt(const Encoder& enc, uintptr_t phys) {
    return reinterpret_cast<uint8_t*>(enc.bit_stream_buf.virt_uaddr) + (phys - enc.bit_stream_buf.phy_addr);
}

// The state of one capture-and-encode thread, owned by the thread from start to end.
struct VceState {
    explicit VceState(dr_common_t* record) : drc(record) {}

    dr_common_t* drc;

    int fd = -1;
    std::vector<CapBuffer> buffers;
    unsigned n_buffers = 0;

    int nCalcStart = 1;
    int nCalcFNum = 0;
    int nCapNum = 0;
    int nProcNum = 0;
    double dCapRate = 0;
    double dProcRate = 0;
    double dStartTime = 0;
    double dCapSeconds = 0;      // the current capture's time since the first one
    double dLastStamp = 0;
    int nWindowProc = 0;         // captures accepted since the last statistics line
    double dWindowStart = 0;

    int nFrameTime = 0;
    struct timeval CurrentFrameTimestamp = {0, 0};
    time_t CurrentFrameFrame = 0;
    int nRequestFrameRate = 0;
    double proc_frame_rate = 0;
    int framerate = 0;
    int OneFrameSize = 0;
    int nBSBufferDataLen = 0;
    int EncStarted = 0;
    int nFrameCount = 0;
    bool dropped = false;        // a coded output did not fit in vbs_buf
    bool force_key = false;      // the last picture was dropped: the next one is a key picture
    uint32_t gop = 1;            // pictures from one key picture to the next
    int encoded = 0;             // pictures encoded and handed on
    bool power_handled = false;  // a power down ended the encoding and the output is off

    osd_session* osd = nullptr;
    osd_session* osd_4cam1 = nullptr;
    osd_session* osd_4cam2 = nullptr;

    bool Closing() {
        return drc->REQ_VCE_CLOSE != 0;
    }

    // ---- Capture device -----------------------------------------------------------------------

    bool OpenCaptureDevice(const char* dev) {
        const int rc = CamOpen(dev);
        if (rc >= 0) {
            fd = rc;
            return true;
        }
        if (rc == -ENOENT) {
            std::printf("VCE : Cannot identify %s : %d, %s\n", dev, -rc, std::strerror(-rc));
        } else if (rc == -ENODEV) {
            std::printf("VCE : %s is no device\n", dev);
        } else {
            std::printf("VCE : Cannot open %s : %d, %s\n", dev, -rc, std::strerror(-rc));
        }
        drc->HW_Error = 1;
        SysLog(DR_ERR_FAILURE, "Failure of opening the device.", "open_capture_device", __LINE__, 0);
        return false;
    }

    bool InitMmap(const char* dev) {
        const int granted = Xioctl([this] { return CamRequestBuffers(fd, kRequestedBuffers); });
        if (granted < 0) {
            if (granted == -EINVAL) std::printf("VCE : %s does not support memory mapping\n", dev);
            SysLog(DR_ERR_FAILURE, "Failure of I/O Ctrl.", "init_mmap", __LINE__, 1);
            return false;
        }
        if (granted < 2) {
            std::printf("VCE : Insufficient buffer memory on %s\n", dev);
            SysLog(DR_ERR_FAILURE, "Failure of Caputuring.", "init_mmap", __LINE__, 1);
        }
        std::printf("VCE : Requested Buffer Num = %d\n", granted);
        buffers.assign(static_cast<size_t>(granted), CapBuffer{nullptr, 0, 0});
        for (n_buffers = 0; n_buffers < static_cast<unsigned>(granted); ++n_buffers) {
            CamBufferInfo info;
            if (Xioctl([&] { return CamQueryBuffer(fd, static_cast<int>(n_buffers), &info); }) != 0) {
                SysLog(DR_ERR_FAILURE, "Failure of I/O Ctrl.", "init_mmap", __LINE__, 1);
                continue;
            }
            CapBuffer& b = buffers[n_buffers];
            b.offset = info.offset;
            b.length = info.length;
            b.start = CamMap(fd, info.offset, info.length);
            if (b.start == nullptr) {
                SysLog(DR_ERR_FAILURE, "Failure of memory allocation.", "init_mmap", __LINE__, 1);
            }
        }
        return true;
    }

    bool InitCaptureDevice(const char* dev, const codec_config_t& cc) {
        uint32_t caps = 0;
        const int rc = Xioctl([&] { return CamQueryCapabilities(fd, &caps); });
        if (rc != 0) {
            if (rc == -EINVAL) {
                std::printf("VCE : %s is no V4L2 device\n", dev);
                SysLog(DR_ERR_FAILURE, "Failure of I/O Ctrl.", "init_capture_device", __LINE__, 1);
            } else {
                std::printf("VCE : VIDIOC_QUERYCAP\n");
                SysLog(DR_ERR_FAILURE, "Failure of Caputuring.", "init_capture_device", __LINE__, 1);
            }
            return false;
        }
        if ((caps & kCamCapCapture) == 0) {
            std::printf("VCE : %s is no video capture device\n", dev);
            SysLog(DR_ERR_FAILURE, "Failure of I/O Ctrl.", "init_capture_device", __LINE__, 1);
            return false;
        }
        if ((caps & kCamCapStreaming) == 0) {
            std::printf("VCE : %s does not support streaming i/o\n", dev);
            SysLog(DR_ERR_FAILURE, "Failure of I/O Ctrl.", "init_capture_device", __LINE__, 1);
            return false;
        }
        Xioctl([this] { return CamCropDefault(fd); });
        CamFormat got;
        if (Xioctl([&] { return CamSetFormat(fd, cc.width, cc.height, kCamFourccYU12, &got); }) != 0) {
            SysLog(DR_ERR_FAILURE, "Failure of I/O Ctrl.", "init_capture_device", __LINE__, 1);
            return false;
        }
        return InitMmap(dev);
    }

    // Switches the overlay (the live picture while recording) on or off.
    int ce_mxc_v4l_overlay_set(int on) {
        const char* word = on != 0 ? "start" : "stop";
        const int rc = CamOverlay(fd, on);
        if (rc != 0) {
            std::printf("VCE : VIDIOC_OVERLAY %s failed [ret=%d]\n", word, rc);
            return -1;
        }
        std::printf("VCE : VIDIOC_OVERLAY %s OK [ret=%d]\n", word, rc);
        for (int i = 0; i < 3; ++i) {
            if (CamSetControl(fd, CamControl::kOverlayKick, 0) != 0) {
                std::printf("VCE : set ctl failed\n");
                return -1;
            }
            dr_taskwait(100000);
        }
        std::printf("VCE : ce_mxc_v4l_overlay_set() done\n");
        return 0;
    }

    void SetupOverlay(const codec_config_t& cc) {
        bool ok = true;
        CamWindow window = {0, 0, 640, 480};
        uint64_t standard = 0;
        uint32_t num = 0;
        uint32_t den = 0;
        if (CamSetOutput(fd, 0) != 0) {
            std::printf("VCE : VIDIOC_S_OUTPUT failed\n");
            ok = false;
        } else if (CamSetControl(fd, CamControl::kRotation, 0) != 0) {
            std::printf("VCE : set control failed\n");
            ok = false;
        } else if (CamSetOverlayWindow(fd, window) != 0) {
            std::printf("VCE : set format failed\n");
            ok = false;
        } else if (CamGetOverlayWindow(fd, &window) != 0) {
            std::printf("VCE : get format failed\n");
            ok = false;
        } else if (CamGetStandard(fd, &standard) != 0) {
            std::printf("VCE : VIDIOC_G_STD failed\n");
            ok = false;
        } else if (CamSetFramePeriod(fd, 1, static_cast<uint32_t>(framerate > 0 ? framerate : 30), 0) != 0) {
            std::printf("VCE : VIDIOC_S_PARM failed\n");
            ok = false;
        } else if (CamGetFramePeriod(fd, &num, &den) != 0) {
            std::printf("VCE : get frame rate failed\n");
            ok = false;
        }
        if (!ok) std::printf("VCE : Setup overlay failed.\n");
        if (CamSetControl(fd, CamControl::kVFlip, cc.flipmode) == 0 &&
            CamSetControl(fd, CamControl::kHFlip, cc.mirrormode) == 0) {
            std::printf("VCE : Set Overlay %d\n", 1);
            ce_mxc_v4l_overlay_set(1);
        } else {
            std::printf("set ctrl failed\n");
        }
    }

    void StopAndCloseDevice() {
        if (fd < 0) return;
        std::printf("VCE : Stop Capturing\n");
        if (Xioctl([this] { return CamStreamOff(fd); }) != 0) {
            SysLog(DR_ERR_FAILURE, "Failure of I/O Ctrl.", "stop_capturing", __LINE__, 1);
        }
        ce_mxc_v4l_overlay_set(0);
        for (const CapBuffer& b : buffers) {
            if (b.start != nullptr && CamUnmap(fd, b.start, b.length) != 0) {
                SysLog(DR_ERR_FAILURE, "Failure of memory allocation.", "uninit_capture_device", __LINE__, 1);
            }
        }
        buffers.clear();
        n_buffers = 0;
        if (CamClose(fd) != 0) {
            SysLog(DR_ERR_FAILURE, "Failure of closing the device.", "close_capture_device", __LINE__, 1);
        }
        fd = -1;
    }

    // ---- Encoder ------------------------------------------------------------------------------

    // Writes the sequence and the picture parameter sets: 0, or -1 when the unit fails or the
    // encoder is asked to close.
    int PutHeaders(Encoder& enc) {
        const int types[2] = {SPS_RBSP, PPS_RBSP};
        const uint32_t markers[2] = {kVbsMarkerSps, kVbsMarkerPps};
        for (int i = 0; i < 2; ++i) {
            EncHeaderParam header = {};
            header.headerType = types[i];
            if (vpu_EncGiveCommand(enc.handle, ENC_PUT_AVC_HEADER, &header) != RETCODE_SUCCESS) return -1;
            const int rc = ProcessVBS(BitstreamVirt(enc, header.buf), header.size, markers[i]);
            if (rc < 0) return rc;
        }
        return 0;
    }

    void FreeEncoder(Encoder& enc, bool power_handled) {
        if (IsPowerDown() != 0 && !power_handled) {
            std::printf("VCE : Detect Power Down -> Set V_OFF\n");
            set_voff();
        }
        std::printf("VCE : vpu_EncClose()\n");
        if (enc.handle != nullptr) {
            if (vpu_EncClose(enc.handle) == RETCODE_FRAME_NOT_COMPLETE) {
                EncOutputInfo out;
                vpu_EncGetOutputInfo(enc.handle, &out);
                vpu_EncClose(enc.handle);
            }
            enc.handle = nullptr;
        }
        std::printf("VCE : FrameBufferFree() IOFree()\n");
        if (enc.fb_count > 0) FrameBufferFree(enc.fbs.data(), enc.fb_count);
        enc.fb_count = 0;
        if (enc.bit_stream_buf.virt_uaddr != 0) IOFreeVirtMem(&enc.bit_stream_buf);
        if (enc.bit_stream_buf.phy_addr != 0) IOFreePhyMem(&enc.bit_stream_buf);
        std::memset(&drc->enc_info, 0, sizeof drc->enc_info);
        for (osd_session** s : {&osd, &osd_4cam1, &osd_4cam2}) {
            if (*s != nullptr) osd_deinit(*s);
            *s = nullptr;
        }
        std::printf("VCE : OSD DEINIT DONE ! \n");
    }

    // Steps 10 to 16 of the set-up: false ends the encoder stage.
    bool OpenEncoder(Encoder& enc, const codec_config_t& cc) {
        std::memset(&drc->enc_info, 0, sizeof drc->enc_info);
        enc.bit_stream_buf.size = kBitstreamSize;
        if (IOGetPhyMem(&enc.bit_stream_buf) != 0 || enc.bit_stream_buf.phy_addr == 0 ||
            IOGetVirtMem(&enc.bit_stream_buf) == -1) {
            std::printf("VCE : Can not get Physical Memory [&bit_stream_buf]\n");
            return false;
        }
        EncOpenParam op = {};
        op.bitstreamBuffer = enc.bit_stream_buf.phy_addr;
        op.bitstreamBufferSize = kBitstreamSize;
        op.bitstreamFormat = static_cast<CodStd>(cc.mode);
        op.picWidth = static_cast<int>(cc.width);
        op.picHeight = static_cast<int>(cc.height);
        op.frameRateInfo = framerate;
        op.bitRate = cc.bps;
        op.gopSize = 0;
        op.sliceMode = 0;
        op.sliceSize = 4000;
        op.rcIntraQp = kQuant;
        op.avcParam.avc_fmoSliceNum = 2;
        RetCode rc = vpu_EncOpen(&enc.handle, &op);
        if (rc != RETCODE_SUCCESS) {
            std::printf("vpu_EncOpen failed. Error code is %d \n", rc);
            drc->HW_Error = 1;
            SysLog(DR_ERR_FAILURE, "Failure of opening the device.", kSource, __LINE__, 0);
            enc.handle = nullptr;
            return false;
        }
        SearchRamParam search = {kSearchRam};
        rc = vpu_EncGiveCommand(enc.handle, ENC_SET_SEARCHRAM_PARAM, &search);
        if (rc != RETCODE_SUCCESS) {
            std::printf("vpu_EncGiveCommand ( ENC_SET_SEARCHRAM_PARAM ) failed. Error code is %d \n", rc);
            drc->HW_Error = 1;
            SysLog(DR_ERR_FAILURE, "Failure of VPU access.", kSource, __LINE__, 0);
            return false;
        }
        EncInitialInfo init = {};
        rc = vpu_EncGetInitialInfo(enc.handle, &init);
        if (rc != RETCODE_SUCCESS) {
            std::printf("vpu_EncGetInitialInfo failed. Error code is %d \n", rc);
            drc->HW_Error = 1;
            SysLog(DR_ERR_FAILURE, "Failure of VPU access.", kSource, __LINE__, 0);
            return false;
        }
        const int n = init.minFrameBufferCount;
        enc.fbs.assign(static_cast<size_t>(n + 1), FRAME_BUF{});
        if (FrameBufferInit(static_cast<int>(cc.width), static_cast<int>(cc.height), enc.fbs.data(), n + 1) != 0) {
            return false;
        }
        enc.fb_count = n + 1;
        std::vector<FrameBuffer> regs(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            regs[static_cast<size_t>(i)] = {enc.fbs[static_cast<size_t>(i)].AddrY,
                                            enc.fbs[static_cast<size_t>(i)].AddrCb,
                                            enc.fbs[static_cast<size_t>(i)].AddrCr};
        }
        const int stride = (static_cast<int>(cc.width) + 15) & ~15;
        rc = vpu_EncRegisterFrameBuffer(enc.handle, regs.data(), n, stride);
        if (rc != RETCODE_SUCCESS) {
            std::printf("vpu_EncRegisterFrameBuffer failed.Error code is %d \n", rc);
            return false;
        }
        codec_info& info = drc->enc_info;
        info.handle = enc.handle;
        info.FbPool = enc.fbs.data();
        info.FbNumber = n + 1;
        info.bitstream_buf = enc.bit_stream_buf;
        const FRAME_BUF& src = enc.fbs[static_cast<size_t>(n)];
        enc.source = {src.AddrY, src.AddrCb, src.AddrCr};
        enc.source_luma = reinterpret_cast<uint8_t*>(src.CurrImage.virt_uaddr);
        enc.param.sourceFrame = &enc.source;
        enc.param.quantParam = kQuant;
        enc.param.forceIPicture = 0;
        enc.param.skipPicture = 0;
        if (PutHeaders(enc) < 0) return false;
        int gop_number = 0;
        int bitrate = cc.bps;
        int frame_rate = framerate;
        int refresh = 0;
        int intra_qp = kQuant;
        EncSliceMode slice = {0, 0, 0};
        vpu_EncGiveCommand(enc.handle, ENC_SET_GOP_NUMBER, &gop_number);
        vpu_EncGiveCommand(enc.handle, ENC_SET_BITRATE, &bitrate);
        vpu_EncGiveCommand(enc.handle, ENC_SET_FRAME_RATE, &frame_rate);
        vpu_EncGiveCommand(enc.handle, ENC_SET_INTRA_MB_REFRESH_NUMBER, &refresh);
        vpu_EncGiveCommand(enc.handle, ENC_SET_INTRA_QP, &intra_qp);
        vpu_EncGiveCommand(enc.handle, ENC_SET_SLICE_INFO, &slice);
        vpu_EncGiveCommand(enc.handle, ENC_DISABLE_HEC, nullptr);
        return true;
    }

    bool StartCapturing() {
        std::printf("VCE : start_capturing()\n");
        for (unsigned i = 0; i < n_buffers; ++i) {
            if (Xioctl([this, i] { return CamQueue(fd, static_cast<int>(i)); }) != 0) {
                SysLog(DR_ERR_FAILURE, "Failure of I/O Ctrl.", "start_capturing", __LINE__, 0);
            }
        }
        if (Xioctl([this] { return CamStreamOn(fd); }) != 0) {
            SysLog(DR_ERR_FAILURE, "Failure of I/O Ctrl.", "start_capturing", __LINE__, 1);
            return false;
        }
        return true;
    }

    void LogStatistics(const struct timeval& ts) {
        const double now = Seconds(ts);
        const double window = now - dWindowStart;
        const double proc_rate = window > 0 ? nWindowProc / window : 0.0;
        std::printf("VCE:FNUM=%d Cap=%d Proc=%d CapRate=%02.02f ProcRate=%02.02f MeanProcRate=%02.02f "
                    "ReqRate=%02.02f TC=%10.03f\n",
                    nCalcFNum, nCapNum, nProcNum, dCapRate, proc_rate, dProcRate, proc_frame_rate, now);
        nWindowProc = 0;
        dWindowStart = now;
    }

    // Waits until the camera has a picture, in steps short enough to see the close request.
    // A camera that gives none for kReadyPatienceUs is asked anyway, so that its silence is
    // reported (once a second, not at every retry). false when the close request came first.
    bool WaitForPicture() {
        for (long waited = 0; waited < kReadyPatienceUs; waited += kReadyStepUs) {
            if (Closing()) return false;
            if (CamWaitReady(fd, kReadyStepUs) != 0) return true;  // ready, or an error to report
        }
        return true;
    }

    // Takes the next filled buffer from the driver. false (reported, after a short wait) when
    // it has none to give.
    bool Dequeue(CamFrame* frame) {
        const int rc = Xioctl([&] { return CamDequeue(fd, frame); });
        if (rc == 0) return true;
        if (rc == -EIO) {
            std::printf("VCE : VIDIOC_DQBUF returns EIO\n");
        } else if (rc == -EAGAIN) {
            std::printf("VCE : VIDIOC_DQBUF returns EAGAIN\n");
        } else {
            std::printf("VCE : VIDIOC_DQBUF returns [errno=%d]\n", -rc);
        }
        dr_taskwait(kRetryUs);
        return false;
    }

    // The capture's time: the recording's start at the first one, a warning when it is earlier
    // than the last one, its frame number and the statistics. Its frame number.
    int NoteCapture(const CamFrame& frame) {
        const double stamp = Seconds(frame.timestamp);
        if (nCalcStart != 0) {
            std::printf("VCE : Video Capture Start [%10.03f]\n", stamp);
            drc->RecStartTime = frame.timestamp;
        } else if (stamp < dLastStamp) {
            std::printf("VCE : WARNING :: Illegal Frame Order : The captured frame is past time !\n");
        }
        dLastStamp = stamp;
        CurrentFrameTimestamp = frame.timestamp;
        CurrentFrameFrame = frame.timestamp.tv_sec;
        const int number = CalcCapFrameNumAndRate(frame.timestamp);
        if (nCapNum > 0 && nCapNum % 30 == 0) LogStatistics(frame.timestamp);
        return number;
    }

    // A capture is taken while the pictures taken so far have not got ahead of the encoding
    // rate at its time: at 15 a second every second capture from the first.
    bool Wanted() const {
        return nRequestFrameRate > 28 || nProcNum <= (dCapSeconds + kStampSlackSeconds) * proc_frame_rate;
    }

    // Gives buffer `index` back to the driver. false when the close request came first.
    bool Requeue(int index) {
        for (int q; (q = Xioctl([&] { return CamQueue(fd, index); })) != 0;) {
            std::printf("VCE : VIDIOC_QBUF returns [errno=%d]\n", -q);
            if (Closing()) return false;
            dr_taskwait(kRetryUs);
        }
        return true;
    }

    // Takes one capture into the encoder's source picture. false when the close request came first.
    bool TakeCapture(uint8_t* source_luma) {
        for (;;) {
            if (Closing() || !WaitForPicture()) return false;
            CamFrame frame;
            if (!Dequeue(&frame)) continue;
            const int number = NoteCapture(frame);
            const bool take = Wanted();
            const CapBuffer& b = buffers[static_cast<size_t>(frame.index)];
            const bool readable = b.start != nullptr && b.length >= static_cast<uint32_t>(OneFrameSize);
            // The picture is copied out before the buffer goes back to the driver, which refills
            // it as soon as it has it.
            if (take && readable) copy_cap_image(static_cast<const uint8_t*>(b.start), source_luma, number);
            if (!Requeue(frame.index)) return false;
            if (take && readable) {
                ++nProcNum;
                ++nWindowProc;
                ++nCapNum;
                return true;
            }
            ++nCapNum;
            dr_taskwait(kRetryUs);
        }
    }

    int copy_cap_image(const uint8_t* src, uint8_t* dst, int FrameNum) {
        std::memcpy(dst, src, static_cast<size_t>(OneFrameSize));
        ++nFrameCount;
        nFrameTime = FrameNum;
        drc->CaptureStart = 1;
        if (EncStarted == 0 && FrameNum > 1) {
            EncStarted = 1;
            drc->EncodeStart = 1;
            std::printf("VCE : Set EncodeStart=1\n");
        }
        return 1;
    }

    int CalcCapFrameNumAndRate(const struct timeval& ts) {
        if (nCalcStart != 0) {
            nCalcStart = 0;
            dStartTime = Seconds(ts);
            dWindowStart = dStartTime;
            nCalcFNum = nCapNum = nProcNum = 0;
            dCapRate = dProcRate = 0;
            dCapSeconds = 0;
            return nCalcFNum;
        }
        const double t = Seconds(ts) - dStartTime;
        dCapSeconds = t;
        int number = t > 0 ? static_cast<int>(t * 30.0) + 1 : 0;
        if (number <= nCalcFNum) {
            // Numbers only rise: the same number again (two captures within 1/30 s) or a lower one
            // (a capture stamped before an earlier one) becomes the next number.
            if (number == nCalcFNum) std::printf("VCE : Same Frame Number at %d  -> Add 1\n", number);
            number = nCalcFNum + 1;
        }
        nCalcFNum = number;
        if (t > 0) {
            dCapRate = nCapNum / t;
            dProcRate = nProcNum / t;
        }
        return nCalcFNum;
    }

    int ProcessVBS(const uint8_t* targetAddr, int size, uint32_t PicType) {
        const int room = DR_GetRingBufferWriteAvailable(&drc->vbs_buf);
        if (room < size) {
            std::printf("VCE : Error : Available write data length for VBS is %d [need %d]\n", room, size);
            SysLog(DR_ERR_FAILURE, "Failure of writing to buffer.", "ProcessVBS", __LINE__, 1);
            dropped = true;
            return drc->REQ_VE_CLOSE != 0 || drc->REQ_VCE_CLOSE != 0 ? -1 : 0;
        }
        const int written = DR_WriteRingBuffer(&drc->vbs_buf, targetAddr, size);
        nBSBufferDataLen += written;
        if ((PicType & 0xF0000000u) != 0) return written;

        video_info_t info = {};
        info.KeyFrame = PicType == 1 ? 0 : 1;
        info.DataLength = static_cast<uint32_t>(nBSBufferDataLen);
        info.FrameTime = static_cast<uint32_t>(nFrameTime);
        info.Reserved = 0;
        info.CaptureTime.tv_sec = static_cast<uint32_t>(CurrentFrameTimestamp.tv_sec);
        info.CaptureTime.tv_usec = static_cast<uint32_t>(CurrentFrameTimestamp.tv_usec);
        while (drc->REQ_VCE_CLOSE == 0) {
            if (DR_GetRingBufferWriteAvailable(&drc->vinfo_buf) >= static_cast<int>(sizeof info)) {
                DR_WriteRingBuffer(&drc->vinfo_buf, &info, sizeof info);
                nBSBufferDataLen = 0;
                break;
            }
            dr_taskwait(kInfoWaitUs);
        }
        return written;
    }

    // The rates and the picture size the run works with, from the codec configuration.
    void TakeRates(const codec_config_t& cc) {
        nRequestFrameRate = static_cast<int>(cc.enc_fps);
        proc_frame_rate = cc.enc_fps;
        framerate = static_cast<int>(cc.fps);
        OneFrameSize = static_cast<int>(cc.width * cc.height * 3 / 2);
        // A GOP of 0 pictures is taken as 1, as the run control does for a zero quality set.
        gop = cc.gop == 0 ? 1 : cc.gop;
    }

    // The burnt-in text sessions: the date line, and with four cameras the two camera lines.
    void MakeOsds(const codec_config_t& cc) {
        const int w = static_cast<int>(cc.width);
        const int h = static_cast<int>(cc.height);
        if (w == 640) {
            osd = MakeOsd(w, h, 360, 10, 7);
        } else {
            osd = MakeOsd(w, h, 90, 260, 7);
        }
        if (drc->CAM_MODE == 0) {
            if (w == 640) {
                osd_4cam1 = MakeOsd(w, h, 300, 220, 7);
                osd_4cam2 = MakeOsd(w, h, 300, 250, 7);
            } else {
                osd_4cam1 = MakeOsd(w, h, 10, 250, 0);
                osd_4cam2 = MakeOsd(w, h, 10, 250, 0);
            }
        }
    }

    // The camera with its overlay and the burnt-in text: true when the encoder may follow.
    bool OpenCamera(const codec_config_t& cc) {
        const char* dev_name = kCameraDevicePath;
        if (!OpenCaptureDevice(dev_name) || !InitCaptureDevice(dev_name, cc)) return false;
        SetupOverlay(cc);
        MakeOsds(cc);
        if (cc.mode > 2) {
            std::printf("Unknown Enc mode\n");
            return false;
        }
        return true;
    }

    // Picture `e` is a key picture at each GOP start and after a dropped one; a key picture
    // carries both parameter sets before it, so that the stream decodes again from there.
    // false when the unit fails or the encoder is asked to close.
    bool ChoosePictureType(Encoder& enc, uint32_t e) {
        if (e % gop == 0 || force_key) {
            enc.param.forceIPicture = 1;
            return PutHeaders(enc) >= 0;
        }
        enc.param.forceIPicture = 0;
        return true;
    }

    // A power down ends the encoding: the video output is switched off at once.
    bool PowerGoingDown() {
        if (IsPowerDown() == 0) return false;
        std::printf("VCE : Detect Power Down -> Set V_OFF\n");
        set_voff();
        power_handled = true;
        return true;
    }

    // Encodes the source picture and hands its output on. false ends the encoding.
    bool EncodePicture(Encoder& enc) {
        RetCode rc = vpu_EncStartOneFrame(enc.handle, &enc.param);
        if (rc != RETCODE_SUCCESS) {
            std::printf("vpu_EncStartOneFrame failed. Error code is %d \n", rc);
            return false;
        }
        // The run's close request ends the wait as well: a unit that never finishes must
        // not keep the thread from closing.
        while (vpu_IsBusy() != 0 && drc->REQ_VE_CLOSE == 0 && !Closing()) {
            const int wait = vpu_WaitForInt(60);
            if (wait != 0) std::printf("VCE : vpu_WaitForInt returns %d\n", wait);
        }
        if (vpu_IsBusy() != 0) return false;
        EncOutputInfo out = {};
        rc = vpu_EncGetOutputInfo(enc.handle, &out);
        if (rc != RETCODE_SUCCESS) {
            std::printf("VCE : vpu_EncGetOutputInfo failed. Error code is %d >>> System Reboot\n", rc);
            SysLog(0, "Failure of encoding.", kSource, __LINE__, 1);
            return false;
        }
        return ProcessVBS(BitstreamVirt(enc, out.bitstreamBuffer), static_cast<int>(out.bitstreamSize),
                          static_cast<uint32_t>(out.picType)) >= 0;
    }

    // Picture `e`: its type, a capture with its burnt-in text, its encoding. false ends the
    // encoding.
    bool EncodeNext(Encoder& enc, uint32_t e) {
        if (drc->REQ_VE_CLOSE != 0 || Closing()) return false;
        dropped = false;
        if (!ChoosePictureType(enc, e)) return false;
        drc->EncodeStartReady = 1;
        if (PowerGoingDown()) return false;
        if (!TakeCapture(enc.source_luma)) return false;
        if (Closing()) return false;
        Set_OSDInfo(drc, osd, osd_4cam1, osd_4cam2, CurrentFrameFrame, enc.source_luma);
        if (!EncodePicture(enc)) return false;
        force_key = dropped;
        ++encoded;
        return true;
    }

    void EncodePictures(Encoder& enc) {
        std::printf("VCE : Start Video Encoding [vbs:%ld]\n",
                    static_cast<long>(DR_GetRingBufferWriteAvailable(&drc->vbs_buf)));
        uint32_t e = 0;
        while (EncodeNext(enc, e)) ++e;
    }

    void Run() {
        pthread_setname_np(pthread_self(), "VCE");
        std::printf("VEC : Video Capture Encoder Thread Start [ppid=%d tid=%ld] ###\n",
                    static_cast<int>(::getpid()), static_cast<long>(::syscall(SYS_gettid)));
        const codec_config_t cc = *drc->pCodecCfg;
        TakeRates(cc);

        Encoder enc;
        if (OpenCamera(cc) && OpenEncoder(enc, cc) && StartCapturing()) EncodePictures(enc);

        FreeEncoder(enc, power_handled);
        StopAndCloseDevice();
        std::printf("VCE : Video Capture Encoder Thread End [Capture %d frames : Encode %d frames]\n",
                    nFrameCount, encoded);
        drc->VCE_ALIVE = 0;
    }
};

}  // namespace


int set_voff() {
    const int fd_power = BoardOpenPowerCommands();
    if (fd_power < 0) return -1;
    const ssize_t n = ::write(fd_power, "3\n", 2);
    ::close(fd_power);
    return n == 2 ? 0 : -1;
}

void* VideoCaptureEncoderThread(void* arg) {
    auto state = std::make_unique<VceState>(static_cast<dr_common_t*>(arg));
    state->Run();
    return nullptr;
}
