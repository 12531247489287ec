// Doubly linked lists.
#include "src/utils/support/list.h"

#include "os/threadvar.h"
#include "src/os/os_elog.h"
#include "src/os/os_heap.h"

namespace {

// Keeps doubly linked lists whose elements point back to their list, so an element can be removed
// or moved without naming the list. Headers and elements come from the heap that dl_heap picks, or
// are set up in place by the init functions. Adding links an element at either end, and removal
// goes through DLRemove, which uses dl_unlink and then clears the links so the element can be
// added again.
Handle_t dl_heap(Bool_t bPrivate)
{
    return bPrivate ? gt_Vars->hPrivateHeap : OS_g_hGlobalHeap;
}

void *dl_alloc(Size_t size, Bool_t bPrivate)
{
    Handle_t hHeap = dl_heap(bPrivate);
    // A missing heap handle is reported the same way as a failed allocation.
    void *p = hHeap != NULL ? OSAllocHeap(hHeap, size) : NULL;
    if (p == NULL)
        ELOGSetLastError_(DL_ERR_OUT_OF_MEMORY);
    return p;
}

// Unlinks elem from list without touching its own links.
void dl_unlink(Dllist *list, Dlelem *elem)
{
    // No neighbour on a side means elem was that end, so the list's own pointer moves instead.
    // Removing the sole element sets both ends to NULL.
    if (elem->dle_prev != NULL)
        elem->dle_prev->dle_next = elem->dle_next;
    else
        list->dll_head = elem->dle_next;
    if (elem->dle_next != NULL)
        elem->dle_next->dle_prev = elem->dle_prev;
    else
        list->dll_tail = elem->dle_prev;
}

} // namespace

Dllist *DLNewList(Bool_t bPrivate)
{
    Dllist *list = (Dllist *)dl_alloc(sizeof(Dllist), bPrivate);
    if (list != NULL)
        DLInitList(list);
    return list;
}

Dlelem *DLNewElem(void *val, Bool_t bPrivate)
{
    Dlelem *elem = (Dlelem *)dl_alloc(sizeof(Dlelem), bPrivate);
    if (elem != NULL)
        DLInitElem(elem, val);
    return elem;
}

void DLInitList(Dllist *list)
{
    list->dll_head = NULL;
    list->dll_tail = NULL;
}

void DLInitElem(Dlelem *elem, void *val)
{
    elem->dle_next = NULL;
    elem->dle_prev = NULL;
    elem->dle_val = val;
    elem->dle_list = NULL;
}

// Does not unlink, so the element must be off its list first.
void DLFreeElem(Dlelem *elem)
{
    OSFreeHeap(elem);
}

void DLFreeList(Dllist *list)
{
    Dlelem *elem;
    // Each element is unlinked before it is freed, so the head never points at released memory.
    while ((elem = DLRemHead(list)) != NULL)
        DLFreeElem(elem);
    OSFreeHeap(list);
}

void DLAddHead(Dllist *list, Dlelem *elem)
{
    // Old links are overwritten without being followed, so elem must not be on a list already.
    elem->dle_list = list;
    elem->dle_prev = NULL;
    elem->dle_next = list->dll_head;
    if (list->dll_head != NULL)
        list->dll_head->dle_prev = elem;
    else
        list->dll_tail = elem;
    list->dll_head = elem;
}

void DLAddTail(Dllist *list, Dlelem *elem)
{
    elem->dle_list = list;
    elem->dle_next = NULL;
    elem->dle_prev = list->dll_tail;
    if (list->dll_tail != NULL)
        list->dll_tail->dle_next = elem;
    else
        list->dll_head = elem;
    list->dll_tail = elem;
}

Dlelem *DLRemHead(Dllist *list)
{
    Dlelem *elem = list->dll_head;
    if (elem != NULL)
        DLRemove(elem);
    return elem;
}

Dlelem *DLRemTail(Dllist *list)
{
    Dlelem *elem = list->dll_tail;
    if (elem != NULL)
        DLRemove(elem);
    return elem;
}

void DLRemove(Dlelem *elem)
{
    Dllist *list = elem->dle_list;
    // An element on no list is accepted, and its links are simply cleared again.
    if (list != NULL)
        dl_unlink(list, elem);
    elem->dle_next = NULL;
    elem->dle_prev = NULL;
    elem->dle_list = NULL;
}

Dlelem *DLRemoveVal(Dllist *list, void *val)
{
    for (Dlelem *elem = list->dll_head; elem != NULL; elem = elem->dle_next) {
        // Values are compared as pointers, and only the first match from the head is removed.
        if (elem->dle_val == val) {
            DLRemove(elem);
            return elem;
        }
    }
    return NULL;
}

void DLMoveToFront(Dlelem *elem)
{
    Dllist *list = elem->dle_list;
    if (list == NULL || list->dll_head == elem)
        return;
    dl_unlink(list, elem);
    elem->dle_prev = NULL;
    elem->dle_next = list->dll_head;
    // The head is not NULL here: elem was not the head, so another element remains after the
    // unlink.
    list->dll_head->dle_prev = elem;
    list->dll_head = elem;
}

void DLMoveToBehind(Dlelem *elem)
{
    Dllist *list = elem->dle_list;
    if (list == NULL || list->dll_tail == elem)
        return;
    dl_unlink(list, elem);
    elem->dle_next = NULL;
    elem->dle_prev = list->dll_tail;
    // The tail is likewise still a real element after the unlink.
    list->dll_tail->dle_next = elem;
    list->dll_tail = elem;
}
