// Heap hook of the 3GP writer: every allocation of a writer, its box objects and table entries
// included, goes through the callback pair its caller gave. Each writer holds its own pair.
#ifndef KAVRI_3GP_HEAP_H
#define KAVRI_3GP_HEAP_H

#include <cstddef>
#include <new>
#include <utility>

#include "orvo_3gp_mux.h"

struct ORVO_3GP_Heap {
    ORVO_3GP_MUX_Malloc_Callback ORVO_3GP_MUX_Malloc;
    ORVO_3GP_MUX_Free_Callback ORVO_3GP_MUX_Free;
};

void ORVO_3GP_InitHeapMgr(ORVO_3GP_Heap* heap, ORVO_3GP_MUX_Malloc_Callback m, ORVO_3GP_MUX_Free_Callback f);
// Null when the callback has no block (or size is 0).
void* ORVO_3GP_HeapAlloc(ORVO_3GP_Heap* heap, size_t size);
void ORVO_3GP_HeapFree(ORVO_3GP_Heap* heap, void* block);

// Root of the writer's objects: allocated and released through the heap hook.
class UserHeapManaged {
public:
    explicit UserHeapManaged(ORVO_3GP_Heap* heap) : m_heap(heap) {}
    virtual ~UserHeapManaged() = default;
    UserHeapManaged(const UserHeapManaged&) = delete;
    UserHeapManaged& operator=(const UserHeapManaged&) = delete;

    // Null when the allocation fails.
    template <class T, class... A>
    static T* New(ORVO_3GP_Heap* heap, A&&... args) {
        void* p = ORVO_3GP_HeapAlloc(heap, sizeof(T));
        if (!p) return nullptr;
        return new (p) T(heap, std::forward<A>(args)...);
    }
    static void Delete(UserHeapManaged* obj) {
        if (!obj) return;
        ORVO_3GP_Heap heap = *obj->m_heap;  // the hook may live inside the object itself
        obj->~UserHeapManaged();
        ORVO_3GP_HeapFree(&heap, obj);
    }

    ORVO_3GP_Heap* m_heap;
};

#endif
