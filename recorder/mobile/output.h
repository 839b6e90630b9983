// Output buffer manager of the 3GP writer: fills the caller's output blocks in order and hands
// each back when it is full. Positions count every byte produced since the writer was created.
#ifndef KAVRI_3GP_OUTPUT_H
#define KAVRI_3GP_OUTPUT_H

#include <cstdint>

#include "orvo_3gp_mux.h"

struct ORVO_3GP_BuffMgr {
    ORVO_3GP_GetBufferCB get;
    ORVO_3GP_ReturnBufferCB ret;
    ORVO_3GP_Buffer buffer;  // the block held now; begin null and size 0 when none
    uint32_t buffer_begin;   // stream position of the held block's first byte
    uint32_t position;       // bytes produced so far
};

// Stores the callbacks and takes the first block.
ORVO_3GP_Status ORVO_3GP_BuffMgrInit(ORVO_3GP_BuffMgr* m, ORVO_3GP_GetBufferCB get, ORVO_3GP_ReturnBufferCB ret);
// Fetches a block; fails when one is held already or the callback fails or gives no room.
ORVO_3GP_Status ORVO_3GP_GetBuffer(ORVO_3GP_BuffMgr* m);
// Hands the held block back with the bytes written into it (none held: OK, nothing happens).
ORVO_3GP_Status ORVO_3GP_ReturnBuffer(ORVO_3GP_BuffMgr* m);
// ReturnBuffer, then GetBuffer.
ORVO_3GP_Status ORVO_3GP_UpdateBuffer(ORVO_3GP_BuffMgr* m);
// UpdateBuffer when bytes are pending.
ORVO_3GP_Status ORVO_3GP_Fflush(ORVO_3GP_BuffMgr* m);
// Copies size bytes into the output, handing back each block that fills. A block that has just
// become exactly full stays held until the next write or flush.
ORVO_3GP_Status ORVO_3GP_Write(ORVO_3GP_BuffMgr* m, const void* data, uint32_t size);
// Hands back the held block, if any.
ORVO_3GP_Status ORVO_3GP_BuffMgrClose(ORVO_3GP_BuffMgr* m);

#endif
