// One run of the video unit's H.264 decoder over the bitstream a recording reader hands over in
// vbs_buf, as the threads that decode recordings use it: playback's video decoder and the mobile
// export's video transcoder. The session places the decoder's buffers, opens it, waits for the
// reader, reads the sequence header, registers the caller's frame buffers and then decodes pass
// by pass, refilling the bitstream buffer from vbs_buf; what becomes of each picture is the
// caller's. It lives below the media pipeline so that both threads can use it.
#ifndef KAVRI_H264_DECODE_SESSION_H
#define KAVRI_H264_DECODE_SESSION_H

#include <pthread.h>

#include <cstdint>

#include "dr_common.h"
#include "vpu_kit.h"

// Buffers of the decoder in the unit's memory.
constexpr int32_t kDecBitstreamBufferSize = 0xA0000;  // 20 refills
constexpr int32_t kDecPsSaveBufferSize = 0x28000;
constexpr int32_t kDecSliceSaveBufferSize = 0x2D800;
// Bytes of one refill of the bitstream buffer.
constexpr int32_t kDecRefill = 32768;

// What the two decoding threads do differently.
struct H264DecodeSettings {
    const char* prefix;              // the thread's console prefix ("VD : ", "VT : ")
    const dr_flag_t* close_request;  // the thread's own close request (REQ_CLOSE closes it too)
    pthread_mutex_t* unit_lock;      // taken around the decoder's calls; nullptr: the unit is the thread's alone
    // Source name of the system-log entries that failures make (all but the decoder's open, an
    // announcement and the first refill, which the console alone reports); nullptr: none.
    const char* log_unit;
    const char* bitstream_buf_name;  // the bitstream buffer's name in the line saying it cannot be had
    // Decoding starts on whatever the reader left once it has ended, even short of DecodeStart;
    // otherwise only DecodeStart starts it.
    bool decode_what_is_left;
    // The reader's last bytes are reported on the console ("ASFDEMUX is DEAD :: ...").
    bool report_last_bytes;
    // The decoder is followed with vpu_WaitForInt (then vpu_IsBusy); otherwise vpu_IsBusy is
    // polled every millisecond.
    bool wait_for_interrupt;
    // A failing output query and the decoder's buffer overflows are reported on the console.
    bool report_each_pass;
    // A sequence header without a picture size counts as unreadable.
    bool empty_picture_is_unreadable;
};

// One pass of the decoding loop: what the decoder reports, and whether the sequence has ended
// (display index -1, or one beyond the registered frame buffers with a whole picture decoded).
struct H264DecodePass {
    DecOutputInfo out;
    bool end_of_sequence;
};

class H264DecodeSession {
public:
    H264DecodeSession(dr_common_t* drc, const H264DecodeSettings& settings);
    // Releases what Close() was not called for (without console lines).
    ~H264DecodeSession();
    H264DecodeSession(const H264DecodeSession&) = delete;
    H264DecodeSession& operator=(const H264DecodeSession&) = delete;

    // Set-up, in this order; false ends the thread (Close() then releases what was had). The
    // unit's lock is held while the decoder is opened and from the sequence header to the
    // registration of the frame buffers.
    //
    // Places the bitstream and parameter-set buffers and opens the decoder on them.
    bool Open();
    // Waits for the reader to have buffered enough (or to have ended); a reader that ended
    // without enough raises REQ_CLOSE.
    bool WaitForStart();
    // First refill and the sequence header; width() and height() are then known. A header that
    // cannot be read raises REQ_CLOSE. Leaves the unit's lock held.
    bool ReadSequenceHeader();
    // Stores the picture size in `cc`, reports it and raises DecodeInfoReady.
    void PublishPictureSize(codec_config_t* cc);
    // Places the slice buffer and registers the first `count` of the caller's frame buffers
    // (planes of width() x height() pictures, stride width()); releases the unit's lock.
    bool RegisterFrameBuffers(FrameBuffer* buffers, int count);

    // One pass: starts one picture, waits for the unit, reads its output and refills the
    // bitstream buffer when it has room. false: the thread ends (a failure, or a close
    // request, also one that comes while the unit works).
    bool DecodeOne(H264DecodePass* pass);
    // The reader has ended, its bytes are in the decoder and the end was announced.
    bool StreamEnded() const { return streameof_ && eos_announced_; }
    // A close request (the thread's own or REQ_CLOSE) is set.
    bool Closing() const;

    // Logs "<prefix>vpu_DecClose()", closes the decoder (under the unit's lock) and releases its
    // buffers. Once per session.
    void Close();

    int width() const { return width_; }  // picture size rounded up to whole macroblocks
    int height() const { return height_; }
    const DecInitialInfo& initial_info() const { return info_; }  // as the sequence header gave it
    int registered() const { return registered_; }
    DecHandle handle() const { return handle_; }
    const vpu_mem_desc& bitstream_buffer() const { return bit_stream_buf_; }

private:
    void Lock();
    void Unlock();
    void LogFailure(const char* text, const char* function, int line, int reset) const;
    bool PlaceBuffers();
    bool OpenDecoder();
    bool ReadyToDecode();
    bool NotEnoughData();
    bool WaitForPicture();
    bool Refill();
    int Read(uint8_t* target, int size);
    bool Announce(int bytes);
    void Release();

    dr_common_t* drc_;
    H264DecodeSettings settings_;

    vpu_mem_desc bit_stream_buf_ = {};
    vpu_mem_desc ps_save_buf_ = {};
    vpu_mem_desc slice_save_buf_ = {};
    DecHandle handle_ = nullptr;
    bool lock_held_ = false;
    uintptr_t first_write_ = 0;  // write position of the first refill

    DecInitialInfo info_ = {};
    int width_ = 0;
    int height_ = 0;
    int registered_ = 0;

    bool streameof_ = false;  // the reader has ended and vbs_buf is drained
    bool eos_announced_ = false;
    bool end_logged_ = false;
    int64_t total_read_ = 0;
};

#endif
