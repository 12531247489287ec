/*
 * Forms report texts and allocates from the calling thread's current memory context. A report is
 * written to the log and then kept as the thread's last error, both from one buffer. The
 * allocations return NULL while the thread has no context, and CatThreadMemoryScope supplies the
 * tree such a thread lacks.
 */
#include "src/access/systable/common/cat_report.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "src/os/os_elog.h"
#include "src/storage/sm_threadvar.h"
#include "src/utils/util/ut_threadvar.h"

void cat_report(Uint32_t dwCode, const char *szFormat, ...)
{
    char szText[1024];
    va_list ap;
    va_start(ap, szFormat);
    // Longer texts are cut to 1023 characters. Forming the text here first also lets an argument
    // point at the old last error, which is replaced below.
    std::vsnprintf(szText, sizeof(szText), szFormat, ap);
    va_end(ap);
    elog_start(__FILE__, __LINE__, __func__);
    elog_finish(dwCode, "%s", szText);
    ELOGSetLastError_(dwCode, static_cast<const char *>(szText));
}

MemoryContext cat_current_context(void)
{
    UtilsThreadVarP_t pVars = UTVars();
    return pVars != nullptr ? pVars->pCurrentMemoryContext : nullptr;
}

void *cat_alloc(Size_t dwSize)
{
    MemoryContext ctx = cat_current_context();
    if (ctx == nullptr)
        return nullptr;
    return MemoryContextAlloc(ctx, dwSize == 0 ? 1 : dwSize);
}

void *cat_alloc0(Size_t dwSize)
{
    void *p = cat_alloc(dwSize);
    if (p != nullptr)
        std::memset(p, 0, dwSize == 0 ? 1 : dwSize);
    return p;
}

CatThreadMemoryScope::CatThreadMemoryScope()
{
    UtilsThreadVarP_t pVars = UTVars();
    if (pVars == nullptr)
        return;
    if (pVars->pTopMemoryContext != nullptr) {
        m_bOk = true;
        return;
    }
    // A top context that exists after a failed start still counts as created, so the destructor
    // takes it down.
    m_bCreated = MemoryContextInit() != FALSE || pVars->pTopMemoryContext != nullptr;
    m_bOk = pVars->pTopMemoryContext != nullptr;
}

CatThreadMemoryScope::~CatThreadMemoryScope()
{
    if (!m_bCreated)
        return;
    // The thread's cache references live in the tree that goes now.
    if (SMThreadVarP_t pSm = SMVars(); pSm != nullptr)
        pSm->pCatCacheRes = nullptr;
    MemoryContextFinal();
    UTVars()->pCurrentMemoryContext = nullptr;
}
