// The data files a full restore has written and not yet synced (see
// fzr_df_kept.h).
#include "src/control/fzr_df_kept.h"

#include <errno.h>
#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/ag_error.h"
#include "src/control/fzr_sections.h"
#include "src/os/os_file.h"

namespace {

const char *const FZR_DF_SYNC_TEXT = "回刷数据文件失败";

// Syncs and closes one kept file; false, with errno set and the file's
// path in *pstrPath, when the sync failed (the file is closed either way).
bool fzr_df_kept_close(Handle_t hFile, std::string *pstrPath)
{
    const bool bSynced = OSFileSync(hFile) != FALSE;
    const int nErr = errno;
    if (!bSynced)
        *pstrPath = static_cast<FileHandleP_t>(hFile)->szPath;
    OSCloseFile(hFile);
    errno = nErr;
    return bSynced;
}

// Starts the write-back of every dirty page of the file without waiting
// for it; only a hint (its sync waits for the pages and reports).
void fzr_df_kept_start(Handle_t hFile)
{
    (void)sync_file_range(static_cast<FileHandleP_t>(hFile)->hFile, 0, 0, SYNC_FILE_RANGE_WRITE);
}

} // namespace

struct tagFzrDfKept {
    Handle_t ahFile[FZR_DF_KEPT_MAX]; // oldest first
    unsigned nFiles;
};

FzrDfKept_t *fzr_df_kept_new(void)
{
    FzrDfKept_t *p = static_cast<FzrDfKept_t *>(calloc(1, sizeof(FzrDfKept_t)));
    if (p == nullptr)
        AG_RAISE(ERR_OS_MEMORY_FAILURE);
    return p;
}

void fzr_df_kept_add(FzrDfKept_t *pKept, Handle_t hFile)
{
    Handle_t hOldest = nullptr;
    if (pKept->nFiles == FZR_DF_KEPT_MAX) {
        hOldest = pKept->ahFile[0];
        memmove(pKept->ahFile, pKept->ahFile + 1, (pKept->nFiles - 1) * sizeof(Handle_t));
        pKept->nFiles--;
    }
    pKept->ahFile[pKept->nFiles++] = hFile;
    std::string strPath;
    if (hOldest != nullptr && !fzr_df_kept_close(hOldest, &strPath))
        fzr_raise_write_failure(FZR_DF_SYNC_TEXT, strPath.c_str());
}

void fzr_df_kept_sync(FzrDfKept_t *pKept)
{
    // Every file's write-back is started before the first sync waits, so
    // the device takes the pages of all of them at once.
    for (unsigned i = 0; i < pKept->nFiles; i++)
        fzr_df_kept_start(pKept->ahFile[i]);
    int nFirstErr = 0;
    std::string strFirst;
    for (unsigned i = 0; i < pKept->nFiles; i++) {
        std::string strPath;
        if (!fzr_df_kept_close(pKept->ahFile[i], &strPath) && nFirstErr == 0) {
            nFirstErr = errno != 0 ? errno : EIO;
            strFirst = strPath;
        }
    }
    pKept->nFiles = 0;
    if (nFirstErr != 0) {
        errno = nFirstErr;
        fzr_raise_write_failure(FZR_DF_SYNC_TEXT, strFirst.c_str());
    }
}

void fzr_df_kept_free(FzrDfKept_t *pKept)
{
    if (pKept == nullptr)
        return;
    const int nErr = errno;
    for (unsigned i = 0; i < pKept->nFiles; i++)
        OSCloseFile(pKept->ahFile[i]);
    free(pKept);
    errno = nErr;
}
