#include "kavri_pending.h"

#include <cstdio>

#include "app_state.h"
#include "dr_time.h"

namespace {

dr_common_t* g_drc = nullptr;
codec_config_t* g_cc = nullptr;

}  // namespace

void PendingAttach(dr_common_t* drc, codec_config_t* cc) {
    g_drc = drc;
    g_cc = cc;
}
