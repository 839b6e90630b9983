/*
 * Holds at most one caller block at a time: Init takes the first, Write fills it and swaps each
 * full one through UpdateBuffer, Fflush hands back a partly filled one, and Close returns the
 * last.
 */
#include "output.h"

#include <cstring>

static bool held(const ORVO_3GP_BuffMgr* m) { return m->buffer.begin != nullptr; }

ORVO_3GP_Status ORVO_3GP_BuffMgrInit(ORVO_3GP_BuffMgr* m, ORVO_3GP_GetBufferCB get, ORVO_3GP_ReturnBufferCB ret) {
    m->get = get;
    m->ret = ret;
    m->buffer.begin = nullptr;
    m->buffer.size = 0;
    m->buffer_begin = 0;
    m->position = 0;
    return ORVO_3GP_GetBuffer(m);
}

ORVO_3GP_Status ORVO_3GP_GetBuffer(ORVO_3GP_BuffMgr* m) {
    if (held(m)) return ORVO_3GP_FAILURE;
    ORVO_3GP_Buffer b = {nullptr, 0};
    if (m->get(&b) != ORVO_3GP_OK) return ORVO_3GP_FAILURE;
    // A null block is refused even when the callback reports success.
    if (!b.begin) return ORVO_3GP_FAILURE;
    m->buffer = b;
    m->buffer_begin = m->position;
    if (b.size == 0) {
        // A block without room cannot take anything: give it straight back.
        ORVO_3GP_ReturnBuffer(m);
        return ORVO_3GP_FAILURE;
    }
    return ORVO_3GP_OK;
}

ORVO_3GP_Status ORVO_3GP_ReturnBuffer(ORVO_3GP_BuffMgr* m) {
    if (!held(m)) return ORVO_3GP_OK;
    // A block that started at 4096 with position at 4196 goes back with 100 bytes.
    size_t used = m->position - m->buffer_begin;
    // On failure the block stays held and the position is unchanged.
    if (m->ret(&m->buffer, used) != ORVO_3GP_OK) return ORVO_3GP_FAILURE;
    m->buffer.begin = nullptr;
    m->buffer.size = 0;
    m->buffer_begin = m->position;
    return ORVO_3GP_OK;
}

ORVO_3GP_Status ORVO_3GP_UpdateBuffer(ORVO_3GP_BuffMgr* m) {
    if (ORVO_3GP_ReturnBuffer(m) != ORVO_3GP_OK) return ORVO_3GP_FAILURE;
    return ORVO_3GP_GetBuffer(m);
}

ORVO_3GP_Status ORVO_3GP_Fflush(ORVO_3GP_BuffMgr* m) {
    if (held(m) && m->position > m->buffer_begin) return ORVO_3GP_UpdateBuffer(m);
    return ORVO_3GP_OK;
}

ORVO_3GP_Status ORVO_3GP_Write(ORVO_3GP_BuffMgr* m, const void* data, uint32_t size) {
    const unsigned char* src = static_cast<const unsigned char*>(data);
    while (size > 0) {
        if (!held(m)) return ORVO_3GP_FAILURE;
        size_t used = m->position - m->buffer_begin;
        size_t room = m->buffer.size - used;
        // A full block is swapped only when bytes remain, so a block filled exactly stays held.
        if (room == 0) {
            if (ORVO_3GP_UpdateBuffer(m) != ORVO_3GP_OK) return ORVO_3GP_FAILURE;
            continue;
        }
        // With room 100 and size 250, this copies 100, swaps the block, then copies the rest into
        // the next.
        uint32_t n = room < size ? static_cast<uint32_t>(room) : size;
        std::memcpy(m->buffer.begin + used, src, n);
        m->position += n;
        src += n;
        size -= n;
    }
    return ORVO_3GP_OK;
}

ORVO_3GP_Status ORVO_3GP_BuffMgrClose(ORVO_3GP_BuffMgr* m) { return ORVO_3GP_ReturnBuffer(m); }
