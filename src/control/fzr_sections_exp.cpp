// The exporters of the stream sections (see fzr_sections.h).
#include <errno.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "access/heap_page.h"
#include "access/plblock.h"
#include "agent/ag_attrlist.h"
#include "agent/ag_elog.h"
#include "agent/ag_error.h"
#include "agent/ag_thread.h"
#include "os/bytes.h"
#include "src/access/table/kuvat_page_skip.h"
#include "src/bkinfo/bk_stream.h"
#include "src/control/fzr_incr_pages.h"
#include "src/control/fzr_sections.h"
#include "src/os/os_elog.h"
#include "src/os/os_file.h"
#include "src/os/os_vmem.h"

namespace {

constexpr Uint32_t FZR_PAGE = 8192;
constexpr Uint32_t FZR_LOG_BLOCK = 512;
constexpr Uint32_t FZR_DF_TABLE_OFF = 8208; // the page offset table of a data-page block
// Data pages are read as much of a block as the file still has at once: the
// page I/O cuts such a read into pieces in flight together and checks each
// piece's check words as it arrives.
constexpr Uint32_t FZR_DF_CHUNK_PAGES = BK_DFDATA_MAX_PAYLOAD / 8192;
constexpr Uint32_t FZR_LOG_CHUNK_BLOCKS = 2048;
constexpr int FZR_READ_FAILURES = 100;
constexpr Uint32_t FZR_RETRY_MS = 10;

// A budget of failed reads; a read that fails is tried again after 10 ms
// until the budget is spent, and the failure that spends it raises.
class ReadBudget {
public:
    void read(Handle_t hFile, const char *szPath, Uint8_t *sDest, Uint64_t lwStart, Uint64_t lwCount)
    {
        while (!OSReadFile(hFile, reinterpret_cast<Caddr_t>(sDest), (Id32_t)lwStart, (Count32_t)lwCount)) {
            const int nErr = errno;
            if (++m_nFailed >= FZR_READ_FAILURES)
                AG_RAISE(ERR_OS_FILE_FAILURE, szPath, ELOGGetLastErrorMsg(), nErr);
            MyOSSleep(FZR_RETRY_MS);
        }
    }

private:
    int m_nFailed = 0;
};

Handle_t fzr_open_read(const char *szPath, Uint32_t dwPageSize)
{
    Handle_t h = OSOpenFile(szPath, dwPageSize, TRUE);
    if (h == nullptr) {
        const int nErr = errno;
        AG_RAISE(ERR_OS_FILE_FAILURE, szPath, ELOGGetLastErrorMsg(), nErr);
    }
    return h;
}

void fzr_check(const void *pState, const Uint8_t *sBuffer, Uint32_t dwBufferSize, Uint32_t dwHeader)
{
    if (pState == nullptr || sBuffer == nullptr || dwBufferSize < BK_BLOCK_MAX_SIZE || dwHeader == 0)
        AG_RAISE(ERR_INT_INVALID_PARA);
}

void fzr_close_current(BkStateP_t pState)
{
    OSCloseFile(pState->hFile);
    pState->hFile = nullptr;
    pState->pFileCursor = pState->pFileCursor->next;
}

// What the page-skip test makes of a page against the base backup's change
// number: older only when its slots are all settled and their number is
// below the base's (compared by wrap, then by base, both unsigned; an equal
// number is not older).
enum class FzrSkipAnswer { Unused, OtherKind, Unsettled, NotOlder, Older };

FzrSkipAnswer fzr_skip_answer(const Uint8_t *sPage, Uint64_t scnBase)
{
    Scn_t c;
    if (!KUVAT_IS_PAGE_SKIP_BACKUP(reinterpret_cast<Caddr_t>(const_cast<Uint8_t *>(sPage)), &c)) {
        const Uint8_t byType = sPage[44];
        if (byType == PAGE_TYPE_PHBLOCK || byType == PAGE_TYPE_PLBLOCK)
            return FzrSkipAnswer::Unsettled;
        // A page never written since its file was laid out has type 0.
        return byType == 0 || byType == PAGE_TYPE_UNFORMATTED ? FzrSkipAnswer::Unused
                                                              : FzrSkipAnswer::OtherKind;
    }
    Scn_t b;
    b.QuadPart = scnBase;
    const bool bOlder = c.wScnWrap != b.wScnWrap ? c.wScnWrap < b.wScnWrap : c.dwScnBase < b.dwScnBase;
    return bOlder ? FzrSkipAnswer::Older : FzrSkipAnswer::NotOlder;
}

// Whether an incremental or differential backup copies the page, counted by
// the reason.
bool fzr_incr_copies(BkStateP_t pState, const Uint8_t *sPage, Uint16_t wFileId, Uint64_t lwPage)
{
    FzrIncrCounts_t *pCounts = &pState->incrCounts;
    ++pCounts->lwRead;
    switch (fzr_skip_answer(sPage, pState->scnBaseBackup)) {
    case FzrSkipAnswer::Unused:
        ++pCounts->lwUnused;
        return true;
    case FzrSkipAnswer::OtherKind:
        ++pCounts->lwOtherKind;
        return true;
    case FzrSkipAnswer::Unsettled:
        ++pCounts->lwUnsettled;
        return true;
    case FzrSkipAnswer::NotOlder:
        ++pCounts->lwNotOlder;
        return true;
    case FzrSkipAnswer::Older:
        break;
    }
    // Left out only when no redo record since the base changed it either.
    if (fzr_incr_must_copy(pState->pIncrPages, wFileId, (Uint32_t)lwPage)) {
        ++pCounts->lwLogChanged;
        return true;
    }
    ++pCounts->lwLeftOut;
    return false;
}

// The run's log line of the counts, once, when the data files are done.
void fzr_incr_log_counts(BkStateP_t pState)
{
    FzrIncrCounts_t *c = &pState->incrCounts;
    if (c->bLogged)
        return;
    c->bLogged = TRUE;
    char sz[512];
    snprintf(sz, sizeof sz,
             "incremental pages: %" PRIu64 " read, %" PRIu64 " left out, %" PRIu64 " copied: %" PRIu64
             " not yet used, %" PRIu64 " of other kinds than heap and leaf index pages, %" PRIu64
             " with a slot not settled, %" PRIu64 " settled at or above the base's change number, %" PRIu64
             " changed since the base by the log",
             c->lwRead, c->lwLeftOut, c->lwRead - c->lwLeftOut, c->lwUnused, c->lwOtherKind, c->lwUnsettled,
             c->lwNotOlder, c->lwLogChanged);
    AGWriteElogFile(sz);
}

// Units (pages or blocks) of the open file from unit u on, at most lwMax.
Uint64_t fzr_units_left(const FzrExpCursor_t *pCur, Uint64_t u, Uint64_t lwMax)
{
    return pCur->lwPageNumTotal > u ? std::min<Uint64_t>(pCur->lwPageNumTotal - u, lwMax) : 0;
}

// The archive and online log exporters: whole 512-byte blocks of the list's
// files, one file per stream block at most.
void exp_logdata(BkStateP_t pState, Uint8_t *sBuffer, FzrExpCursor_t *pCur, bool bArchive)
{
    memset(sBuffer, 0, BK_BLOCK_HEADER_SIZE);
    Uint32_t dwPayload = 0;
    Uint16_t wFileId = 0;
    ReadBudget budget; // one budget per stream block
    while (dwPayload == 0) {
        if (pState->hFile == nullptr) {
            FileListEntryP_t e = pState->pFileCursor;
            if (e == nullptr)
                return; // length 0: the section is complete
            const char *szPath = bArchive ? e->alDesc.szPath : e->lgDesc.szPath;
            pState->hFile = fzr_open_read(szPath, FZR_LOG_BLOCK);
            pCur->lwFileOff = 0;
            // A standby's archive file is carried up to its LSN range only:
            // the head block and the blocks of the range.
            if (bArchive && pState->bForHa)
                pCur->lwPageNumTotal = (e->alDesc.lsnEnd - e->alDesc.lsnBegin) / FZR_LOG_BLOCK + 1;
            else
                pCur->lwPageNumTotal = OSGetFileSize(pState->hFile);
        }
        FileListEntryP_t e = pState->pFileCursor;
        const char *szPath = bArchive ? e->alDesc.szPath : e->lgDesc.szPath;
        wFileId = bArchive ? e->alDesc.wNumber : e->lgDesc.wFileId;
        Uint64_t b = pCur->lwFileOff / FZR_LOG_BLOCK, n = 0;
        while (dwPayload < BK_BLOCK_MAX_PAYLOAD) {
            b += n;
            n = fzr_units_left(
                pCur, b,
                std::min<Uint64_t>((BK_BLOCK_MAX_PAYLOAD - dwPayload) / FZR_LOG_BLOCK, FZR_LOG_CHUNK_BLOCKS));
            if (n == 0) {
                fzr_close_current(pState);
                break;
            }
            budget.read(pState->hFile, szPath, sBuffer + BK_BLOCK_HEADER_SIZE + dwPayload, b, n);
            dwPayload += (Uint32_t)(n * FZR_LOG_BLOCK);
        }
    }
    pCur->lwFileOff += dwPayload;
    BKWriteBlockHeader(sBuffer, BK_BLOCK_HEADER_SIZE + dwPayload,
                       bArchive ? BK_BLOCK_ALDATA : BK_BLOCK_OLDATA, wFileId);
}

// Opens the data file under the cursor when none is open (its size in
// bytes into the block header); false when every data file is done.
bool fzr_open_data_file(BkStateP_t pState, Uint8_t *sBuffer)
{
    if (pState->hFile != nullptr)
        return true;
    FileListEntryP_t e = pState->pFileCursor;
    if (e == nullptr)
        return false;
    pState->hFile = fzr_open_read(e->dfDesc.szPath, FZR_PAGE);
    pState->ecData.lwFileOff = 0;
    pState->ecData.lwPageNumTotal = OSGetFileSize(pState->hFile);
    pState->dwStageCount = pState->dwStageNext = 0;
    kv_put_be64(sBuffer + 8, e->dfDesc.lwSize);
    return true;
}

// A full backup's data pages: read straight into the block, which takes
// every page.
void exp_dfdata_all(BkStateP_t pState, Uint8_t *sBuffer)
{
    FzrExpCursor_t *pCur = &pState->ecData;
    Uint8_t *sPages = sBuffer + BK_DFDATA_HEADER_SIZE;
    Uint32_t dwHeld = 0; // page bytes kept in the block
    Uint16_t wFileId = 0;
    while (dwHeld == 0) {
        if (!fzr_open_data_file(pState, sBuffer))
            return; // length 0: every data file is done
        FileListEntryP_t e = pState->pFileCursor;
        wFileId = e->dfDesc.wFileId;
        while (dwHeld < BK_DFDATA_MAX_PAYLOAD) {
            const Uint64_t p = pCur->lwFileOff / FZR_PAGE;
            const Uint64_t n = fzr_units_left(
                pCur, p, std::min<Uint64_t>((BK_DFDATA_MAX_PAYLOAD - dwHeld) / FZR_PAGE, FZR_DF_CHUNK_PAGES));
            if (n == 0) {
                fzr_close_current(pState);
                break;
            }
            ReadBudget budget; // one budget per chunk
            budget.read(pState->hFile, e->dfDesc.szPath, sPages + dwHeld, p, n);
            for (Uint64_t i = 0; i < n; ++i)
                kv_put_le64(sBuffer + FZR_DF_TABLE_OFF + (dwHeld / FZR_PAGE + i) * 8, (p + i) * FZR_PAGE);
            dwHeld += (Uint32_t)(n * FZR_PAGE);
            pCur->lwFileOff = (p + n) * FZR_PAGE;
        }
    }
    BKWriteBlockHeader(sBuffer, BK_DFDATA_HEADER_SIZE + dwHeld, BK_BLOCK_DFDATA, wFileId);
}

// An incremental or differential backup's data pages: runs of the file are
// read whole into the stage and the pages kept copied into the block, so
// pages left out never shrink the reads; what the block cannot take stays
// staged for the next block.
void exp_dfdata_staged(BkStateP_t pState, Uint8_t *sBuffer)
{
    if (pState->sStage == nullptr) {
        pState->sStage = OSVirtualAlloc((Size_t)FZR_DF_CHUNK_PAGES * FZR_PAGE);
        if (pState->sStage == nullptr)
            AG_RAISE(ERR_OS_MEMORY_FAILURE);
    }
    FzrExpCursor_t *pCur = &pState->ecData;
    Uint8_t *sPages = sBuffer + BK_DFDATA_HEADER_SIZE;
    Uint32_t dwHeld = 0; // page bytes kept in the block
    Uint16_t wFileId = 0;
    while (dwHeld == 0) {
        if (!fzr_open_data_file(pState, sBuffer)) {
            fzr_incr_log_counts(pState);
            return; // length 0: every data file is done
        }
        FileListEntryP_t e = pState->pFileCursor;
        wFileId = e->dfDesc.wFileId;
        while (dwHeld < BK_DFDATA_MAX_PAYLOAD) {
            if (pState->dwStageNext == pState->dwStageCount) {
                const Uint64_t p = pCur->lwFileOff / FZR_PAGE;
                const Uint64_t n = fzr_units_left(pCur, p, FZR_DF_CHUNK_PAGES);
                if (n == 0) {
                    fzr_close_current(pState);
                    break;
                }
                ReadBudget budget; // one budget per chunk
                budget.read(pState->hFile, e->dfDesc.szPath, pState->sStage, p, n);
                pState->lwStagePage = p;
                pState->dwStageCount = (Uint32_t)n;
                pState->dwStageNext = 0;
                pCur->lwFileOff = (p + n) * FZR_PAGE;
            }
            const Uint32_t i = pState->dwStageNext++;
            const Uint8_t *sPage = pState->sStage + (Size_t)i * FZR_PAGE;
            const Uint64_t lwPage = pState->lwStagePage + i;
            // Left out only when the slots call it settled and older than
            // the base and no redo record since the base changed it.
            if (!fzr_incr_copies(pState, sPage, wFileId, lwPage))
                continue;
            memcpy(sPages + dwHeld, sPage, FZR_PAGE);
            kv_put_le64(sBuffer + FZR_DF_TABLE_OFF + (dwHeld / FZR_PAGE) * 8, lwPage * FZR_PAGE);
            dwHeld += FZR_PAGE;
        }
    }
    BKWriteBlockHeader(sBuffer, BK_DFDATA_HEADER_SIZE + dwHeld, BK_BLOCK_DFDATA, wFileId);
}

} // namespace

