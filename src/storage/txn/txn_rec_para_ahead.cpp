// A parallel redo worker's reads ahead of its own tasks (txn_rec_para_ahead.h).
#include "src/storage/txn/txn_rec_para_ahead.h"

#include "os/bytes.h"
#include "src/os/os_elog.h"
#include "src/os/os_file.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/logrec/lr.h"
#include "src/storage/tablespace/ts.h"
#include "src/storage/txn/txn_rec.h"

Count_t DB_CFG_TM_PARA_REDO_AHEAD_PCT = 0;
std::atomic<Uint64_t> TM_g_lwParaRedoAheadPages{0};

namespace {

Uint64_t page_key(Id16_t wFileId, Id32_t dwPageId)
{
    return (Uint64_t)wFileId << 32 | dwPageId;
}

} // namespace

TMParaAhead::~TMParaAhead()
{
    Passed(~(Uint64_t)0);
}

void TMParaAhead::Offer(Uint64_t lwPos, const ChangeVectorHeader_t *cv, const Uint8_t *sContent, Lsn_t lsn)
{
    // The tests of the page replay before it latches: what it would not
    // latch is not read.
    if (!LR_IS_PAGE_TYPE(cv->byLogType) || cv->wLogSize < LR_PAGE_SEQ_SIZE)
        return;
    PageIdPart_t pip;
    pip.QuadPart = 0;
    pip.dwPageId = cv->PageId.dwPageId;
    pip.wFileId = cv->PageId.wFileId;
    const Uint64_t lwKey = page_key(pip.wFileId, pip.dwPageId);
    if (m_setAsked.count(lwKey) != 0)
        return;
    if (TSGetDataFileSeq(pip.wFileId) >= kv_get_le64(sContent) || !tm_page_should_redo(pip, lsn))
        return;
    const Handle_t h = TSGetFileHandle(pip.wFileId);
    if (h == nullptr) {
        // The lookup's code is no failure of the worker's.
        ELOGClearLastError();
        return;
    }
    if (pip.dwPageId >= OSGetFileSize(h))
        return;
    m_setAsked.insert(lwKey);
    m_dqAsked.push_back(Asked{lwPos, lwKey});
    m_vBatch.push_back(pip);
}

void TMParaAhead::Flush()
{
    if (m_vBatch.empty())
        return;
    // The pool sorts the array in place: the window keeps its own record.
    (void)BUFReadAheadPages((Count32_t)m_vBatch.size(), m_vBatch.data());
    TM_g_lwParaRedoAheadPages.fetch_add(m_vBatch.size(), std::memory_order_relaxed);
    m_vBatch.clear();
}

void TMParaAhead::Passed(Uint64_t lwPos)
{
    while (!m_dqAsked.empty() && m_dqAsked.front().lwPos <= lwPos) {
        const Uint64_t k = m_dqAsked.front().lwKey;
        // Latched by now, which let the hold go; a page the replay did not
        // latch after all is let go here.
        BUFReadAheadRelease((Id16_t)(k >> 32), (Id32_t)k);
        m_setAsked.erase(k);
        m_dqAsked.pop_front();
    }
}
