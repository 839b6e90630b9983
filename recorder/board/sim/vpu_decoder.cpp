// The video unit's decoder simulated on libavcodec. The bitstream buffer is a byte ring in the
// unit's memory with made-up physical addresses (vpu_kit.cpp resolves them); the caller writes
// into it and announces what it wrote. Each started picture takes bytes from the ring through
// the H.264 parser until one whole access unit is there, decodes it and writes the picture
// into the next registered frame buffer. The decoder works while the start call runs, so the
// unit is seen busy after it only when a test has made it hang.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "vpu_kit.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace {

std::mutex g_dec_mutex;  // guards the two words below
// Set by vpu_SimSetDecoderFault for all decoders. Each entry point fails with RETCODE_FAILURE when
// the fault names it, while kHang instead leaves a started decoder busy.
VpuDecFault g_fault = VpuDecFault::kNone;
// Decoders made by vpu_DecOpen and not yet closed.
int g_open_decoders = 0;
// Decoders left busy by kHang; vpu_IsBusy reports 1 while this is above zero.
int g_busy_decoders = 0;

bool Faulty(VpuDecFault f) {
    std::lock_guard<std::mutex> lock(g_dec_mutex);
    return g_fault == f;
}

// ---- Sequence header ------------------------------------------------------------------------