void exp_crfdata(const char *szCtrlFile, Uint8_t *sBuffer, Uint32_t dwBufferSize)
{
    fzr_check(szCtrlFile, sBuffer, dwBufferSize, 1);
    memset(sBuffer, 0, BK_BLOCK_HEADER_SIZE);
    Handle_t h = fzr_open_read(szCtrlFile, FZR_LOG_BLOCK);
    Uint32_t dwPayload = 0;
    AGTryFrame(
        [&] {
            const Uint64_t n = OSGetFileSize(h);
            if (n < 1)
                AG_RAISE(ERR_OS_FILE_FAILURE, szCtrlFile, ELOGGetLastErrorMsg(), 0);
            // A control file longer than one block can carry is refused:
            // a cut copy would restore as a damaged control file.
            if (n > BK_BLOCK_MAX_PAYLOAD / FZR_LOG_BLOCK)
                AG_RAISE(ERR_OS_FILE_FAILURE, szCtrlFile, "控制文件超过一个备份块的容量", EFBIG);
            ReadBudget budget; // one budget for the whole control file
            for (Uint64_t b = 0; b < n;) {
                const Uint64_t c = std::min<Uint64_t>(n - b, FZR_LOG_CHUNK_BLOCKS);
                budget.read(h, szCtrlFile, sBuffer + BK_BLOCK_HEADER_SIZE + dwPayload, b, c);
                dwPayload += (Uint32_t)(c * FZR_LOG_BLOCK);
                b += c;
            }
        },
        nullptr, [&] { OSCloseFile(h); });
    BKWriteBlockHeader(sBuffer, BK_BLOCK_HEADER_SIZE + dwPayload, BK_BLOCK_CRFDATA, 0);
}

