// The video unit kit simulated on FFmpeg. Memory blocks get made-up physical addresses that
// only this kit resolves; the encoder is libx264 run by one worker thread per instance, so that
// a started picture is in progress until the worker has finished it, as on the unit.
#include "sim_memory.h"
#include "vpu_kit.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace {

// Made-up addresses start here, so a descriptor whose address was reset to 0 (after a failed or
// freed allocation) never lies inside any block.
constexpr uintptr_t kPhysBase = 0x10000000;
// Each block's span is rounded up to this size and then followed by one more unused page, so an
// address just past a block's end resolves to nothing instead of to the next block.
constexpr uintptr_t kPhysAlign = 4096;

// Memory behind one made-up address range. `mapped` only pairs IOGetVirtMem with IOFreeVirtMem;
// IOFreePhyMem erases the block whether or not it is mapped.
struct Block {
    SimMemory data;
    size_t size;
    bool mapped;
};

std::mutex g_unit;                 // guards everything below and every encoder's job state
std::condition_variable g_done;    // a picture was finished
// Keyed by each block's first address. The ordering lets PhysToVirtLocked find the block that
// contains an address anywhere inside it.
std::map<uintptr_t, Block> g_blocks;
uintptr_t g_next_phys = kPhysBase;
// Zero means no limit. The limit and `g_in_use` count the requested sizes, not the rounded spans.
size_t g_limit = 0;
size_t g_in_use = 0;
// While set, workers leave new jobs untaken, so started pictures stay in progress and
// vpu_WaitForInt times out.
bool g_hang = false;
bool g_init_failure = false;
int g_busy = 0;                    // pictures in progress on the unit
// Example: set to 2, the next call counts down to 1 and succeeds, the one after reaches 0 and
// fails, and later calls succeed again.
int g_fail_nth_alloc = 0;          // the IOGetPhyMem call that fails (counting down), 0 none

// The caller must hold g_unit. upper_bound gives the first block starting after `phys`, so only
// the block before it can contain the address. For a 100-byte block at 0x10000000, 0x10000010
// gives its data plus 16, while 0x10000064 is past its end and gives nullptr.
uint8_t* PhysToVirtLocked(uintptr_t phys) {
    auto it = g_blocks.upper_bound(phys);
    if (it == g_blocks.begin()) return nullptr;
    --it;
    if (phys >= it->first + it->second.size) return nullptr;
    return it->second.data.data() + (phys - it->first);
}

// Splits an Annex B byte stream into its NAL units, each with its start code.
std::vector<std::vector<uint8_t>> SplitNals(const uint8_t* p, size_t n) {
    // Records where each start code begins. Bytes before the first start code belong to no NAL
    // unit and are dropped.
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= n; ++i) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            // For 00 00 00 01, the match is found one byte in and the zero before it is included,
            // so four-byte codes are kept whole. Skipping two bytes then resumes the scan after
            // the 01.
            starts.push_back(i > 0 && p[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    }
    std::vector<std::vector<uint8_t>> nals;
    for (size_t k = 0; k < starts.size(); ++k) {
        // Each unit runs up to the next start code, and the last one runs to the end of the input.
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : n;
        nals.emplace_back(p + starts[k], p + end);
    }
    return nals;
}

int NalType(const std::vector<uint8_t>& nal) {
    const size_t header = nal[2] == 1 ? 3 : 4;
    return nal.size() > header ? (nal[header] & 0x1f) : -1;
}

// The AVBuffers only wrap kit memory, so releasing them must leave the block intact.
void NoFree(void*, uint8_t*) {}

}  // namespace

// The object an EncHandle points to. Fields above the job state are set at open or register time
// and then used by the worker while encoding.
struct VpuEncoder {
    EncOpenParam open;
    AVCodecContext* ctx = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    std::vector<uint8_t> sps;
    std::vector<uint8_t> pps;
    // Only checked for being non-empty; the picture to encode comes from `param.sourceFrame`.
    std::vector<FrameBuffer> frames;
    int stride = 0;
    // Advances by one per encoded picture, matching the time base of 1/frameRateInfo.
    int64_t pts = 0;
    bool first_output = true;

