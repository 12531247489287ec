// The table of redo appliers, one per log type, filled by the page kinds at
// start-up and read by replay.
#include <atomic>

#include "os/kv_assert.h"
#include "src/storage/logrec/lr.h"

namespace {

// Registration happens at start-up before any replay thread runs, but the
// slots are atomic so a late registration is never read half-written.
std::atomic<LRRedoApplierFn_t> LR_m_aRedoAppliers[LR_TYPE_COUNT] = {};

} // namespace

void LRRegisterRedoApplier(Uint32_t dwType, LRRedoApplierFn_t pfnApply)
{
    KV_ASSERT(dwType < LR_TYPE_COUNT);
    if (dwType < LR_TYPE_COUNT) {
        LR_m_aRedoAppliers[dwType].store(pfnApply, std::memory_order_release);
    }
}

LRRedoApplierFn_t LRGetRedoApplier(Uint32_t dwType)
{
    if (dwType >= LR_TYPE_COUNT) {
        return nullptr;
    }
    return LR_m_aRedoAppliers[dwType].load(std::memory_order_acquire);
}
