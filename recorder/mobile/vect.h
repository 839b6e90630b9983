// Pointer vector of the sample tables. It owns its elements: each is a block from the heap hook.
#ifndef KAVRI_3GP_VECT_H
#define KAVRI_3GP_VECT_H

#include "heap.h"

struct _vect {
    ORVO_3GP_Heap* heap;
    void** items;
    int size;
    int reserved;
};

// Null when an allocation fails. No array is allocated when n <= 0.
_vect* vect_ctr(ORVO_3GP_Heap* heap, int n);
// Releases every element, the array and the vector.
void vect_dtr(_vect* v);
int vect_size(const _vect* v);
int vect_reserved(const _vect* v);
// Element i, or null when i is outside 0 .. size - 1.
void* vect_at(const _vect* v, int i);
void* vect_last(const _vect* v);
// Makes room for n elements without changing the size: when n passes the capacity the array
// moves to one with room for n + 1000. Returns false (vector unchanged) when that fails.
bool vect_reserve(_vect* v, int n);
// Appends p (which the vector then owns). Returns false, without taking p, when the array
// cannot grow.
bool vect_push_back(_vect* v, void* p);
// Releases the last element and shortens the vector (nothing when empty).
void vect_pop_back(_vect* v);
// Shrinking releases the elements from n on; growing appends null elements. False when the
// array cannot grow.
bool vect_resize(_vect* v, int n);

#endif
