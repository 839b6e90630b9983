/*
 * Keeps the supply check in an atomic pointer that any thread may install or call.
 */
#include "dr_record.h"

#include <atomic>

namespace {

std::atomic<DrPowerDownProbe> g_probe{nullptr};

}  // namespace

int IsPowerDown() {
    const DrPowerDownProbe probe = g_probe.load();
    return probe != nullptr ? probe() : 0;
}

void DR_SetPowerDownProbe(DrPowerDownProbe probe) { g_probe = probe; }