    // Job state, under g_unit.
    bool job = false;        // a picture waits for the worker
    bool busy = false;       // started and not finished
    bool has_output = false; // a finished picture waits to be read
    bool output_ok = false;
    // Tells the worker to leave its loop; once set, no further job is taken.
    bool closing = false;
    // Never cleared, so after one refused close every later close goes ahead.
    bool close_refused = false;
    // A copy of the last start request; its `sourceFrame` still points at the caller's descriptor.
    EncParam param = {};
    uint32_t out_size = 0;
    // 0 for a key picture, 1 otherwise.
    int out_type = 1;
    std::thread worker;

    void Run();
    bool Encode();
};

// Runs on the worker without g_unit while libx264 works, taking the lock only to resolve addresses
// and to write the result. Any failure returns false, which Run records as `output_ok`.
bool VpuEncoder::Encode() {
    const FrameBuffer& src = *param.sourceFrame;
    uint8_t* y;
    uint8_t* cb;
    uint8_t* cr;
    {
        std::lock_guard<std::mutex> lock(g_unit);
        // Addresses are resolved for every picture, so planes in a freed block fail the picture.
        y = PhysToVirtLocked(src.bufY);
        cb = PhysToVirtLocked(src.bufCb);
        cr = PhysToVirtLocked(src.bufCr);
    }
    if (y == nullptr || cb == nullptr || cr == nullptr) return false;
    // Drops the buffers wrapped for the previous picture.
    av_frame_unref(frame);
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = open.picWidth;
    frame->height = open.picHeight;
    // Example: stride 640 and height 480 give a 307200-byte luma plane and 76800 bytes for each
    // chroma plane, at half stride and half height.
    const size_t luma = static_cast<size_t>(stride) * static_cast<size_t>(open.picHeight);
    // Wraps the block memory without copying, marked read-only.
    frame->buf[0] = av_buffer_create(y, luma, NoFree, nullptr, AV_BUFFER_FLAG_READONLY);
    frame->buf[1] = av_buffer_create(cb, luma / 4, NoFree, nullptr, AV_BUFFER_FLAG_READONLY);
    frame->buf[2] = av_buffer_create(cr, luma / 4, NoFree, nullptr, AV_BUFFER_FLAG_READONLY);
    if (frame->buf[0] == nullptr || frame->buf[1] == nullptr || frame->buf[2] == nullptr) return false;
    frame->data[0] = y;
    frame->data[1] = cb;
    frame->data[2] = cr;
    frame->linesize[0] = stride;
    frame->linesize[1] = stride / 2;
    frame->linesize[2] = stride / 2;
    frame->pts = pts++;
    // A forced picture becomes an IDR picture because of the forced-idr option set at open; NONE
    // lets the encoder choose.
    frame->pict_type = param.forceIPicture != 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    // The send is followed at once by a receive, so a packet is expected for every picture. Any
    // negative result, including one asking for more input, fails the picture.
    if (avcodec_send_frame(ctx, frame) < 0) return false;
    av_frame_unref(frame);
    if (avcodec_receive_packet(ctx, packet) < 0) return false;

    std::vector<uint8_t> out(packet->data, packet->data + packet->size);
    // Units of type 6 (SEI) are dropped from the first packet only.
    if (first_output) {
        // The encoder's own information message travels with its first picture; the unit
        // writes only the picture.
        first_output = false;
        std::vector<uint8_t> kept;
        for (const auto& nal : SplitNals(out.data(), out.size())) {
            if (NalType(nal) != 6) kept.insert(kept.end(), nal.begin(), nal.end());
        }
        out.swap(kept);
    }
    const int type = (packet->flags & AV_PKT_FLAG_KEY) != 0 ? 0 : 1;
    av_packet_unref(packet);
    // Held through the copy so the bitstream block cannot be freed while it is being written.
    std::lock_guard<std::mutex> lock(g_unit);
    uint8_t* dst = PhysToVirtLocked(open.bitstreamBuffer);
    // Output that is empty or larger than the bitstream buffer fails the picture rather than being
    // cut short.
    if (dst == nullptr || out.empty() || out.size() > static_cast<size_t>(open.bitstreamBufferSize)) {
        return false;
    }
    std::memcpy(dst, out.data(), out.size());
    out_size = static_cast<uint32_t>(out.size());
    out_type = type;
    return true;
}

