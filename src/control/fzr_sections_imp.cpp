// The importers of the stream sections (see fzr_sections.h).
#include <errno.h>

#include <cstring>
#include <string>

#include "agent/ag_attrlist.h"
#include "agent/ag_elog.h"
#include "agent/ag_error.h"
#include "os/bytes.h"
#include "src/bkinfo/bk_stream.h"
#include "src/control/fzr_df_kept.h"
#include "src/control/fzr_df_out.h"
#include "src/control/fzr_sections.h"
#include "src/os/os_file.h"
#include "src/os/os_vmem.h"
#include "src/os/os_xor.h"

namespace {

constexpr Uint32_t FZR_PAGE = 8192;
constexpr Uint32_t FZR_LOG_BLOCK = 512;
constexpr Uint32_t FZR_DF_TABLE_OFF = 8208;
// Every importer writes with the restore flag: past the file's recorded size.
constexpr Bool8_t FZR_RESTORE_WRITE = 1;

const char *const FZR_DAMAGED = "备份文件可能已损坏";

void fzr_close_written(RsStateP_t pState)
{
    OSCloseFile(pState->hFile);
    pState->hFile = nullptr;
}

} // namespace

BKBlockHeader_t fzr_imp_header(const void *pState, const Uint8_t *sBlock)
{
    if (pState == nullptr || sBlock == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    BKBlockHeader_t h;
    BKReadBlockHeader(sBlock, &h);
    // The transfer loop hands only blocks whose length fits their type;
    // a caller that did not is refused rather than trusted.
    if (!BKBlockLengthValid(h.wType, h.dwLength))
        AG_RAISE(ERR_FZR_INVALID_METADATA, "数据块长度无效", FZR_DAMAGED);
    // Payloads of pages and blocks come in whole units.
    const bool bLogUnits =
        h.wType == BK_BLOCK_CRFDATA || h.wType == BK_BLOCK_ALDATA || h.wType == BK_BLOCK_OLDATA;
    if ((bLogUnits && (h.dwLength - BK_BLOCK_HEADER_SIZE) % FZR_LOG_BLOCK != 0) ||
        (h.wType == BK_BLOCK_DFDATA && (h.dwLength - BK_DFDATA_HEADER_SIZE) % FZR_PAGE != 0))
        AG_RAISE(ERR_FZR_INVALID_METADATA, "数据块长度不是整页", FZR_DAMAGED);
    return h;
}

void fzr_raise_bad_page(const char *szPath, Uint64_t lwPage)
{
    const std::string strText = std::string("校验字不符: ") + (szPath != nullptr ? szPath : "") + " 第" +
                                std::to_string(lwPage) + "页";
    AG_RAISE(ERR_FZR_INVALID_METADATA, strText.c_str(), FZR_DAMAGED);
}

void fzr_imp_verify(const Uint8_t *sData, Uint64_t lwCount, Uint32_t dwPageSize, const char *szPath,
                    Uint64_t lwFirstPage)
{
    for (Uint64_t i = 0; i < lwCount; ++i) {
        const Uint8_t *sPage = sData + i * dwPageSize;
        if (!os_verify_xor(sPage + OS_XOR_WORD_SIZE, dwPageSize - OS_XOR_WORD_SIZE, kv_get_le64(sPage)))
            fzr_raise_bad_page(szPath, lwFirstPage + i);
    }
}

void fzr_imp_copy_checked(Uint8_t *sTo, const Uint8_t *sData, Uint64_t lwCount, Uint32_t dwPageSize,
                          const char *szPath, Uint64_t lwFirstPage)
{
    const Size_t dwBody = dwPageSize - OS_XOR_WORD_SIZE;
    for (Uint64_t i = 0; i < lwCount; ++i) {
        const Uint8_t *sPage = sData + i * dwPageSize;
        Uint8_t *sOut = sTo + i * dwPageSize;
        Uint64_t lwStored;
        memcpy(&lwStored, sPage, sizeof lwStored);
        const Uint64_t lwXor = os_compute_xor(sPage + OS_XOR_WORD_SIZE, dwBody);
        if (!os_xor_passes(lwXor, lwStored))
            fzr_raise_bad_page(szPath, lwFirstPage + i);
        const Uint64_t lwWord = os_xor_word_of(lwXor);
        memcpy(sOut, &lwWord, sizeof lwWord);
        memcpy(sOut + OS_XOR_WORD_SIZE, sPage + OS_XOR_WORD_SIZE, dwBody);
    }
}

Handle_t fzr_imp_create(const char *szPath, Uint32_t dwPageSize, const char *szText)
{
    Handle_t h = OSCreateFile(szPath, dwPageSize, 0, TRUE);
    if (h == nullptr)
        fzr_raise_write_failure(szText, szPath);
    return h;
}

void fzr_imp_write(Handle_t h, const char *szPath, const Uint8_t *sData, Uint64_t lwStart, Uint64_t lwCount,
                   const char *szText)
{
    if (lwCount == 0)
        return;
    if (!OSWriteFile(h, reinterpret_cast<Caddr_t>(const_cast<Uint8_t *>(sData)), (Id32_t)lwStart,
                     (Count32_t)lwCount, FZR_RESTORE_WRITE))
        fzr_raise_write_failure(szText, szPath);
}

void fzr_abandon_data_file(RsStateP_t pState)
{
    if (pState == nullptr)
        return;
    fzr_df_out_free(pState->pDfOut);
    pState->pDfOut = nullptr;
    fzr_df_kept_free(pState->pDfKept);
    pState->pDfKept = nullptr;
    if (pState->hFile != nullptr)
        fzr_close_written(pState);
}

void fzr_raise_write_failure(const char *szText, const char *szPath)
{
    const int nErr = errno;
    if (nErr == ENOSPC) {
        // The code's message names no file: the log line before it does.
        write_elog_file("%s: %s", szText, szPath != nullptr ? szPath : "");
        AG_RAISE(ERR_OS_NO_SPACE);
    }
    AG_RAISE(ERR_OS_FILE_FAILURE, szText, szPath, nErr);
}

FileListEntryP_t get_datafile_by_fid(FileListEntryP_t pList, Uint16_t wFileId)
{
    for (FileListEntryP_t e = pList; e != nullptr; e = e->next)
        if ((Int16_t)e->dfDesc.wFileId == (Int16_t)wFileId)
            return e;
    return nullptr;
}

FileListEntryP_t get_olfile_by_fid(FileListEntryP_t pList, Uint16_t wFileId)
{
    for (FileListEntryP_t e = pList; e != nullptr; e = e->next)
        if ((Int16_t)e->lgDesc.wFileId == (Int16_t)wFileId)
            return e;
    return nullptr;
}

void imp_crfdata(const char *szCtrlFile, const Uint8_t *sBlock)
{
    const BKBlockHeader_t h = fzr_imp_header(szCtrlFile, sBlock);
    if (h.wType != BK_BLOCK_CRFDATA)
        AG_RAISE(ERR_FZR_INVALID_METADATA, "数据块非控制文件块", FZR_DAMAGED);
    const Uint64_t n = (h.dwLength - BK_BLOCK_HEADER_SIZE) / FZR_LOG_BLOCK;
    if (n == 0) {
        OSCloseFile(fzr_imp_create(szCtrlFile, FZR_LOG_BLOCK, "创建控制文件失败"));
        return;
    }
    // Every block checked (and stamped as the page I/O would) in one pass
    // before the file is made; then one write and one sync.  The write is a
    // plain one: a writer with writes in flight would cost more to give up
    // (its asynchronous context) than the few blocks take.
    Uint8_t *sOut = OSVirtualAllocFast((Size_t)n * FZR_LOG_BLOCK);
    if (sOut == nullptr)
        AG_RAISE(ERR_OS_MEMORY_FAILURE);
    Handle_t hFile = nullptr;
    AGTryFrame(
        [&] {
            fzr_imp_copy_checked(sOut, sBlock + BK_BLOCK_HEADER_SIZE, n, FZR_LOG_BLOCK, szCtrlFile, 0);
            hFile = OSCreateFileForLoad(szCtrlFile, FZR_LOG_BLOCK, TRUE);
            if (hFile == nullptr)
                fzr_raise_write_failure("创建控制文件失败", szCtrlFile);
            fzr_imp_write(hFile, szCtrlFile, sOut, 0, n, "恢复控制文件失败");
            if (!OSFileSync(hFile))
                fzr_raise_write_failure("恢复控制文件失败", szCtrlFile);
        },
        nullptr,
        [&] {
            OSCloseFile(hFile);
            OSVirtualFree(sOut);
        });
}

namespace {

// Ends the data file written so far: a full restore keeps it open for the
// sync of all its data files at their end (fzr_df_kept.h); an incremental
// one syncs and closes it here.
void fzr_close_data_file(RsStateP_t pState, bool bFull)
{
    const char *szPath = pState->pFileCursor->dfDesc.szPath;
    if (bFull) {
        fzr_df_out_end(pState->pDfOut, szPath);
        if (pState->pDfKept == nullptr)
            pState->pDfKept = fzr_df_kept_new();
        Handle_t hFile = pState->hFile;
        pState->hFile = nullptr;
        fzr_df_kept_add(pState->pDfKept, hFile);
        return;
    }
    if (!OSFileSync(pState->hFile)) {
        const int nErr = errno;
        fzr_close_written(pState);
        errno = nErr;
        fzr_raise_write_failure("回刷数据文件失败", szPath);
    }
    fzr_close_written(pState);
}

// Opens the data file for the block's pages: a full restore creates it,
// gives it its final size at once (the size its first block carries) and
// writes it through the page cache (fzr_df_out.h); an incremental one opens
// the file the base restore made and sizes it.
void fzr_open_data_file(RsStateP_t pState, const Uint8_t *sBlock, bool bFull)
{
    const char *szPath = pState->pFileCursor->dfDesc.szPath;
    const Uint64_t lwBytes = kv_get_be64(sBlock + 8);
    if (bFull) {
        // Written without O_SYNC, and synced with the others when the data
        // files end (fzr_df_kept.h).
        if (pState->pDfOut == nullptr)
            pState->pDfOut = fzr_df_out_new();
        pState->hFile = OSCreateFileForLoad(szPath, FZR_PAGE, TRUE);
        if (pState->hFile == nullptr)
            fzr_raise_write_failure("打开数据文件失败", szPath);
        if (lwBytes % FZR_PAGE == 0 && lwBytes / FZR_PAGE <= 0xFFFFFFFFull &&
            !OSReserveFile(pState->hFile, lwBytes))
            fzr_raise_write_failure("预分配数据文件空间失败", szPath);
        fzr_df_out_start(pState->pDfOut, pState->hFile);
        return;
    }
    pState->hFile = OSOpenFile(szPath, FZR_PAGE, FALSE);
    if (pState->hFile == nullptr)
        fzr_raise_write_failure("打开数据文件失败", szPath);
    const Uint64_t lwPages = lwBytes / FZR_PAGE;
    if (lwPages > 0xFFFFFFFFull || !OSSetFileSize(pState->hFile, (Count32_t)lwPages))
        fzr_raise_write_failure("扩展数据文件失败", szPath);
}

void fzr_imp_dfdata(RsStateP_t pState, const Uint8_t *sBlock)
{
    const BKBlockHeader_t h = fzr_imp_header(pState, sBlock);
    if (h.wType != BK_BLOCK_DFDATA && h.wType != BK_BLOCK_LSN && h.wType != BK_BLOCK_END &&
        h.wType != BK_BLOCK_OLDATA)
        AG_RAISE(ERR_FZR_INVALID_METADATA, "数据块非数据文件块、LSN块、结束块、在线日志文件块", FZR_DAMAGED);
    const bool bFull = pState->dwBackupMode == AG_BKMODE_FULL;
    const bool bSameFile = h.wType == BK_BLOCK_DFDATA && pState->pFileCursor != nullptr &&
                           pState->pFileCursor->dfDesc.wFileId == h.wFileId;
    if (!bSameFile) {
        if (pState->hFile != nullptr)
            fzr_close_data_file(pState, bFull);
        if (h.wType != BK_BLOCK_DFDATA) {
            // The data files have ended: those kept open are synced, and
            // the buffer goes.
            fzr_df_out_free(pState->pDfOut);
            pState->pDfOut = nullptr;
            if (pState->pDfKept != nullptr) {
                fzr_df_kept_sync(pState->pDfKept);
                fzr_df_kept_free(pState->pDfKept);
                pState->pDfKept = nullptr;
            }
            return;
        }
        pState->pFileCursor = get_datafile_by_fid(pState->pFileList, h.wFileId);
        if (pState->pFileCursor == nullptr)
            AG_RAISE(ERR_FZR_INVALID_METADATA, "控制文件中未找到备份中的数据文件",
                     "数据文件或表空间被删除，无法进行完全恢复或时间点恢复");
    }
    const char *szPath = pState->pFileCursor->dfDesc.szPath;
    const Uint64_t lwCount = (h.dwLength - BK_DFDATA_HEADER_SIZE) / FZR_PAGE;
    const Uint8_t *sPages = sBlock + BK_DFDATA_HEADER_SIZE;
    auto offset = [&](Uint64_t i) { return kv_get_le64(sBlock + FZR_DF_TABLE_OFF + 8 * i); };
    // Offsets whole pages, strictly increasing, within page numbers the
    // page I/O can address; every page as the backup read it.  A full
    // restore checks each page as it copies it out for its write, and the
    // pages of a file's first block before the file is made, so a damaged
    // first block leaves no file behind.
    const bool bCheckNow = !bFull || pState->hFile == nullptr;
    for (Uint64_t i = 0; i < lwCount; ++i) {
        const Uint64_t o = offset(i);
        if (o % FZR_PAGE != 0 || o / FZR_PAGE > 0xFFFFFFFEull || (i > 0 && o <= offset(i - 1)))
            AG_RAISE(ERR_FZR_INVALID_METADATA, "数据页偏移无效", FZR_DAMAGED);
        if (bCheckNow)
            fzr_imp_verify(sPages + i * FZR_PAGE, 1, FZR_PAGE, szPath, o / FZR_PAGE);
    }
    if (pState->hFile == nullptr)
        fzr_open_data_file(pState, sBlock, bFull);
    // Runs of consecutive pages (a full backup's block is one run).
    for (Uint64_t i = 0; i < lwCount;) {
        Uint64_t j = i + 1;
        while (j < lwCount && offset(j) == offset(j - 1) + FZR_PAGE)
            ++j;
        if (bFull)
            fzr_df_out_put(pState->pDfOut, pState->hFile, szPath, sPages + i * FZR_PAGE, offset(i) / FZR_PAGE,
                           j - i);
        else
            fzr_imp_write(pState->hFile, szPath, sPages + i * FZR_PAGE, offset(i) / FZR_PAGE, j - i,
                          "向数据文件写入数据失败");
        i = j;
    }
}

} // namespace

void imp_dfdata(RsStateP_t pState, const Uint8_t *sBlock)
{
    // A failure leaves the file closed and the buffer freed.
    AGTryFrame([&] { fzr_imp_dfdata(pState, sBlock); },
               [&] {
                   fzr_abandon_data_file(pState);
                   AG_RERAISE();
               },
               nullptr);
}

void imp_lsn(RsStateP_t pState, const Uint8_t *sBlock)
{
    const BKBlockHeader_t h = fzr_imp_header(pState, sBlock);
    if (h.wType != BK_BLOCK_LSN)
        AG_RAISE(ERR_FZR_INVALID_METADATA, "数据块非lsn块", FZR_DAMAGED);
    // The parser works on its own terminated copy of the payload.
    std::string strText(reinterpret_cast<const char *>(sBlock + BK_BLOCK_HEADER_SIZE),
                        h.dwLength - BK_BLOCK_HEADER_SIZE);
    AttrNode *pList = nullptr;
    AGTryFrame(
        [&] {
            const char *szBegin = nullptr, *szEnd = nullptr;
            if (cfgImpFromDump(&pList, strText.data(), (Int32_t)strText.size(), '=', '\n')) {
                szBegin = cfgGetAttrVal(pList, "beginlsn");
                szEnd = cfgGetAttrVal(pList, "endlsn");
            }
            if (szBegin == nullptr || szEnd == nullptr)
                AG_RAISE(ERR_FZR_BKINFO_FAILURE, "获取备份文件中备份lsn信息失败",
                         "备份文件可能已损坏或备份时发生错误");
            pState->lsnRecoveryBegin = (Lsn_t)strtoll(szBegin, nullptr, 10);
            pState->lsnBackupEnd = (Lsn_t)strtoll(szEnd, nullptr, 10);
        },
        nullptr, [&] { cfgFreeList(pList); });
}

void imp_oldata(RsStateP_t pState, const Uint8_t *sBlock)
{
    const BKBlockHeader_t h = fzr_imp_header(pState, sBlock);
    if (h.wType != BK_BLOCK_OLDATA && h.wType != BK_BLOCK_END && h.wType != BK_BLOCK_LSN)
        AG_RAISE(ERR_FZR_INVALID_METADATA, "数据块非在线日志文件块、lsn块或结束块", FZR_DAMAGED);
    const bool bSameFile = h.wType == BK_BLOCK_OLDATA && pState->pFileCursor != nullptr &&
                           pState->pFileCursor->lgDesc.wFileId == h.wFileId;
    if (!bSameFile) {
        if (pState->hFile != nullptr)
            fzr_close_written(pState);
        if (h.wType != BK_BLOCK_OLDATA)
            return;
        pState->pFileCursor = get_olfile_by_fid(pState->pFileList, h.wFileId);
        if (pState->pFileCursor == nullptr)
            AG_RAISE(ERR_FZR_INVALID_METADATA, "控制文件中未找到备份中的在线日志文件",
                     "在线日志文件被删除，无法恢复");
    }
    const char *szPath = pState->pFileCursor->lgDesc.szPath;
    // The blocks are verified before the group's file is made or written.
    const Uint64_t n = (h.dwLength - BK_BLOCK_HEADER_SIZE) / FZR_LOG_BLOCK;
    fzr_imp_verify(sBlock + BK_BLOCK_HEADER_SIZE, n, FZR_LOG_BLOCK, szPath,
                   pState->hFile == nullptr ? 0 : pState->lwPageWritten);
    if (pState->hFile == nullptr) {
        pState->hFile = fzr_imp_create(szPath, FZR_LOG_BLOCK, "创建在线日志文件失败");
        pState->lwPageWritten = 0;
    }
    fzr_imp_write(pState->hFile, szPath, sBlock + BK_BLOCK_HEADER_SIZE, pState->lwPageWritten, n,
                  "向在线日志文件写入数据失败");
    pState->lwPageWritten += n;
}
