// The table of services the transaction manager takes from the undo
// segments, the lock manager and the buffer pool.
#include "src/storage/txn/txn_internal.h"

static TMServices_t TM_m_services;

void TMSetServices(const TMServices_t *pServices)
{
    TM_m_services = pServices != nullptr ? *pServices : TMServices_t{};
}

const TMServices_t *TMGetServices(void)
{
    return &TM_m_services;
}

const TMServices_t *tm_services(void)
{
    return &TM_m_services;
}