// Worker loop. It waits for a job or for close, encodes with the lock released so other calls
// proceed, then publishes the result and wakes waiters, including vpu_WaitForInt.
void VpuEncoder::Run() {
    std::unique_lock<std::mutex> lock(g_unit);
    for (;;) {
        // While hung, a pending job stays untaken and its picture counts as busy. `closing` is
        // checked first, so a close wins over a pending job.
        g_done.wait(lock, [this] { return closing || (job && !g_hang); });
        if (closing) return;
        job = false;
        lock.unlock();
        const bool ok = Encode();
        lock.lock();
        output_ok = ok;
        has_output = true;
        busy = false;
        --g_busy;
        g_done.notify_all();
    }
}

int IOSystemInit(void* callback) {
    (void)callback;
    std::lock_guard<std::mutex> lock(g_unit);
    return g_init_failure ? -1 : 0;
}

int IOSystemShutdown() {
    return 0;
}

// Fills fixed version numbers; a null pointer gives RETCODE_INVALID_PARAM.
RetCode vpu_GetVersionInfo(vpu_versioninfo* info) {
    if (info == nullptr) return RETCODE_INVALID_PARAM;
    *info = {2, 3, 2, 4, 3, 2};
    return RETCODE_SUCCESS;
}

// Reports 1 while any encoder, not just one, has a picture in progress.
int vpu_SimEncoderBusy() {
    std::lock_guard<std::mutex> lock(g_unit);
    return g_busy > 0 ? 1 : 0;
}

// Waits until no encoder has a picture in progress. A negative timeout becomes 0, which only
// checks the current state. Returns 0 when idle, -1 on timeout.
int vpu_WaitForInt(int timeout_ms) {
    std::unique_lock<std::mutex> lock(g_unit);
    const bool idle = g_done.wait_for(lock, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms),
                                      [] { return g_busy == 0; });
    return idle ? 0 : -1;
}

// Addresses are zeroed first, so every failed call leaves them 0. Both addresses get the same
// made-up value.
int IOGetPhyMem(vpu_mem_desc* buff) {
    if (buff == nullptr) return -1;
    buff->phy_addr = 0;
    buff->cpu_addr = 0;
    if (buff->size <= 0) return -1;
    const size_t size = static_cast<size_t>(buff->size);
    std::lock_guard<std::mutex> lock(g_unit);
    // Checked before the limit, so the counted call fails even when it fits. Calls rejected
    // earlier for their size do not count.
    if (g_fail_nth_alloc > 0 && --g_fail_nth_alloc == 0) return -1;
    if (g_limit != 0 && g_in_use + size > g_limit) return -1;
    SimMemory data("vpu", size);
    if (data.empty()) return -1;
    const uintptr_t phys = g_next_phys;
    // Example: a size of 5000 rounds up to 8192 plus a 4096-byte gap, so the next block starts
    // 0x3000 further on.
    g_next_phys += (size + kPhysAlign - 1) / kPhysAlign * kPhysAlign + kPhysAlign;
    g_blocks[phys] = Block{std::move(data), size, false};
    g_in_use += size;
    buff->phy_addr = phys;
    buff->cpu_addr = phys;
    return 0;
}

// Resolves only a block's first address. Repeated calls return the same pointer.
intptr_t IOGetVirtMem(vpu_mem_desc* buff) {
    if (buff == nullptr) return -1;
    std::lock_guard<std::mutex> lock(g_unit);
    auto it = g_blocks.find(buff->phy_addr);
    if (it == g_blocks.end()) return -1;
    it->second.mapped = true;
    buff->virt_uaddr = reinterpret_cast<uintptr_t>(it->second.data.data());
    return static_cast<intptr_t>(buff->virt_uaddr);
}

