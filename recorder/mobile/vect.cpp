/*
 * Implements the owning pointer vector on the heap hook, which frees every held block, the array
 * and the vector itself. Growth goes only through vect_reserve, which push_back and resize both
 * call; pop_back and resize free elements as they drop them.
 */
#include "vect.h"

#include <cstring>

_vect* vect_ctr(ORVO_3GP_Heap* heap, int n) {
    _vect* v = static_cast<_vect*>(ORVO_3GP_HeapAlloc(heap, sizeof(_vect)));
    if (!v) return nullptr;
    v->heap = heap;
    v->items = nullptr;
    v->size = 0;
    v->reserved = 0;
    if (n > 0) {
        v->items = static_cast<void**>(ORVO_3GP_HeapAlloc(heap, sizeof(void*) * static_cast<size_t>(n)));
        if (!v->items) {
            ORVO_3GP_HeapFree(heap, v);
            return nullptr;
        }
        v->reserved = n;
    }
    return v;
}

void vect_dtr(_vect* v) {
    if (!v) return;
    for (int i = 0; i < v->size; ++i) ORVO_3GP_HeapFree(v->heap, v->items[i]);
    ORVO_3GP_HeapFree(v->heap, v->items);
    ORVO_3GP_HeapFree(v->heap, v);
}

int vect_size(const _vect* v) { return v->size; }
int vect_reserved(const _vect* v) { return v->reserved; }

void* vect_at(const _vect* v, int i) {
    if (i < 0 || i >= v->size) return nullptr;
    return v->items[i];
}

void* vect_last(const _vect* v) { return v->size > 0 ? v->items[v->size - 1] : nullptr; }

bool vect_reserve(_vect* v, int n) {
    if (n <= v->reserved) return true;
    // Keeps n + 1000 from overflowing int; past that limit the growth fails instead.
    if (n > 0x7FFFFFFF - 1000) return false;
    // The extra 1000 means that pushing a 5th element into a capacity of 4 gives a capacity of
    // 1005, so the next 1000 pushes allocate nothing.
    int cap = n + 1000;
    void** items = static_cast<void**>(ORVO_3GP_HeapAlloc(v->heap, sizeof(void*) * static_cast<size_t>(cap)));
    if (!items) return false;
    if (v->size > 0) std::memcpy(items, v->items, sizeof(void*) * static_cast<size_t>(v->size));
    // The old array is freed only after the copy, so a failed allocation leaves the vector as it
    // was.
    ORVO_3GP_HeapFree(v->heap, v->items);
    v->items = items;
    v->reserved = cap;
    return true;
}

bool vect_push_back(_vect* v, void* p) {
    if (!vect_reserve(v, v->size + 1)) return false;
    v->items[v->size++] = p;
    return true;
}

void vect_pop_back(_vect* v) {
    if (v->size == 0) return;
    ORVO_3GP_HeapFree(v->heap, v->items[v->size - 1]);
    --v->size;
}

bool vect_resize(_vect* v, int n) {
    if (n < 0) n = 0;
    while (v->size > n) vect_pop_back(v);
    if (n > v->size) {
        if (!vect_reserve(v, n)) return false;
        while (v->size < n) v->items[v->size++] = nullptr;
    }
    return true;
}
