// The services the writers borrow from the transaction manager, the buffer
// pool and the tablespaces, registered by their owners at start-up.
#include "src/storage/logrec/lr.h"

namespace {
LRHooks_t LR_m_hooks = {};
}

void LRSetHooks(const LRHooks_t *pHooks)
{
    LR_m_hooks = pHooks != nullptr ? *pHooks : LRHooks_t{};
}

const LRHooks_t *LRGetHooks(void)
{
    return &LR_m_hooks;
}