int IOFreeVirtMem(vpu_mem_desc* buff) {
    if (buff == nullptr) return -1;
    std::lock_guard<std::mutex> lock(g_unit);
    auto it = g_blocks.find(buff->phy_addr);
    // A block that is not mapped fails, so a second unmap of the same block returns -1.
    if (it == g_blocks.end() || !it->second.mapped) return -1;
    it->second.mapped = false;
    buff->virt_uaddr = 0;
    return 0;
}

int IOFreePhyMem(vpu_mem_desc* buff) {
    if (buff == nullptr) return -1;
    std::lock_guard<std::mutex> lock(g_unit);
    auto it = g_blocks.find(buff->phy_addr);
    if (it == g_blocks.end()) return -1;
    g_in_use -= it->second.size;
    g_blocks.erase(it);
    // Zeroing the descriptor makes a second free of it fail, since no block starts at 0.
    buff->phy_addr = 0;
    buff->cpu_addr = 0;
    return 0;
}

// Validates parameters, configures libx264 for baseline H.264 pictures of the given size, keeps
// the SPS and PPS it produces at open, and starts the worker.
RetCode vpu_EncOpen(EncHandle* handle, EncOpenParam* param) {
    if (handle == nullptr || param == nullptr) return RETCODE_INVALID_PARAM;
    *handle = nullptr;
    if (param->bitstreamFormat != STD_AVC || param->picWidth <= 0 || param->picHeight <= 0 ||
        param->picWidth % 16 != 0 || param->picHeight % 16 != 0 || param->frameRateInfo <= 0 ||
        param->bitRate < 0 || param->bitstreamBufferSize <= 0) {
        return RETCODE_INVALID_PARAM;
    }
    {
        std::lock_guard<std::mutex> lock(g_unit);
        // The bitstream address may lie anywhere inside an allocated block.
        if (PhysToVirtLocked(param->bitstreamBuffer) == nullptr) return RETCODE_INVALID_PARAM;
    }
    // Sets the level for the whole process, not only this encoder.
    av_log_set_level(AV_LOG_ERROR);  // the unit reports through its results, not a log
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) return RETCODE_FAILURE;
    // Owned here until success, so each early return destroys it.
    auto enc = std::make_unique<VpuEncoder>();
    enc->open = *param;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (ctx == nullptr) return RETCODE_FAILURE;
    enc->ctx = ctx;
    ctx->width = param->picWidth;
    ctx->height = param->picHeight;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = AVRational{1, param->frameRateInfo};
    ctx->framerate = AVRational{param->frameRateInfo, 1};
    ctx->max_b_frames = 0;
    ctx->gop_size = -1;  // key pictures come from the gop option below
    ctx->thread_count = 1;
    // Puts the SPS and PPS into extradata at open, where they are split out for
    // ENC_PUT_AVC_HEADER.
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    char x264_params[96];
    // Example: gopSize 30 gives "scenecut=0:keyint=30", while 0 gives keyint=infinite, so only
    // forced pictures are keys. scenecut=0 stops scene changes from adding key pictures.
    std::snprintf(x264_params, sizeof x264_params, "scenecut=0:keyint=%s",
                  param->gopSize > 0 ? std::to_string(param->gopSize).c_str() : "infinite");
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    av_opt_set(ctx->priv_data, "profile", "baseline", 0);
    av_opt_set(ctx->priv_data, "forced-idr", "1", 0);
    av_opt_set(ctx->priv_data, "x264-params", x264_params, 0);
    if (param->bitRate > 0) {
        // The kit's rate is in kbit/s: 2000 becomes 2,000,000 bit/s. Without a rate, a constant qp
        // is used, taken from rcIntraQp or 30.
        ctx->bit_rate = static_cast<int64_t>(param->bitRate) * 1000;
    } else {
        av_opt_set_int(ctx->priv_data, "qp", param->rcIntraQp > 0 ? param->rcIntraQp : 30, 0);
    }
    // Frees the codec objects only; `enc` itself goes with the unique_ptr when the call returns.
    const auto fail = [&enc]() {
        avcodec_free_context(&enc->ctx);
        av_frame_free(&enc->frame);
        av_packet_free(&enc->packet);
        return RETCODE_FAILURE;
    };
    if (avcodec_open2(ctx, codec, nullptr) < 0) return fail();
    // Type 7 is the SPS and type 8 the PPS; if there are several, the last of each is kept.
    for (const auto& nal : SplitNals(ctx->extradata, static_cast<size_t>(ctx->extradata_size))) {
        if (NalType(nal) == 7) enc->sps = nal;
        if (NalType(nal) == 8) enc->pps = nal;
    }
    enc->frame = av_frame_alloc();
    enc->packet = av_packet_alloc();
    if (enc->sps.empty() || enc->pps.empty() || enc->frame == nullptr || enc->packet == nullptr) {
        return fail();
    }
    VpuEncoder* raw = enc.get();
    // The raw pointer stays valid for the thread's life because vpu_EncClose joins before
    // deleting.
    enc->worker = std::thread([raw] { raw->Run(); });
    pthread_setname_np(enc->worker.native_handle(), "VPU");  // the video unit's encoder at work
    *handle = enc.release();
    return RETCODE_SUCCESS;
}

