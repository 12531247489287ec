// Redo change-vector contents: encoding, decoding, the page sequence a
// record carries, and the writer every logged page change calls.
#include <cstring>

#include "os/bytes.h"
#include "os/threadvar.h"
#include "src/storage/sm_threadvar.h"
#include "src/os/os_elog.h"
#include "src/os/os_heap.h"
#include "src/storage/logrec/lr.h"

// Turns argument lists into the bytes of redo change vectors and back, with both directions driven
// by the type's entry in the type table. A logged page change enters at LRWriteRedoLogArgs, which
// reads the page's id and sequence, writes any pending statement text as a record of its own,
// encodes the arguments into a stack buffer and passes that to the registered pfnWriteRedo hook.
// The pending text is per-thread state, set by LRSetCurrentSQL and used up by the next write that
// reaches the prefix step while this flag is on.
Bool_t g_bEnableLogSQL = FALSE;

namespace {

// Statement texts are cut to this many bytes, terminator included, so that
// the SQL record (4 + text) fits in a content.
constexpr Size_t LR_SQL_MAX_LEN = 16379;

// Decoding uses this gate too, so a type without LR_TF_WRITE can be neither encoded nor decoded
// here.
const LRTypeInfo_t *lr_writable(Uint32_t dwType)
{
    const LRTypeInfo_t *pInfo = LRGetTypeInfo(dwType);
    return (pInfo != nullptr && (pInfo->dwFlags & LR_TF_WRITE) != 0) ? pInfo : nullptr;
}

// The results of the nested writes are dropped, so failing to log the text does not stop the
// change itself.
void lr_write_sql_prefix(AcXid_t aXid)
{
    if (!g_bEnableLogSQL || SMVars() == nullptr || SMVars()->strCurrentSql == nullptr) {
        return;
    }
    const char *szSql = SMVars()->strCurrentSql;
    // Cleared before the nested write, so that it writes no prefix itself.
    SMVars()->strCurrentSql = nullptr;
    const Size_t dwLen = strlen(szSql) + 1;
    // The length counts the terminator: 16377 characters give 16378 and go out directly, while
    // 16378 or more take the copy below, which keeps the first 16378 and ends them with a zero.
    if (dwLen < LR_SQL_MAX_LEN) {
        (void)LRWriteRedoLog(aXid, LR_SQL, nullptr, (Uint32_t)dwLen, (const void *)szSql);
        return;
    }
    char *szCopy = (char *)OSAllocHeap(gt_Vars->hPrivateHeap, LR_SQL_MAX_LEN);
    if (szCopy == nullptr) {
        return;
    }
    memcpy(szCopy, szSql, LR_SQL_MAX_LEN - 1);
    szCopy[LR_SQL_MAX_LEN - 1] = '\0';
    (void)LRWriteRedoLog(aXid, LR_SQL, nullptr, (Uint32_t)LR_SQL_MAX_LEN, (const void *)szCopy);
    OSFreeHeap(szCopy);
}

} // namespace

Bool_t LREncodeRedo(Uint32_t dwType, Uint64_t lwPageSeq, const LRArg_t *aArgs, Count_t dwArgs, Caddr_t sOut,
                    Size_t dwCap, Size16_t *pwLogSize)
{
    const LRTypeInfo_t *pInfo = lr_writable(dwType);
    if (pInfo == nullptr) {
        return FALSE;
    }
    const Size_t dwLimit = dwCap < LR_MAX_CONTENT ? dwCap : LR_MAX_CONTENT;
    KvWriter w(sOut, dwLimit);
    if (LR_IS_PAGE_TYPE(dwType)) {
        // The sequence leads the content so that replay can compare it with the page before
        // decoding any field.
        w.le64(lwPageSeq);
    }
    if (!lr_encode_checked(dwType, pInfo->aRedo, pInfo->byRedoFields, aArgs, dwArgs, nullptr, w, dwLimit)) {
        return FALSE;
    }
    *pwLogSize = (Size16_t)(w.p - sOut);
    return TRUE;
}

Bool_t LRDecodeRedo(Uint32_t dwType, Size16_t wLogSize, const Uint8_t *sLogContent, LRDecoded_t *pDec)
{
    const LRTypeInfo_t *pInfo = lr_writable(dwType);
    if (pInfo == nullptr) {
        return FALSE;
    }
    pDec->dwType = dwType;
    pDec->lwPageSeq = 0;
    pDec->pipPage.QuadPart = INVALID_ID64;
    KvReader r(sLogContent, sLogContent != nullptr ? wLogSize : 0);
    if (LR_IS_PAGE_TYPE(dwType) && !r.le64(&pDec->lwPageSeq)) {
        ELOGSetLastError_(LRERR_MALFORMED, dwType, wLogSize);
        return FALSE;
    }
    // The fields must use up the content exactly; even one byte left over makes it malformed.
    if (!lr_decode_fields(pInfo->aRedo, pInfo->byRedoFields, r, pDec) || r.left() != 0) {
        ELOGSetLastError_(LRERR_MALFORMED, dwType, wLogSize);
        return FALSE;
    }
    return TRUE;
}

