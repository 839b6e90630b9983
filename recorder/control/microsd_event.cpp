/*
 * Tracks microSD card insertion and removal for the mobile export through shared globals (drc,
 * microSD_State, micro_sdcinfo, skip_microSD_event, nNumOfTranscodeFiles). MicroSdCardEvent sends
 * type 1 to Inserted and any other type to Removed, and does nothing while drc is null. Inserted
 * works only in STATE_IDLE: it measures the card, reads the carrier type and raises
 * TranscodeRequest. Removed clears the request and sets microSD_State to -1.
 */
#include "microsd_event.h"

#include <cerrno>
#include <cstdio>

#include "app_state.h"
#include "dr_led.h"
#include "dr_runctl.h"
#include "dr_syslog.h"
#include "mobile_export.h"

namespace {

// availablesize must exceed this: a card reporting 10 is taken, one reporting 9 gets microSD_State
// -3.
constexpr int kMinFreeMB = 9;

int Inserted() {
    std::printf("Kavri : microSD CARD IS INSERTED !\n");
    nNumOfTranscodeFiles = 0;
    // Outside IDLE the card is not measured at all, so TranscodeRequest keeps its old value.
    if (drc->AppState != STATE_IDLE) {
        microSD_State = 0;
        std::printf("Kavri : Debug :: microSD CARD Error (STATE is not IDLE !)\n");
        return -EINTR;
    }
    // One-shot flag: the first insertion after it is set is swallowed and the flag is cleared, so
    // the next insertion is handled normally.
    if (skip_microSD_event != 0) {
        skip_microSD_event = 0;
        microSD_State = 0;
        std::printf("Kavri : Debug :: microSD CARD Error (Inserted during init sequence !)\n");
        return -EIO;
    }
    // Emptied first so no path from an earlier card outlives this insertion.
    drc->transcode_3gp_path[0] = '\0';
    drc->transcode_fullpath3gp_fname[0] = '\0';
    if (GetSDCap(kMobileMount, &micro_sdcinfo) < 0) {
        micro_sdcinfo.index = -1;
        std::printf("Kavri : microSD CARD IS NOT FOUND !\n");
        microSD_State = -4;
    } else {
        std::printf("Kavri : microSD :: mounted on %s [Capacity=%d Available=%d]\n", kMobileMount,
                    micro_sdcinfo.diskspace, micro_sdcinfo.availablesize);
        if (micro_sdcinfo.availablesize > kMinFreeMB) {
            first_time_transcode = 1;
            std::printf("Kavri : microSD CARD IS AVAILABLE  !\n");
            const MobileType carrier = CheckMobileType();
            drc->MobileInfo = carrier;
            switch (carrier) {
                case NTT_DOCOMO: std::printf("Kavri : ### Mobile Carrier Type is NTT_DOCOMO ###\n"); break;
                case AU_KDDI: std::printf("Kavri : ### Mobile Carrier Type is AU_KDDI ###\n"); break;
                case SOFTBANK: std::printf("Kavri : ### Mobile Carrier Type is SOFTBANK ###\n"); break;
                // An unknown carrier returns before the LEDs are switched off.
                default:
                    std::printf("Kavri : ### Mobile Carrier Type is UNKNOWN ###\n");
                    drc->TranscodeRequest = 0;
                    microSD_State = -2;
                    return 0;
            }
            if (drc->AppState == STATE_IDLE) drc->TranscodeRequest = 1;
        } else {
            std::printf("Kavri : Not enough free space in the microSD card\n");
            micro_sdcinfo.diskspace = 0;
            micro_sdcinfo.availablesize = 0;
            drc->transcode_3gp_path[0] = '\0';
            microSD_State = -3;
        }
    }
    // Reached when the card is not found, has too little space, or has a known carrier.
    SetLEDS(LED_OFF, LED_OFF);
    return 0;
}

int Removed() {
    std::printf("Kavri : microSD CARD IS REMOVED !\n");
    microSD_State = -1;
    drc->microSD_Full = 0;
    if (drc->AppState == STATE_TRANSCODE) {
        DR_SysLog(DR_ERR_FAILURE, "SD memory card is inadequately removed.", "sdevent", __func__, __LINE__, 1);
    }
    // Cleared whatever the state, so a removal always cancels a pending export.
    drc->TranscodeRequest = 0;
    return 0;
}

}  // namespace

int MicroSdCardEvent(int type) {
    if (drc == nullptr) return 0;
    return type == 1 ? Inserted() : Removed();
}