// A close during a picture first returns RETCODE_FRAME_NOT_COMPLETE; the next call closes anyway.
RetCode vpu_EncClose(EncHandle handle) {
    if (handle == nullptr) return RETCODE_INVALID_HANDLE;
    {
        std::lock_guard<std::mutex> lock(g_unit);
        // A picture in progress is reported once; asked again, the unit abandons it.
        if (handle->busy && !handle->close_refused) {
            handle->close_refused = true;
            return RETCODE_FRAME_NOT_COMPLETE;
        }
        handle->closing = true;
        // A picture the worker has not taken is dropped here; one it is encoding ends first.
        if (handle->busy && handle->job) {
            handle->job = false;
            handle->busy = false;
            --g_busy;
        }
        // Wakes the worker to see `closing`, and wakes vpu_WaitForInt if the count just fell.
        g_done.notify_all();
    }
    // Joined outside the lock, since the worker needs g_unit to finish a picture.
    handle->worker.join();
    avcodec_free_context(&handle->ctx);
    av_frame_free(&handle->frame);
    av_packet_free(&handle->packet);
    delete handle;
    return RETCODE_SUCCESS;
}

RetCode vpu_EncGetInitialInfo(EncHandle handle, EncInitialInfo* info) {
    if (handle == nullptr) return RETCODE_INVALID_HANDLE;
    if (info == nullptr) return RETCODE_INVALID_PARAM;
    info->minFrameBufferCount = 2;  // the reference and the reconstructed picture
    return RETCODE_SUCCESS;
}

RetCode vpu_EncRegisterFrameBuffer(EncHandle handle, FrameBuffer* buffers, int num, int stride) {
    if (handle == nullptr) return RETCODE_INVALID_HANDLE;
    // Stride must be a multiple of 16 and no less than the width; the descriptors are copied,
    // their memory is not checked.
    if (buffers == nullptr || stride % 16 != 0 || stride < handle->open.picWidth) {
        return RETCODE_INVALID_PARAM;
    }
    if (num < 2) return RETCODE_INSUFFICIENT_FRAME_BUFFERS;
    handle->frames.assign(buffers, buffers + num);
    handle->stride = stride;
    return RETCODE_SUCCESS;
}