// Free types answer all ones, except a flush record that carries a sequence. Page types answer the
// larger of their two sequences, so 40 in front and 55 at the extra offset give 55.
Count64_t LRReadLogSeq(LogType_t byLogType, Size16_t wLogSize, const Uint8_t *sLogContent)
{
    KvReader r(sLogContent, sLogContent != nullptr ? wLogSize : 0);
    Uint64_t lwPageSeq = 0;
    if ((Uint32_t)byLogType < (Uint32_t)LR_SMO_START) {
        if (byLogType == LR_FLUSH_DIRTY_PAGES && r.le64(&lwPageSeq)) {
            return lwPageSeq;
        }
        return ~0ull;
    }
    r.le64(&lwPageSeq);
    Uint64_t lwExtSeq = 0;
    const LRTypeInfo_t *pInfo = LRGetTypeInfo(byLogType);
    if (pInfo != nullptr && pInfo->byExtSeqOff != 0) {
        // The extra offset counts from the start of the content, hence a second reader; an offset
        // of 0 means the type has no such field.
        KvReader rExt(sLogContent, sLogContent != nullptr ? wLogSize : 0);
        if (rExt.skip(pInfo->byExtSeqOff)) {
            rExt.le64(&lwExtSeq);
        }
    }
    return lwPageSeq > lwExtSeq ? lwPageSeq : lwExtSeq;
}

Bool_t LRWriteRedoLogArgs(AcXid_t aXid, LogType_t byLogType, PageP_t ppPage, const LRArg_t *aArgs,
                          Count_t dwArgs)
{
    const LRHooks_t *pHooks = LRGetHooks();
    PageIdPart_t pipPage;
    pipPage.QuadPart = INVALID_ID64;
    pipPage.wReserved = 0;
    pipPage.dwPageId = INVALID_ID32;
    pipPage.wFileId = INVALID_ID16;
    Uint64_t lwPageSeq = 0;
    if (LR_IS_PAGE_TYPE(byLogType)) {
        if (ppPage == nullptr || pHooks->pfnPageId == nullptr) {
            ELOGSetLastError_(ppPage == nullptr ? LRERR_BAD_ARGS : LRERR_NO_SERVICE, (Uint32_t)byLogType,
                              dwArgs, dwArgs);
            return FALSE;
        }
        pipPage = pHooks->pfnPageId(ppPage);
        // This must be the sequence from before the change is counted, because replay applies the
        // vector only to a page standing at that same value.
        lwPageSeq = ppPage->lwPageSequence;
        ppPage->byReserved2 = (Uint8_t)byLogType;
        Bool_t bIsTemp = FALSE;
        // Leaving here skips the prefix step, so a change to a temporary page keeps the statement
        // text pending for the next logged one.
        if (pHooks->pfnIsTempFile != nullptr && pHooks->pfnIsTempFile(pipPage.wFileId, &bIsTemp) && bIsTemp) {
            // Temporary tablespaces are never logged.
            return (pHooks->pfnMarkDirtyNoLog != nullptr && pHooks->pfnMarkDirtyNoLog(ppPage) != 0) ? TRUE
                                                                                                    : FALSE;
        }
    } else {
        ppPage = nullptr;
    }
    lr_write_sql_prefix(aXid);
    if (lr_writable(byLogType) == nullptr) {
        return FALSE;
    }
    Uint8_t abyContent[LR_MAX_CONTENT];
    Size16_t wLogSize = 0;
    if (!LREncodeRedo(byLogType, lwPageSeq, aArgs, dwArgs, abyContent, sizeof(abyContent), &wLogSize)) {
        return FALSE;
    }
    if (pHooks->pfnWriteRedo == nullptr) {
        ELOGSetLastError_(LRERR_NO_SERVICE, (Uint32_t)byLogType);
        return FALSE;
    }
    return pHooks->pfnWriteRedo(aXid, pipPage, ppPage, byLogType, abyContent, wLogSize) != 0 ? TRUE : FALSE;
}

// Calls the hook directly because LRWriteRedoLogArgs would drop the page for this free type. The
// hook's count is returned unchanged, and 0 means failure.
Count_t LRWriteEmptyRedoLog(AcXid_t aXid, PageP_t ppPage)
{
    const LRHooks_t *pHooks = LRGetHooks();
    if (ppPage == nullptr || pHooks->pfnPageId == nullptr || pHooks->pfnWriteRedo == nullptr) {
        ELOGSetLastError_(LRERR_NO_SERVICE, (Uint32_t)LR_EMPTY_LOG);
        return 0;
    }
    return pHooks->pfnWriteRedo(aXid, pHooks->pfnPageId(ppPage), ppPage, LR_EMPTY_LOG, nullptr, 0);
}

// Only the pointer is kept, so the text must stay valid until a write uses it or another call
// replaces it; null clears it.
void LRSetCurrentSQL(String_t strCurSQL)
{
    if (SMVars() != nullptr) {
        SMVars()->strCurrentSql = strCurSQL;
    }
}
