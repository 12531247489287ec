// Per-thread lists of open scans and index builds.
#include "src/utils/support/scanlist.h"

#include "os/kv_assert.h"
#include "os/threadvar.h"
#include "src/utils/util/ut_threadvar.h"

namespace {

// The end functions the access layer registered, one per list.
RHEndFN_t rh_m_afnEnd[RH_LISTS] = {nullptr, nullptr, nullptr};

// Takes the address of the per-thread field because the first add creates the list and stores it
// there; later adds reuse it.
void rh_add(Dllist **ppList, Handle_t handle)
{
    if (*ppList == NULL) {
        *ppList = DLNewList(TRUE);
        if (*ppList == NULL)
            return;
    }
    Dlelem *elem = DLNewElem(handle, TRUE);
    if (elem != NULL)
        DLAddHead(*ppList, elem);
}

void rh_remove(Dllist *list, Handle_t handle)
{
    if (list == NULL)
        return;
    // A handle that is not in the list gives NULL and nothing happens, which is what lets an end
    // function unregister a handle that rh_close_list has already taken out.
    Dlelem *elem = DLRemoveVal(list, handle);
    if (elem != NULL)
        DLFreeElem(elem);
}

// Ends every handle of the list, newest first, then frees the list.  Each
// element leaves the list before its handle is ended, so an end function
// that unregisters its own handle finds nothing to do.
void rh_close_list(Dllist **ppList, RHListKind_t eKind)
{
    Dllist *list = *ppList;
    if (list == NULL)
        return;
    // Pairs with the release store in RHSetEndFunction: a thread that sees the pointer also sees
    // what the registering thread wrote before it.
    RHEndFN_t fnEnd = __atomic_load_n(&rh_m_afnEnd[eKind], __ATOMIC_ACQUIRE);
    Dlelem *elem;
    // The head is fetched afresh each round and *ppList stays set until the loop ends, so an end
    // function may itself remove other handles from this list.
    while ((elem = DLRemHead(list)) != NULL) {
        KV_ASSERT(fnEnd != nullptr);
        if (fnEnd != nullptr)
            (void)fnEnd(elem->dle_val);
        DLFreeElem(elem);
    }
    DLFreeList(list);
    *ppList = NULL;
}

} // namespace

Bool_t RHSetEndFunction(RHListKind_t eKind, RHEndFN_t fnEnd)
{
    // The cast catches negative values even where the enum's underlying type is unsigned: -1 and 3
    // are refused, 0 to 2 index the array.
    if ((int)eKind < 0 || eKind >= RH_LISTS)
        return FALSE;
    __atomic_store_n(&rh_m_afnEnd[eKind], fnEnd, __ATOMIC_RELEASE);
    return TRUE;
}

void RHAddHeapScanHandle(Handle_t hshHandle)
{
    rh_add(&UTVars()->pPlstHeapScanHandles, hshHandle);
}

void RHAddIndexScanHandle(Handle_t pisdHandle)
{
    rh_add(&UTVars()->pPlstIndexScanHandles, pisdHandle);
}

void RHAddIndexCreateHandle(Handle_t picHandle)
{
    rh_add(&UTVars()->pPlstIndexCreateHandles, picHandle);
}

void RHRemoveHeapScanHandle(Handle_t hshHandle)
{
    rh_remove(UTVars()->pPlstHeapScanHandles, hshHandle);
}

void RHRemoveIndexScanHandle(Handle_t pisdHandle)
{
    rh_remove(UTVars()->pPlstIndexScanHandles, pisdHandle);
}

void RHRemoveIndexCreateHandle(Handle_t picHandle)
{
    rh_remove(UTVars()->pPlstIndexCreateHandles, picHandle);
}

void RHCloseAllHandles(void)
{
    rh_close_list(&UTVars()->pPlstHeapScanHandles, RH_LIST_HEAP_SCAN);
    rh_close_list(&UTVars()->pPlstIndexScanHandles, RH_LIST_INDEX_SCAN);
    rh_close_list(&UTVars()->pPlstIndexCreateHandles, RH_LIST_INDEX_CREATE);
}

// Only allocates; the fields are unset until RHHandlePushXRes, which writes through the pointer
// unchecked, so the caller must rule out NULL first.
RHHandleRes RHHandlePrePushXRes(MemoryContext context)
{
    return (RHHandleRes)MemoryContextAlloc(context, sizeof(RHHandleResData));
}

void RHHandlePushXRes(RHHandleRes hRes)
{
    UtilsThreadVarP_t vars = UTVars();
    hRes->pHeapScanHandles = vars->pPlstHeapScanHandles;
    hRes->pIndexScanHandles = vars->pPlstIndexScanHandles;
    hRes->pIndexCreateHandles = vars->pPlstIndexCreateHandles;
    // The saved set now holds the only pointers to the old lists, so RHCloseAllHandles before the
    // pop ends just the handles registered since.
    vars->pPlstHeapScanHandles = NULL;
    vars->pPlstIndexScanHandles = NULL;
    vars->pPlstIndexCreateHandles = NULL;
}

// Overwrites the current lists without ending their handles, so close them first.
void RHHandlePopXRes(RHHandleRes hRes)
{
    UtilsThreadVarP_t vars = UTVars();
    vars->pPlstHeapScanHandles = hRes->pHeapScanHandles;
    vars->pPlstIndexScanHandles = hRes->pIndexScanHandles;
    vars->pPlstIndexCreateHandles = hRes->pIndexCreateHandles;
}
