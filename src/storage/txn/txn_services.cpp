// The table of services the transaction manager takes from the undo
// segments, the lock manager, instance recovery and the buffer pool.
#include "src/storage/lock/lm.h"
#include "src/storage/txn/txn_internal.h"

// A table that names no lock-list maker takes the lock manager's entries:
// they are what a running engine uses; tests give stand-ins of their own.
static TMServices_t tm_with_lock_defaults(const TMServices_t *pServices)
{
    TMServices_t s = pServices != nullptr ? *pServices : TMServices_t{};
    if (s.pfnInitLockList == nullptr)
        lm_fill_tm_services(&s);
    return s;
}

static TMServices_t TM_m_services = tm_with_lock_defaults(nullptr);

void TMSetServices(const TMServices_t *pServices)
{
    TM_m_services = tm_with_lock_defaults(pServices);
}

const TMServices_t *TMGetServices(void)
{
    return &TM_m_services;
}

const TMServices_t *tm_services(void)
{
    return &TM_m_services;
}