RetCode vpu_EncGiveCommand(EncHandle handle, CodecCommand command, void* param) {
    if (handle == nullptr) return RETCODE_INVALID_HANDLE;
    switch (command) {
        case ENC_PUT_AVC_HEADER: {
            auto* header = static_cast<EncHeaderParam*>(param);
            if (header == nullptr || (header->headerType != SPS_RBSP && header->headerType != PPS_RBSP)) {
                return RETCODE_INVALID_PARAM;
            }
            // These bytes include their start code.
            const std::vector<uint8_t>& bytes = header->headerType == SPS_RBSP ? handle->sps : handle->pps;
            std::lock_guard<std::mutex> lock(g_unit);
            // Refused while a picture is in progress, because the header shares the picture's
            // bitstream buffer.
            if (handle->busy) return RETCODE_WRONG_CALL_SEQUENCE;
            uint8_t* dst = PhysToVirtLocked(handle->open.bitstreamBuffer);
            if (dst == nullptr) return RETCODE_FAILURE;
            std::memcpy(dst, bytes.data(), bytes.size());
            header->buf = handle->open.bitstreamBuffer;
            header->size = static_cast<int>(bytes.size());
            return RETCODE_SUCCESS;
        }
        case ENC_SET_SEARCHRAM_PARAM:
            return param != nullptr ? RETCODE_SUCCESS : RETCODE_INVALID_PARAM;
        case ENC_SET_GOP_NUMBER:
        case ENC_SET_INTRA_QP:
        case ENC_SET_BITRATE:
        case ENC_SET_FRAME_RATE:
        case ENC_SET_INTRA_MB_REFRESH_NUMBER:
        case ENC_SET_SLICE_INFO:
            // Taken; the simulated unit keeps the settings it was opened with.
            return param != nullptr ? RETCODE_SUCCESS : RETCODE_INVALID_PARAM;
        case ENC_ENABLE_HEC:
        case ENC_DISABLE_HEC:
            return RETCODE_SUCCESS;
    }
    return RETCODE_INVALID_COMMAND;
}

// One picture per encoder at a time, and only after frame buffers are registered. An unread
// earlier result is discarded.
RetCode vpu_EncStartOneFrame(EncHandle handle, EncParam* param) {
    if (handle == nullptr) return RETCODE_INVALID_HANDLE;
    if (param == nullptr || param->sourceFrame == nullptr) return RETCODE_INVALID_PARAM;
    if (handle->frames.empty()) return RETCODE_WRONG_CALL_SEQUENCE;
    std::lock_guard<std::mutex> lock(g_unit);
    if (handle->busy) return RETCODE_WRONG_CALL_SEQUENCE;
    handle->param = *param;
    handle->job = true;
    handle->busy = true;
    handle->has_output = false;
    ++g_busy;
    g_done.notify_all();
    return RETCODE_SUCCESS;
}

RetCode vpu_EncGetOutputInfo(EncHandle handle, EncOutputInfo* info) {
    if (handle == nullptr) return RETCODE_INVALID_HANDLE;
    if (info == nullptr) return RETCODE_INVALID_PARAM;
    std::lock_guard<std::mutex> lock(g_unit);
    // Each finished picture is reported once, and a failed one is consumed too, since `has_output`
    // is cleared before `output_ok` is checked.
    if (handle->busy || !handle->has_output) return RETCODE_WRONG_CALL_SEQUENCE;
    handle->has_output = false;
    if (!handle->output_ok) return RETCODE_FAILURE;
    info->bitstreamBuffer = handle->open.bitstreamBuffer;
    info->bitstreamSize = handle->out_size;
    info->picType = handle->out_type;
    info->numOfSlices = 1;
    return RETCODE_SUCCESS;
}

void vpu_SimSetMemoryLimit(size_t bytes) {
    std::lock_guard<std::mutex> lock(g_unit);
    // Lowering the limit below the memory in use frees nothing; only later allocations fail.
    g_limit = bytes;
}

size_t vpu_SimMemoryInUse() {
    std::lock_guard<std::mutex> lock(g_unit);
    return g_in_use;
}

void vpu_SimSetHang(bool hang) {
    std::lock_guard<std::mutex> lock(g_unit);
    g_hang = hang;
    // Notifying lets clearing the hang release workers holding untaken jobs.
    g_done.notify_all();
}

void vpu_SimSetInitFailure(bool fail) {
    std::lock_guard<std::mutex> lock(g_unit);
    g_init_failure = fail;
}

// Resolves any address inside a block, not only block starts.
uint8_t* vpu_SimPhysToVirt(uintptr_t phys) {
    std::lock_guard<std::mutex> lock(g_unit);
    return PhysToVirtLocked(phys);
}

void vpu_SimFailAllocation(int nth) {
    std::lock_guard<std::mutex> lock(g_unit);
    // Example: 1 fails the next IOGetPhyMem call; zero or a negative value turns this off.
    g_fail_nth_alloc = nth > 0 ? nth : 0;
}