// Reads the bits of one NAL unit's payload with the emulation-prevention bytes removed.
class BitReader {
public:
    // Drops a 3 that follows two zeros, so 00 00 03 01 becomes 00 00 01. The zero count restarts
    // after a dropped byte, so in 00 00 03 03 the second 3 is kept.
    BitReader(const uint8_t* p, size_t n) {
        rbsp_.reserve(n);
        int zeros = 0;
        for (size_t i = 0; i < n; ++i) {
            if (zeros >= 2 && p[i] == 3) {
                zeros = 0;
                continue;
            }
            zeros = p[i] == 0 ? zeros + 1 : 0;
            rbsp_.push_back(p[i]);
        }
    }
    bool ok() const { return ok_; }
    // Reads most significant bit first. Past the end it returns 0 and clears ok_, and since pos_
    // stays put, every later read fails too.
    uint32_t u(int bits) {
        uint32_t v = 0;
        for (int i = 0; i < bits; ++i) {
            if (pos_ >= rbsp_.size() * 8) {
                ok_ = false;
                return 0;
            }
            v = v << 1 | ((rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
            ++pos_;
        }
        return v;
    }
    // Exp-Golomb code: n zeros, a one, then n bits. The bits 00111 read two zeros and then 11 = 3,
    // giving 2^2-1+3 = 6. More than 31 zeros, or a result above 0xFFFFFFFE, clears ok_.
    uint32_t ue() {
        int zeros = 0;
        while (ok_ && u(1) == 0) {
            if (++zeros > 31) {
                ok_ = false;
                return 0;
            }
        }
        if (!ok_) return 0;
        const uint64_t v = (uint64_t{1} << zeros) - 1 + u(zeros);
        if (v > 0xFFFFFFFEu) ok_ = false;
        return static_cast<uint32_t>(v);
    }
    // 1, 2, 3, 4 map to 1, -1, 2, -2, and 0 stays 0.
    int32_t se() {
        const uint32_t k = ue();
        return (k & 1u) != 0 ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
    }

private:
    std::vector<uint8_t> rbsp_;
    size_t pos_ = 0;
    bool ok_ = true;
};

struct SequenceInfo {
    int width;        // cropped
    int height;
    int coded_width;  // whole macroblocks
    int coded_height;
    int ref_frames;
    // 0 when the stream carries no timing.
    uint32_t fps;
};

// Reads a scaling list only to move past it. Once a delta makes next 0, the rest of the list is
// not in the stream, so reading stops.
void SkipScalingList(BitReader& br, int size) {
    int last = 8;
    int next = 8;
    for (int j = 0; j < size && br.ok(); ++j) {
        if (next != 0) next = (last + br.se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

// Parses a sequence parameter set (the NAL unit without its start code). false when it is not
// one this decoder can show.
bool ParseSps(const uint8_t* nal, size_t n, SequenceInfo* info) {
    // Byte 0 is the NAL header; its low five bits must be 7, the SPS type.
    if (n < 4 || (nal[0] & 0x1F) != 7) return false;
    BitReader br(nal + 1, n - 1);
    const uint32_t profile = br.u(8);
    br.u(16);  // constraint flags, level
    br.ue();   // id
    uint32_t chroma_format = 1;
    // For these profiles the set carries extra fields and optional scaling lists, which must be
    // read to reach the fields after them.
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 ||
        profile == 83 || profile == 86 || profile == 118 || profile == 128 || profile == 138 ||
        profile == 139 || profile == 134 || profile == 135) {
        chroma_format = br.ue();
        if (chroma_format == 3) br.u(1);
        br.ue();
        br.ue();
        br.u(1);
        if (br.u(1) != 0) {
            // Eight lists, or twelve with chroma format 3; the first six have 16 entries and the
            // rest 64.
            for (int i = 0; i < (chroma_format == 3 ? 12 : 8) && br.ok(); ++i) {
                if (br.u(1) != 0) SkipScalingList(br, i < 6 ? 16 : 64);
            }
        }
    }
    br.ue();  // log2_max_frame_num_minus4
    const uint32_t poc_type = br.ue();
    if (poc_type == 0) {
        br.ue();
    } else if (poc_type == 1) {
        br.u(1);
        br.se();
        br.se();
        const uint32_t cycle = br.ue();
        // A cycle above 255 is rejected before it can drive the loop.
        if (cycle > 255) return false;
        for (uint32_t i = 0; i < cycle && br.ok(); ++i) br.se();
    }
    const uint32_t refs = br.ue();
    br.u(1);
    // Sizes are coded minus one: reading 39 and 29 gives 40 by 30 macroblocks, or 640x480 with
    // frame_mbs_only set.
    const uint32_t mbs_w = br.ue() + 1;
    const uint32_t map_h = br.ue() + 1;
    const uint32_t frame_mbs_only = br.u(1);
    if (frame_mbs_only == 0) br.u(1);
    br.u(1);
    uint32_t crop[4] = {0, 0, 0, 0};
    if (br.u(1) != 0) {
        for (uint32_t& c : crop) c = br.ue();
    }
    uint32_t fps = 0;
    if (br.u(1) != 0) {  // VUI
        // The fields before the timing info are read only to move past them.
        if (br.u(1) != 0 && br.u(8) == 255) br.u(32);
        if (br.u(1) != 0) br.u(1);
        if (br.u(1) != 0) {
            br.u(4);
            if (br.u(1) != 0) br.u(24);
        }
        if (br.u(1) != 0) {
            br.ue();
            br.ue();
        }
        if (br.u(1) != 0) {
            const uint32_t tick = br.u(32);
            const uint32_t scale = br.u(32);
            // The frame rate is time_scale / (2 * tick), in whole frames: 60000 / (2 * 1001) gives
            // 29.
            if (br.ok() && tick != 0) fps = scale / (2 * tick);
        }
    }
    // Accepts only 4:2:0 chroma, at most 256 macroblocks a side (4096 pixels), and at most 16
    // reference frames. A read past the end also rejects the set.
    if (!br.ok() || chroma_format != 1 || mbs_w > 256 || map_h > 256 || refs > 16) return false;
    const int coded_w = static_cast<int>(mbs_w) * 16;
    // Without frame_mbs_only the map counts macroblock pairs, so a map of 17 gives 544 lines.
    const int coded_h = static_cast<int>((2 - frame_mbs_only) * map_h) * 16;
    // Crop offsets count 2-pixel units for 4:2:0. With a coded height of 1088 and a bottom crop of
    // 4, 8 lines are cut, leaving 1080.
    const int crop_w = static_cast<int>(crop[0] + crop[1]) * 2;
    const int crop_h = static_cast<int>(crop[2] + crop[3]) * 2 * static_cast<int>(2 - frame_mbs_only);
    // A crop that leaves no picture is rejected.
    if (crop_w >= coded_w || crop_h >= coded_h) return false;
    *info = {coded_w - crop_w, coded_h - crop_h, coded_w, coded_h, static_cast<int>(refs), fps};
    return true;
}

// The first sequence parameter set of an Annex B byte stream.
bool FindSps(const std::vector<uint8_t>& bytes, SequenceInfo* info) {
    const size_t n = bytes.size();
    // Looks for 00 00 01 start codes. A NAL runs to the next 00 00 00 or 00 00 01, or to the end
    // of the bytes.
    for (size_t i = 0; i + 3 < n; ++i) {
        if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1) continue;
        const size_t start = i + 3;
        size_t end = n;
        for (size_t j = start; j + 2 < n; ++j) {
            if (bytes[j] == 0 && bytes[j + 1] == 0 && (bytes[j + 2] == 1 || bytes[j + 2] == 0)) {
                end = j;
                break;
            }
        }
        // Only the first SPS that parses is used; an SPS that does not parse is passed over and
        // the search goes on.
        if ((bytes[start] & 0x1F) == 7 && ParseSps(bytes.data() + start, end - start, info)) return true;
        // The loop's ++i brings the search to the NAL's first byte, just past the start code.
        i = start - 1;
    }
    return false;
}

struct Plane {
    uint8_t* y;
    uint8_t* cb;
    uint8_t* cr;
};

}  // namespace

struct VpuDecoder {
    DecOpenParam open = {};
    uint8_t* ring = nullptr;    // the bitstream buffer, mapped
    uint32_t size = 0;
    // Offsets from the ring's start. filled tells an empty ring from a full one when rd equals wr.
    uint32_t rd = 0;            // offsets into the ring
    uint32_t wr = 0;
    uint32_t filled = 0;
    bool eos = false;           // the end of the stream was announced
    // The parser is drained with empty input only once, after the end of the stream.
    bool parser_flushed = false;
    bool decoder_flushed = false;
    bool escape = false;
    SequenceInfo seq = {};
    bool have_seq = false;

    AVCodecContext* ctx = nullptr;
    AVCodecParserContext* parser = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;

    // Mapped Y, Cb and Cr pointers of the registered frame buffers, filled in turn by Store.
    std::vector<Plane> buffers;
    int stride = 0;
    size_t next_buffer = 0;

    bool has_output = false;
    DecOutputInfo out = {};
    bool busy = false;          // hung on a picture
    bool close_refused = false;

    ~VpuDecoder() {
        av_parser_close(parser);
        avcodec_free_context(&ctx);
        av_packet_free(&packet);
        av_frame_free(&frame);
    }

    // The bytes announced and not yet taken, in order.
    std::vector<uint8_t> Pending() const {
        std::vector<uint8_t> v(filled);
        const uint32_t first = std::min(filled, size - rd);
        std::memcpy(v.data(), ring + rd, first);
        std::memcpy(v.data() + first, ring, filled - first);
        return v;
    }

    // Takes the next whole access unit from the ring into `packet`; false when none is there
    // (yet, or any more after the end of the stream).
    bool NextAccessUnit() {
        for (;;) {
            uint8_t* data = nullptr;
            int data_size = 0;
            if (filled > 0) {
                const uint32_t len = std::min(filled, size - rd);
                const int used = av_parser_parse2(parser, ctx, &data, &data_size, ring + rd, static_cast<int>(len),
                                                  AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
                if (used < 0) return false;
                rd = (rd + static_cast<uint32_t>(used)) % size;
                filled -= static_cast<uint32_t>(used);
                if (data_size > 0) return Packet(data, data_size);
                if (used == 0) return false;
                continue;
            }
            if (!eos || parser_flushed) return false;
            parser_flushed = true;
            av_parser_parse2(parser, ctx, &data, &data_size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
            return data_size > 0 && Packet(data, data_size);
        }
    }

    // The packet gets its own copy of the unit before it is sent to the decoder.
    bool Packet(const uint8_t* data, int n) {
        av_packet_unref(packet);
        if (av_new_packet(packet, n) < 0) return false;
        std::memcpy(packet->data, data, static_cast<size_t>(n));
        return true;
    }

    // Writes the decoded picture into the next frame buffer; its index, or -1 when the picture
    // does not fit the buffers registered.
    int Store() {
        const int w = frame->width;
        const int h = frame->height;
        if (frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P) return -1;
        if (w > stride || h > seq.coded_height || w <= 0 || h <= 0) return -1;
        const int index = static_cast<int>(next_buffer);
        next_buffer = (next_buffer + 1) % buffers.size();
        const Plane& p = buffers[static_cast<size_t>(index)];
        for (int y = 0; y < h; ++y) {
            std::memcpy(p.y + static_cast<size_t>(y) * stride, frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0],
                        static_cast<size_t>(w));
        }
        const int cs = stride / 2;
        for (int y = 0; y < h / 2; ++y) {
            std::memcpy(p.cb + static_cast<size_t>(y) * cs, frame->data[1] + static_cast<ptrdiff_t>(y) * frame->linesize[1],
                        static_cast<size_t>(w / 2));
            std::memcpy(p.cr + static_cast<size_t>(y) * cs, frame->data[2] + static_cast<ptrdiff_t>(y) * frame->linesize[2],
                        static_cast<size_t>(w / 2));
        }
        return index;
    }

    // The outcome of one received picture (or none) into `out`.
    void Shown(int received) {
        const int mbs = (seq.coded_width / 16) * (seq.coded_height / 16);
        if (received != 0) return;
        const int index = Store();
        if (index < 0) {
            out.indexFrameDisplay = -3;
            out.numOfErrMBs = mbs;
            out.decodingSuccess = 0;
        } else {
            out.indexFrameDisplay = index;
            out.indexFrameDecoded = index;
            out.decodingSuccess = 1;
            out.numOfErrMBs = (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0) ? mbs : 0;
            out.picType = frame->pict_type == AV_PICTURE_TYPE_I ? 0 : 1;
        }
        // Unreferenced so the next receive can fill the frame again.
        av_frame_unref(frame);
    }

    // Tries a held-back picture first, then the next whole unit in the ring. If there is none, it
    // reports waiting for data, or drains the decoder once the end was announced.
    void DecodeOne() {
        out = {};
        out.indexFrameDecoded = -1;
        out.NumDecFrameBuf = static_cast<int>(buffers.size());
        // A picture the decoder holds back comes first.
        int r = avcodec_receive_frame(ctx, frame);
        if (r == 0) {
            out.prescanresult = 1;
            Shown(0);
            return;
        }
        if (NextAccessUnit()) {
            out.prescanresult = 1;
            // A packet the decoder refuses is reported with all macroblocks in error.
            if (avcodec_send_packet(ctx, packet) < 0) {
                out.indexFrameDisplay = -3;
                out.numOfErrMBs = (seq.coded_width / 16) * (seq.coded_height / 16);
                return;
            }
            r = avcodec_receive_frame(ctx, frame);
            if (r == 0) {
                Shown(0);
            } else {
                out.indexFrameDisplay = -3;  // decoded, shown later
                out.decodingSuccess = 1;
            }
            return;
        }
        if (!eos) {
            out.prescanresult = 0;  // no whole picture in the buffer yet
            out.indexFrameDisplay = -3;
            return;
        }
        // The end of the stream: what the decoder still holds, then the end.
        out.prescanresult = 1;
        if (!decoder_flushed) {
            decoder_flushed = true;
            // The flush is sent once, and each later call takes one more held picture.
            avcodec_send_packet(ctx, nullptr);
        }
        r = avcodec_receive_frame(ctx, frame);
        if (r == 0) {
            Shown(0);
        } else {
            out.indexFrameDisplay = -1;
        }
    }
};

// On any failure after make_unique the decoder is freed by its unique_ptr and *handle stays null.
RetCode vpu_DecOpen(DecHandle* handle, DecOpenParam* param) {
    if (handle == nullptr || param == nullptr) return RETCODE_INVALID_PARAM;
    *handle = nullptr;
    if (Faulty(VpuDecFault::kOpen)) return RETCODE_FAILURE;
    if (param->bitstreamFormat != STD_AVC || param->bitstreamBufferSize <= 0) return RETCODE_INVALID_PARAM;
    uint8_t* ring = vpu_SimPhysToVirt(param->bitstreamBuffer);
    // The last byte of the ring must translate to ring + size - 1, so the ring lies in one
    // contiguous stretch of the unit's memory.
    if (ring == nullptr || vpu_SimPhysToVirt(param->bitstreamBuffer + param->bitstreamBufferSize - 1) != ring + param->bitstreamBufferSize - 1) {
        return RETCODE_INVALID_PARAM;
    }
    if (param->psSaveBufferSize > 0 && vpu_SimPhysToVirt(param->psSaveBuffer) == nullptr) return RETCODE_INVALID_PARAM;
    av_log_set_level(AV_LOG_QUIET);  // the unit reports through its results, not a log
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) return RETCODE_FAILURE;
    auto dec = std::make_unique<VpuDecoder>();
    dec->open = *param;
    dec->ring = ring;
    dec->size = static_cast<uint32_t>(param->bitstreamBufferSize);
    dec->ctx = avcodec_alloc_context3(codec);
    dec->parser = av_parser_init(AV_CODEC_ID_H264);
    dec->packet = av_packet_alloc();
    dec->frame = av_frame_alloc();
    if (dec->ctx == nullptr || dec->parser == nullptr || dec->packet == nullptr || dec->frame == nullptr) {
        return RETCODE_FAILURE;
    }
    // One thread, so decoding finishes inside the start call.
    dec->ctx->thread_count = 1;
    dec->ctx->apply_cropping = 0;  // whole macroblocks, as the unit writes them
    // Low-delay mode is asked for when reordering is off.
    if (param->reorderEnable == 0) dec->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(dec->ctx, codec, nullptr) < 0) return RETCODE_FAILURE;
    {
        std::lock_guard<std::mutex> lock(g_dec_mutex);
        ++g_open_decoders;
    }
    *handle = dec.release();
    return RETCODE_SUCCESS;
}

RetCode vpu_DecClose(DecHandle handle) {
    if (handle == nullptr) return RETCODE_INVALID_HANDLE;
    {
        std::lock_guard<std::mutex> lock(g_dec_mutex);
        // A picture in progress is reported once; asked again, the unit abandons it.
        if (handle->busy && !handle->close_refused) {
            handle->close_refused = true;
            return RETCODE_FRAME_NOT_COMPLETE;
        }
        // A hung decoder that is abandoned leaves the busy count before it is freed.
        if (handle->busy) --g_busy_decoders;
    }
    delete handle;
    std::lock_guard<std::mutex> lock(g_dec_mutex);
    --g_open_decoders;
    return RETCODE_SUCCESS;
}

RetCode vpu_DecGetBitstreamBuffer(DecHandle handle, uintptr_t* paRdPtr, uintptr_t* paWrPtr, uint32_t* size) {
    if (handle == nullptr) return RETCODE_INVALID_HANDLE;
    if (paRdPtr == nullptr || paWrPtr == nullptr || size == nullptr) return RETCODE_INVALID_PARAM;
    if (Faulty(VpuDecFault::kGetBitstreamBuffer)) return RETCODE_FAILURE;
    *paRdPtr = handle->open.bitstreamBuffer + handle->rd;
    *paWrPtr = handle->open.bitstreamBuffer + handle->wr;
    *size = handle->size - handle->filled;
    return RETCODE_SUCCESS;
}

RetCode vpu_DecUpdateBitstreamBuffer(DecHandle handle, uint32_t size) {
    if (handle == nullptr) return RETCODE_INVALID_HANDLE;
    if (Faulty(VpuDecFault::kUpdateBitstreamBuffer)) return RETCODE_FAILURE;
    // A size of 0 announces the end of the stream, after which more data is refused.
    if (size == 0) {
        handle->eos = true;
        return RETCODE_SUCCESS;
    }
    if (handle->eos) return RETCODE_WRONG_CALL_SEQUENCE;
    // Sizes beyond the free space are refused, so filled never exceeds size. With size 100 and wr
    // 95, announcing 10 gives wr 5.
    if (size > handle->size - handle->filled) return RETCODE_INVALID_PARAM;
    handle->wr = (handle->wr + size) % handle->size;
    handle->filled += size;
    return RETCODE_SUCCESS;
}

RetCode vpu_DecSetEscSeqInit(DecHandle handle, int escape) {
    if (handle == nullptr) return RETCODE_INVALID_HANDLE;
    handle->escape = escape != 0;
    return RETCODE_SUCCESS;
}

RetCode vpu_DecGetInitialInfo(DecHandle handle, DecInitialInfo* info) {
    if (handle == nullptr) return RETCODE_INVALID_HANDLE;
    if (info == nullptr) return RETCODE_INVALID_PARAM;
    if (Faulty(VpuDecFault::kGetInitialInfo)) return RETCODE_FAILURE;
    SequenceInfo seq = {};
    // Reads the pending bytes without taking them, so the parser later sees the SPS again.
    if (!FindSps(handle->Pending(), &seq)) return RETCODE_FAILURE;
    handle->seq = seq;
    handle->have_seq = true;
    info->picWidth = seq.width;
    info->picHeight = seq.height;
    info->frameRateInfo = seq.fps;
    // 4 reference frames ask for 5 buffers; 0 or 1 ask for 2.
    info->minFrameBufferCount = std::max(2, seq.ref_frames + 1);
    return RETCODE_SUCCESS;
}

RetCode vpu_DecRegisterFrameBuffer(DecHandle handle, FrameBuffer* bufArray, int num, int stride, DecBufInfo* pBufInfo) {
    if (handle == nullptr) return RETCODE_INVALID_HANDLE;
    if (Faulty(VpuDecFault::kRegisterFrameBuffer)) return RETCODE_FAILURE;
    if (!handle->have_seq) return RETCODE_WRONG_CALL_SEQUENCE;
    // The stride must be a multiple of 16 and cover the coded width.
    if (bufArray == nullptr || stride % 16 != 0 || stride < handle->seq.coded_width) return RETCODE_INVALID_PARAM;
    if (pBufInfo != nullptr && pBufInfo->sliceSaveBufferSize > 0 && vpu_SimPhysToVirt(pBufInfo->sliceSaveBuffer) == nullptr) {
        return RETCODE_INVALID_PARAM;
    }
    if (num < std::max(2, handle->seq.ref_frames + 1)) return RETCODE_INSUFFICIENT_FRAME_BUFFERS;
    // Each chroma plane is a quarter of the luma plane, stride/2 by coded_height/2.
    const size_t luma = static_cast<size_t>(stride) * static_cast<size_t>(handle->seq.coded_height);
    std::vector<Plane> planes;
    for (int i = 0; i < num; ++i) {
        Plane p = {vpu_SimPhysToVirt(bufArray[i].bufY), vpu_SimPhysToVirt(bufArray[i].bufCb),
                   vpu_SimPhysToVirt(bufArray[i].bufCr)};
        // Each plane must lie whole in the unit's memory.
        if (p.y == nullptr || p.cb == nullptr || p.cr == nullptr ||
            vpu_SimPhysToVirt(bufArray[i].bufY + luma - 1) != p.y + luma - 1 ||
            vpu_SimPhysToVirt(bufArray[i].bufCb + luma / 4 - 1) != p.cb + luma / 4 - 1 ||
            vpu_SimPhysToVirt(bufArray[i].bufCr + luma / 4 - 1) != p.cr + luma / 4 - 1) {
            return RETCODE_INVALID_PARAM;
        }
        planes.push_back(p);
    }
    // Registering again replaces the buffers and starts at buffer 0. A rejected array leaves the
    // old buffers in place.
    handle->buffers = std::move(planes);
    handle->stride = stride;
    handle->next_buffer = 0;
    return RETCODE_SUCCESS;
}

RetCode vpu_DecGiveCommand(DecHandle handle, DecCommand command, void* param) {
    if (handle == nullptr) return RETCODE_INVALID_HANDLE;
    if (param == nullptr) return RETCODE_INVALID_PARAM;
    // Only the values are checked; neither setting is kept.
    switch (command) {
        case DEC_SET_ROTATION_ANGLE: {
            const int angle = *static_cast<int*>(param);
            return angle == 0 || angle == 90 || angle == 180 || angle == 270 ? RETCODE_SUCCESS : RETCODE_INVALID_PARAM;
        }
        case DEC_SET_ROTATOR_STRIDE:
            return *static_cast<int*>(param) > 0 ? RETCODE_SUCCESS : RETCODE_INVALID_PARAM;
    }
    return RETCODE_INVALID_COMMAND;
}

RetCode vpu_DecStartOneFrame(DecHandle handle, DecParam* param) {
    if (handle == nullptr) return RETCODE_INVALID_HANDLE;
    if (param == nullptr) return RETCODE_INVALID_PARAM;
    if (Faulty(VpuDecFault::kStartOneFrame)) return RETCODE_FAILURE;
    // A busy decoder can only be closed; starting it again is refused.
    if (handle->buffers.empty() || handle->busy) return RETCODE_WRONG_CALL_SEQUENCE;
    // No picture is decoded, and GetOutputInfo is refused until the decoder is closed.
    if (Faulty(VpuDecFault::kHang)) {
        std::lock_guard<std::mutex> lock(g_dec_mutex);
        handle->busy = true;
        ++g_busy_decoders;
        return RETCODE_SUCCESS;
    }
    handle->DecodeOne();
    // Decoding has finished by here, so the result is ready at once.
    handle->has_output = true;
    return RETCODE_SUCCESS;
}

RetCode vpu_DecGetOutputInfo(DecHandle handle, DecOutputInfo* info) {
    if (handle == nullptr) return RETCODE_INVALID_HANDLE;
    if (info == nullptr) return RETCODE_INVALID_PARAM;
    // Each result can be read once; reading again before a new start is refused.
    if (handle->busy || !handle->has_output) return RETCODE_WRONG_CALL_SEQUENCE;
    // Cleared before the fault check, so a forced failure also uses up the result.
    handle->has_output = false;
    if (Faulty(VpuDecFault::kGetOutputInfo)) return RETCODE_FAILURE;
    *info = handle->out;
    return RETCODE_SUCCESS;
}

// The fault applies to every decoder, open now or opened later, until it is set again.
void vpu_SimSetDecoderFault(VpuDecFault fault) {
    std::lock_guard<std::mutex> lock(g_dec_mutex);
    g_fault = fault;
}

int vpu_SimOpenDecoders() {
    std::lock_guard<std::mutex> lock(g_dec_mutex);
    return g_open_decoders;
}

int vpu_SimBusyDecoders() {
    std::lock_guard<std::mutex> lock(g_dec_mutex);
    return g_busy_decoders;
}

int vpu_IsBusy() {
    return vpu_SimEncoderBusy() != 0 || vpu_SimBusyDecoders() > 0 ? 1 : 0;  // or a decoder made to hang
}
