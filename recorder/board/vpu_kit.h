// The video unit kit: the calls Kavri's media threads make on the board's video codec unit and
// its memory, as our own interface. On the PC the unit is simulated on FFmpeg: H.264 Baseline
// through libx264 (no B-pictures, a key picture only on request, parameter sets written on
// request as their own NAL units), H.264 decoding through libavcodec. The unit encodes one picture at a time: vpu_EncStartOneFrame
// starts it, vpu_IsBusy / vpu_WaitForInt follow it, vpu_EncGetOutputInfo reads the result.
//
// Memory the unit reaches has a physical address (the unit's view) and a mapped address (the
// program's view); IOGetPhyMem places a block and IOGetVirtMem maps it.
#ifndef KAVRI_VPU_KIT_H
#define KAVRI_VPU_KIT_H

#include <cstddef>
#include <cstdint>

// A block of memory the video unit can reach: size asked for, physical address (0 when the
// block could not be placed), and the addresses at which the program sees it.
struct vpu_mem_desc {
    int32_t size;
    uintptr_t phy_addr;
    uintptr_t cpu_addr;
    uintptr_t virt_uaddr;
};

// Results of the unit's calls.
enum RetCode : int {
    RETCODE_SUCCESS = 0,
    RETCODE_FAILURE = -1,
    RETCODE_INVALID_HANDLE = -2,
    RETCODE_INVALID_PARAM = -3,
    RETCODE_INVALID_COMMAND = -4,
    RETCODE_FRAME_NOT_COMPLETE = -5,
    RETCODE_WRONG_CALL_SEQUENCE = -6,
    RETCODE_INSUFFICIENT_FRAME_BUFFERS = -7,
    RETCODE_NOT_INITIALIZED = -8,
};

// Coding standards.
enum CodStd : int { STD_MPEG4 = 0, STD_H263 = 1, STD_AVC = 2 };

struct EncAvcParam {
    int avc_constrainedIntraPredFlag;
    int avc_disableDeblk;
    int avc_deblkFilterOffsetAlpha;
    int avc_deblkFilterOffsetBeta;
    int avc_chromaQpOffset;
    int avc_audEnable;
    int avc_fmoEnable;
    int avc_fmoType;
    int avc_fmoSliceNum;
};

struct EncOpenParam {
    uintptr_t bitstreamBuffer;      // physical address
    int bitstreamBufferSize;
    CodStd bitstreamFormat;
    int picWidth;
    int picHeight;
    int frameRateInfo;              // pictures per second
    int bitRate;                    // kbit/s; 0 = fixed quantiser
    int initialDelay;
    int vbvBufferSize;
    int enableAutoSkip;
    int gopSize;                    // 0 = only the first picture is intra
    int sliceMode;
    int sliceSizeMode;
    int sliceSize;
    int intraRefresh;
    int sliceReport;
    int mbReport;
    int mbQpReport;
    int rcIntraQp;
    int dynamicAllocEnable;
    int ringBufferEnable;
    EncAvcParam avcParam;
};

struct EncInitialInfo {
    int minFrameBufferCount;
};

// One picture in the unit's memory: physical addresses of its three planes.
struct FrameBuffer {
    uintptr_t bufY;
    uintptr_t bufCb;
    uintptr_t bufCr;
};

struct EncParam {
    FrameBuffer* sourceFrame;
    int quantParam;
    int forceIPicture;
    int skipPicture;
};

struct EncOutputInfo {
    uintptr_t bitstreamBuffer;      // physical address of the coded picture
    uint32_t bitstreamSize;
    int picType;                    // 0 intra, 1 predicted
    int numOfSlices;
};

// Header kinds of ENC_PUT_AVC_HEADER.
enum { SPS_RBSP = 0, PPS_RBSP = 1 };

struct EncHeaderParam {
    uintptr_t buf;                  // out: physical address of the header bytes
    int size;                       // out: their count
    int headerType;                 // SPS_RBSP or PPS_RBSP
};

struct SearchRamParam {
    uintptr_t searchRamAddr;
};

struct EncSliceMode {
    int sliceMode;
    int sliceSizeMode;
    int sliceSize;
};

enum CodecCommand {
    ENC_SET_SEARCHRAM_PARAM,
    ENC_PUT_AVC_HEADER,
    ENC_SET_GOP_NUMBER,
    ENC_SET_INTRA_QP,
    ENC_SET_BITRATE,
    ENC_SET_FRAME_RATE,
    ENC_SET_INTRA_MB_REFRESH_NUMBER,
    ENC_SET_SLICE_INFO,
    ENC_ENABLE_HEC,
    ENC_DISABLE_HEC,
};

