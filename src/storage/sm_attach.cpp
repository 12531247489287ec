// Per-thread attach and detach of the storage manager. See sm_attach.h.
#include "src/storage/sm_attach.h"

#include "src/os/os_init.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/segment/seg.h"
#include "src/storage/txn/txn.h"
#include "src/storage/undoseg/useg.h"

// The built-in table: each manager names its attach/detach pair here once
// it exists (transactions and locks TMAttach/TMDetach, buffers
// BUFAttach/BUFDetach, segments SEGAttach/SEGDetatch, undo segments
// USAttach/USDetach). Until then the slot is empty and skipped.
static const SMAttachEntry_t SM_m_aBuiltinAttach[SM_ATTACH_SLOTS] = {
    {"TM", TMAttach, TMDetach},
    {"BUF", BUFAttach, BUFDetach},
    {"SEG", SEGAttach, SEGDetatch},
    {"US", USAttach, USDetach},
};

static SMAttachEntry_t SM_m_aAttach[SM_ATTACH_SLOTS] = {
    SM_m_aBuiltinAttach[0],
    SM_m_aBuiltinAttach[1],
    SM_m_aBuiltinAttach[2],
    SM_m_aBuiltinAttach[3],
};

static void sm_detach_from(int nSlot)
{
    for (int i = nSlot; i >= 0; i--) {
        if (SM_m_aAttach[i].fnDetach != nullptr)
            SM_m_aAttach[i].fnDetach();
    }
}

Bool_t SMAttach(Handle_t)
{
    for (int i = 0; i < SM_ATTACH_SLOTS; i++) {
        if (SM_m_aAttach[i].fnAttach == nullptr)
            continue;
        if (!SM_m_aAttach[i].fnAttach()) {
            // Detach what was attached, in reverse.
            sm_detach_from(i - 1);
            return FALSE;
        }
    }
    return TRUE;
}

void SMDetatch(Handle_t)
{
    sm_detach_from(SM_ATTACH_SLOTS - 1);
}

void SMInstallThreadHooks(void)
{
    OSSetThreadAttachHooks(SMAttach, SMDetatch);
}

Bool_t SMRegisterAttach(SMAttachSlot_t dwSlot, const char *szName, SMAttachFN_t fnAttach,
                        SMDetachFN_t fnDetach)
{
    if ((int)dwSlot < 0 || dwSlot >= SM_ATTACH_SLOTS)
        return FALSE;
    SM_m_aAttach[dwSlot].szName = (szName != nullptr) ? szName : SM_m_aBuiltinAttach[dwSlot].szName;
    SM_m_aAttach[dwSlot].fnAttach = fnAttach;
    SM_m_aAttach[dwSlot].fnDetach = fnDetach;
    return TRUE;
}

void SMResetAttachTable(void)
{
    for (int i = 0; i < SM_ATTACH_SLOTS; i++)
        SM_m_aAttach[i] = SM_m_aBuiltinAttach[i];
}
