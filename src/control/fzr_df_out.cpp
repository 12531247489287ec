// The writes of the data files a full restore lays down (see fzr_df_out.h).
#include "src/control/fzr_df_out.h"

#include <fcntl.h>

#include <cstdlib>

#include "agent/ag_error.h"
#include "src/control/fzr_sections.h"
#include "src/os/os_file.h"
#include "src/os/os_file_writer.h"
#include "src/os/os_vmem.h"
#include "src/os/os_writeback.h"

namespace {

constexpr Size_t FZR_DF_PAGE = 8192;
const char *const FZR_DF_WRITE_TEXT = "向数据文件写入数据失败";
const char *const FZR_DF_WRITEBACK_TEXT = "回刷数据文件失败";

} // namespace

// Serves one file at a time: fzr_df_out_start points the write-back at a file, fzr_df_out_put
// writes batches of pages to it, and fzr_df_out_end finishes the write-back. The buffer outlives
// the files and is reused for each.
struct tagFzrDfOut {
    Uint8_t *sBuffer;      // FZR_DF_OUT_PAGES pages, aligned as direct I/O wants them
    OSWriteBack_t wb;      // the write-back of the file begun last
    Uint64_t lwWrittenEnd; // that file's highest written byte + 1
};

FzrDfOut_t *fzr_df_out_new(void)
{
    FzrDfOut_t *p = static_cast<FzrDfOut_t *>(calloc(1, sizeof(FzrDfOut_t)));
    if (p == nullptr)
        AG_RAISE(ERR_OS_MEMORY_FAILURE);
    // Descriptor -1 stands for no file until fzr_df_out_start gives a real one.
    OSWriteBackBegin(&p->wb, -1, FZR_DF_OUT_WB_STEP, FZR_DF_OUT_WB_WINDOW);
    p->sBuffer = OSVirtualAllocFast(FZR_DF_OUT_PAGES * FZR_DF_PAGE);
    if (p->sBuffer == nullptr) {
        free(p);
        AG_RAISE(ERR_OS_MEMORY_FAILURE);
    }
    return p;
}

void fzr_df_out_start(FzrDfOut_t *pOut, Handle_t hFile)
{
    // Clearing O_DIRECT sends the writes through the page cache, where the write-back can work on
    // them. A failed fcntl is ignored.
    const int fd = static_cast<FileHandleP_t>(hFile)->hFile;
    const int nFlags = fcntl(fd, F_GETFL);
    if (nFlags >= 0 && (nFlags & O_DIRECT) != 0)
        (void)fcntl(fd, F_SETFL, nFlags & ~O_DIRECT);
    OSWriteBackBegin(&pOut->wb, fd, FZR_DF_OUT_WB_STEP, FZR_DF_OUT_WB_WINDOW);
    pOut->lwWrittenEnd = 0;
}

void fzr_df_out_end(FzrDfOut_t *pOut, const char *szPath)
{
    if (!OSWriteBackFinish(&pOut->wb, pOut->lwWrittenEnd))
        fzr_raise_write_failure(FZR_DF_WRITEBACK_TEXT, szPath);
    OSWriteBackBegin(&pOut->wb, -1, FZR_DF_OUT_WB_STEP, FZR_DF_OUT_WB_WINDOW);
}

// Page numbers count from the start of the file: lwFirstPage 10 with lwCount 3 writes from byte
// 81920 and gives lwEnd 106496. A count of zero writes nothing.
void fzr_df_out_put(FzrDfOut_t *pOut, Handle_t hFile, const char *szPath, const Uint8_t *sPages,
                    Uint64_t lwFirstPage, Uint64_t lwCount)
{
    const int fd = static_cast<FileHandleP_t>(hFile)->hFile;
    for (Uint64_t lwDone = 0; lwDone < lwCount;) {
        const Uint64_t n = lwCount - lwDone < FZR_DF_OUT_PAGES ? lwCount - lwDone : FZR_DF_OUT_PAGES;
        fzr_imp_copy_checked(pOut->sBuffer, sPages + lwDone * FZR_DF_PAGE, n, FZR_DF_PAGE, szPath,
                             lwFirstPage + lwDone);
        if (!OSWriteWhole(fd, pOut->sBuffer, (Size_t)n * FZR_DF_PAGE, (lwFirstPage + lwDone) * FZR_DF_PAGE))
            fzr_raise_write_failure(FZR_DF_WRITE_TEXT, szPath);
        lwDone += n;
        const Uint64_t lwEnd = (lwFirstPage + lwDone) * FZR_DF_PAGE;
        // Only ever raised, so a later put at lower pages cannot shorten the range fzr_df_out_end
        // finishes.
        if (lwEnd > pOut->lwWrittenEnd)
            pOut->lwWrittenEnd = lwEnd;
        if (!OSWriteBackWritten(&pOut->wb, lwEnd))
            fzr_raise_write_failure(FZR_DF_WRITEBACK_TEXT, szPath);
    }
}

// Does not finish a write-back still under way; only fzr_df_out_end does that and reports its
// failure.
void fzr_df_out_free(FzrDfOut_t *pOut)
{
    if (pOut == nullptr)
        return;
    OSVirtualFree(pOut->sBuffer);
    free(pOut);
}