struct vpu_versioninfo {
    int fw_major;
    int fw_minor;
    int fw_release;
    int lib_major;
    int lib_minor;
    int lib_release;
};

struct VpuEncoder;
using EncHandle = VpuEncoder*;

// ---- The unit -----------------------------------------------------------------------------

// Opens the unit for this process: 0 or more, negative on failure.
int IOSystemInit(void* callback);
int IOSystemShutdown();
RetCode vpu_GetVersionInfo(vpu_versioninfo* info);

// 1 while the unit works on a picture (encoding or decoding).
int vpu_IsBusy();
// Waits up to `timeout_ms` for the unit to finish its picture: 0 when it has (or was idle),
// -1 on the time-out.
int vpu_WaitForInt(int timeout_ms);

// ---- Memory -------------------------------------------------------------------------------

// Places a block of buff->size bytes: 0 with buff->phy_addr (and cpu_addr) set, -1 when it
// cannot be had (phy_addr stays 0).
int IOGetPhyMem(vpu_mem_desc* buff);
// Maps a placed block: its mapped address (also in virt_uaddr), or -1.
intptr_t IOGetVirtMem(vpu_mem_desc* buff);
int IOFreeVirtMem(vpu_mem_desc* buff);
int IOFreePhyMem(vpu_mem_desc* buff);

// A block placed and mapped in one step (false, and `m` cleared, when either fails); its release;
// the program's address of the unit's address `phys` inside the block.
inline bool VpuGetMem(vpu_mem_desc& m, int32_t size) {
    m = {};
    m.size = size;
    if (IOGetPhyMem(&m) != 0 || m.phy_addr == 0) return false;
    if (IOGetVirtMem(&m) == -1) {
        IOFreePhyMem(&m);
        m = {};
        return false;
    }
    return true;
}
inline void VpuFreeMem(vpu_mem_desc& m) {
    if (m.virt_uaddr != 0) IOFreeVirtMem(&m);
    if (m.phy_addr != 0) IOFreePhyMem(&m);
    m = {};
}
inline uint8_t* VpuMapped(const vpu_mem_desc& m, uintptr_t phys) {
    return reinterpret_cast<uint8_t*>(m.virt_uaddr + (phys - m.phy_addr));
}

// ---- Encoder ------------------------------------------------------------------------------

RetCode vpu_EncOpen(EncHandle* handle, EncOpenParam* param);
RetCode vpu_EncClose(EncHandle handle);
RetCode vpu_EncGetInitialInfo(EncHandle handle, EncInitialInfo* info);
// `num` frame buffers of `stride` bytes per luma row (a multiple of 16, at least the width).
RetCode vpu_EncRegisterFrameBuffer(EncHandle handle, FrameBuffer* buffers, int num, int stride);
RetCode vpu_EncGiveCommand(EncHandle handle, CodecCommand command, void* param);
RetCode vpu_EncStartOneFrame(EncHandle handle, EncParam* param);
RetCode vpu_EncGetOutputInfo(EncHandle handle, EncOutputInfo* info);

// ---- Decoder ------------------------------------------------------------------------------
//
// The decoder reads an H.264 byte stream (Annex B) from a bitstream buffer the caller placed:
// the caller writes at the write pointer and announces the bytes with
// vpu_DecUpdateBitstreamBuffer; 0 bytes announce the end of the stream. Each
// vpu_DecStartOneFrame decodes at most one picture; vpu_DecGetOutputInfo tells which frame
// buffer holds a picture to show (indexFrameDisplay), or -3 / -2 when none is ready yet and -1
// once the stream has ended and every picture was shown. Pictures are written into the
// registered frame buffers as planar YUV 4:2:0 of the size rounded up to whole macroblocks.

struct VpuDecoder;
using DecHandle = VpuDecoder*;

struct DecOpenParam {
    CodStd bitstreamFormat;
    uintptr_t bitstreamBuffer;      // physical address
    int bitstreamBufferSize;
    int qpReport;
    int mp4DeblkEnable;
    int reorderEnable;              // 1: pictures come out in display order after a delay
    int chromaInterleave;
    int filePlayEnable;
    int picWidth;
    int picHeight;
    int dynamicAllocEnable;
    int streamStartByteOffset;
    uintptr_t psSaveBuffer;         // physical address of the parameter-set save area
    int psSaveBufferSize;
};

