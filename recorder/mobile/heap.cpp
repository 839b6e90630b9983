/*
 * Passes each allocation and release to the heap's stored callbacks; a zero size or null block
 * never reaches them.
 */
#include "heap.h"

void ORVO_3GP_InitHeapMgr(ORVO_3GP_Heap* heap, ORVO_3GP_MUX_Malloc_Callback m, ORVO_3GP_MUX_Free_Callback f) {
    heap->ORVO_3GP_MUX_Malloc = m;
    heap->ORVO_3GP_MUX_Free = f;
}

void* ORVO_3GP_HeapAlloc(ORVO_3GP_Heap* heap, size_t size) {
    if (size == 0) return nullptr;
    // Starts null so that a callback that stores nothing yields a failed allocation.
    void* p = nullptr;
    heap->ORVO_3GP_MUX_Malloc(&p, size, ORVO_3GP_MUX_Malloc_Reason_UNKNOWN);
    return p;
}

void ORVO_3GP_HeapFree(ORVO_3GP_Heap* heap, void* block) {
    if (block) heap->ORVO_3GP_MUX_Free(block);
}
