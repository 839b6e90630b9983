#include "dr_record.h"

#include <atomic>

namespace {

std::atomic<dr_common_t*> g_record{nullptr};
std::atomic<DrPowerDownProbe> g_probe{nullptr};

}  // namespace

void DR_AttachRecord(dr_common_t* record) { g_record = record; }

int IsPowerDown() {
    const DrPowerDownProbe probe = g_probe.load();
    if (probe != nullptr) return probe();
    dr_common_t* drc = g_record.load();
    return drc != nullptr && drc->PWR_DET_State == 0 ? 1 : 0;
}

void DR_SetPowerDownProbe(DrPowerDownProbe probe) { g_probe = probe; }