struct DecInitialInfo {
    int picWidth;                   // pixels, as coded (cropping applied)
    int picHeight;
    uint32_t frameRateInfo;         // pictures per second from the stream's timing, 0 if absent
    int minFrameBufferCount;
};

struct DecBufInfo {
    uintptr_t sliceSaveBuffer;      // physical address
    int sliceSaveBufferSize;
};

struct DecParam {
    int prescanEnable;              // decode only when a whole picture is in the buffer
    int prescanMode;
    int dispReorderBuf;             // 1: flush a picture from the reorder buffer
    int iframeSearchEnable;
    int skipframeMode;
    int skipframeNum;
};

struct DecOutputInfo {
    int indexFrameDisplay;          // frame buffer to show; -1 end, -2 / -3 nothing yet
    int indexFrameDecoded;          // frame buffer decoded into; -1 none
    int NumDecFrameBuf;
    int picType;
    int numOfErrMBs;                // macroblocks the decoder could not decode
    int prescanresult;              // 1: a whole picture was in the buffer
    int notSufficientPsBuffer;
    int notSufficientSliceBuffer;
    int decodingSuccess;
};

// Commands of vpu_DecGiveCommand.
enum DecCommand : int {
    DEC_SET_ROTATION_ANGLE = 5,     // int degrees: 0, 90, 180, 270
    DEC_SET_ROTATOR_STRIDE = 7,     // int bytes per luma row of the rotator's output
};

RetCode vpu_DecOpen(DecHandle* handle, DecOpenParam* param);
// RETCODE_FRAME_NOT_COMPLETE when a picture is in progress (asked again, the unit abandons it).
RetCode vpu_DecClose(DecHandle handle);
// Physical read and write pointers and the free bytes of the bitstream buffer.
RetCode vpu_DecGetBitstreamBuffer(DecHandle handle, uintptr_t* paRdPtr, uintptr_t* paWrPtr,
                                  uint32_t* size);
// `size` bytes were written at the write pointer (it wraps at the buffer's end); 0 announces
// the end of the stream.
RetCode vpu_DecUpdateBitstreamBuffer(DecHandle handle, uint32_t size);
// 1: the next vpu_DecGetInitialInfo only looks for the sequence header; 0: normal decoding.
RetCode vpu_DecSetEscSeqInit(DecHandle handle, int escape);
// Reads the sequence header among the bytes announced (nothing is taken from the buffer).
RetCode vpu_DecGetInitialInfo(DecHandle handle, DecInitialInfo* info);
// `num` frame buffers of `stride` bytes per luma row (a multiple of 16, at least the rounded
// width) and height rounded up to 16.
RetCode vpu_DecRegisterFrameBuffer(DecHandle handle, FrameBuffer* bufArray, int num, int stride,
                                   DecBufInfo* pBufInfo);
RetCode vpu_DecGiveCommand(DecHandle handle, DecCommand command, void* param);
RetCode vpu_DecStartOneFrame(DecHandle handle, DecParam* param);
RetCode vpu_DecGetOutputInfo(DecHandle handle, DecOutputInfo* info);

// ---- Simulation controls (tests) ----------------------------------------------------------

// Largest number of bytes IOGetPhyMem hands out at once in all (0: no limit).
void vpu_SimSetMemoryLimit(size_t bytes);
// Bytes placed now.
size_t vpu_SimMemoryInUse();
// While set, a started picture is never finished (a hung unit); vpu_EncClose still ends it.
void vpu_SimSetHang(bool hang);
// While set, IOSystemInit fails.
void vpu_SimSetInitFailure(bool fail);

// Decoder calls a test can make fail (RETCODE_FAILURE) while set.
enum class VpuDecFault : int {
    kNone = 0,
    kOpen,
    kGetBitstreamBuffer,
    kUpdateBitstreamBuffer,
    kGetInitialInfo,
    kRegisterFrameBuffer,
    kStartOneFrame,
    kGetOutputInfo,
    kHang,              // a started picture is never finished (the unit stays busy until closed)
};
void vpu_SimSetDecoderFault(VpuDecFault fault);
// The `nth` IOGetPhyMem call from now (1 = the next) fails; 0 turns this off.
void vpu_SimFailAllocation(int nth);
// Decoders open now; decoders with a picture in progress now.
int vpu_SimOpenDecoders();
int vpu_SimBusyDecoders();
// 1 while the simulated unit encodes a picture.
int vpu_SimEncoderBusy();

// Maps a physical address to the program's address (nullptr when none is placed there).
uint8_t* vpu_SimPhysToVirt(uintptr_t phys);

#endif