void exp_dfdata(BkStateP_t pState, Uint8_t *sBuffer, Uint32_t dwBufferSize)
{
    fzr_check(pState, sBuffer, dwBufferSize, 1);
    memset(sBuffer, 0, BK_DFDATA_HEADER_SIZE);
    if (pState->nBackupMode == AG_BKMODE_INCR || pState->nBackupMode == AG_BKMODE_DIFF)
        exp_dfdata_staged(pState, sBuffer);
    else
        exp_dfdata_all(pState, sBuffer);
}

void exp_lsn(BkStateP_t pState, Uint8_t *sBuffer, Uint32_t dwBufferSize)
{
    fzr_check(pState, sBuffer, dwBufferSize, 1);
    memset(sBuffer, 0, BK_BLOCK_HEADER_SIZE);
    AttrNode *pList = nullptr;
    Uint32_t dwLength = 0;
    AGTryFrame(
        [&] {
            const std::string strBegin = std::to_string((Int64_t)pState->lsnBegin);
            const std::string strEnd = std::to_string((Int64_t)pState->lsnEnd);
            if (!cfgInsAttr(&pList, "beginlsn", strBegin.c_str(), FALSE))
                AG_RAISE(ERR_FZR_BKINFO_FAILURE, "添加备份起始lsn失败", strBegin.c_str());
            if (!cfgInsAttr(&pList, "endlsn", strEnd.c_str(), FALSE))
                AG_RAISE(ERR_FZR_BKINFO_FAILURE, "添加备份结束lsn失败", strEnd.c_str());
            char *szText = reinterpret_cast<char *>(sBuffer + BK_BLOCK_HEADER_SIZE);
            // The text and its NUL within whole 512-byte units of the payload.
            if (!cfgExpToDump(pList, szText, (Int32_t)BK_BLOCK_MAX_PAYLOAD, '=', '\n'))
                AG_RAISE(ERR_FZR_BKINFO_FAILURE, "导出lsn到备份缓冲区失败", "恢复失败");
            dwLength = BK_BLOCK_HEADER_SIZE + (Uint32_t)strlen(szText);
            const Uint32_t dwPad = BK_BLOCK_HEADER_SIZE - dwLength % BK_BLOCK_HEADER_SIZE;
            memset(sBuffer + dwLength, 0, dwPad);
            dwLength += dwPad;
        },
        nullptr, [&] { cfgFreeList(pList); });
    BKWriteBlockHeader(sBuffer, dwLength, BK_BLOCK_LSN, 0);
}

void exp_aldata(BkStateP_t pState, Uint8_t *sBuffer, Uint32_t dwBufferSize)
{
    fzr_check(pState, sBuffer, dwBufferSize, 1);
    exp_logdata(pState, sBuffer, &pState->ecArch, true);
}

void exp_oldata(BkStateP_t pState, Uint8_t *sBuffer, Uint32_t dwBufferSize)
{
    fzr_check(pState, sBuffer, dwBufferSize, 1);
    exp_logdata(pState, sBuffer, &pState->ecOnline, false);
}
