// Doubly linked lists: a header (Dllist) and elements (Dlelem) that carry an
// untyped value the list never frees.
//
// Headers and elements are allocated either from the calling thread's
// private heap (bPrivate TRUE) or from the process-wide heap, or embedded in
// the caller's records and set up with DLInitList / DLInitElem.  Both ends
// are kept right by every operation: an empty list has both ends NULL, an
// element on no list has all three links NULL.  Nothing here locks; callers
// that share a list serialise access themselves.
#pragma once

#include "os/types.h"

// Recorded when a list header or element cannot be allocated.
constexpr Uint32_t DL_ERR_OUT_OF_MEMORY = 0x33600000;

struct Dllist;

typedef struct Dlelem {
    struct Dlelem *dle_next; // NULL at the tail
    struct Dlelem *dle_prev; // NULL at the head
    void *dle_val;           // the caller's value
    struct Dllist *dle_list; // the list the element is on, or NULL
} Dlelem;

typedef struct Dllist {
    Dlelem *dll_head;
    Dlelem *dll_tail;
} Dllist;

Dllist *DLNewList(Bool_t bPrivate);
Dlelem *DLNewElem(void *val, Bool_t bPrivate);
void DLInitList(Dllist *list);
void DLInitElem(Dlelem *elem, void *val);
void DLFreeElem(Dlelem *elem);
void DLFreeList(Dllist *list);
void DLAddHead(Dllist *list, Dlelem *elem);
void DLAddTail(Dllist *list, Dlelem *elem);
Dlelem *DLRemHead(Dllist *list);
Dlelem *DLRemTail(Dllist *list);
void DLRemove(Dlelem *elem);
Dlelem *DLRemoveVal(Dllist *list, void *val);
void DLMoveToFront(Dlelem *elem);
void DLMoveToBehind(Dlelem *elem);

inline Dlelem *DLGetHead(Dllist *list)
{
    return list->dll_head;
}
inline Dlelem *DLGetTail(Dllist *list)
{
    return list->dll_tail;
}
inline Dlelem *DLGetSucc(Dlelem *elem)
{
    return elem->dle_next;
}
inline Dlelem *DLGetPred(Dlelem *elem)
{
    return elem->dle_prev;
}
inline void *DLE_VAL(Dlelem *elem)
{
    return elem->dle_val;
}
