#include "amr_codec.h"

#include <cstring>
#include <opencore-amrnb/interf_enc.h>

namespace {

struct Instance {
    void* state;  // opencore's encoder (speech encoder and SID synchronisation)
};

bool IsHomingFrame(const int16_t* speech) {
    for (int i = 0; i < kAmrFrameSamples; ++i) {
        if (speech[i] != 0x0008) return false;
    }
    return true;
}

}  // namespace

size_t amr_enc_instance_size() { return sizeof(Instance); }

amr_encoder amr_enc_create(void* instance) {
    if (instance == nullptr) return nullptr;
    Instance* inst = static_cast<Instance*>(instance);
    inst->state = Encoder_Interface_init(0);
    return inst->state != nullptr ? instance : nullptr;
}

int amr_encode(amr_encoder h, const int16_t* speech, uint8_t* out) {
    Instance* inst = static_cast<Instance*>(h);
    if (inst == nullptr || inst->state == nullptr || speech == nullptr || out == nullptr) return -1;
    unsigned char frame[64];
    const int n = Encoder_Interface_Encode(inst->state, MR122, speech, frame, 0);
    if (n != kAmrFrameBytes || frame[0] != kAmr122Header) return -1;
    std::memcpy(out, frame, kAmrFrameBytes);
    if (IsHomingFrame(speech)) {
        // The homing frame resets the encoder once it is coded.
        Encoder_Interface_exit(inst->state);
        inst->state = Encoder_Interface_init(0);
        if (inst->state == nullptr) return -1;
    }
    return kAmrFrameBytes;
}

void amr_enc_close(amr_encoder h) {
    Instance* inst = static_cast<Instance*>(h);
    if (inst == nullptr || inst->state == nullptr) return;
    Encoder_Interface_exit(inst->state);
    inst->state = nullptr;
}
