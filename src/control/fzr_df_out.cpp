// The data file a full restore is writing (see fzr_df_out.h).
#include "src/control/fzr_df_out.h"

#include <errno.h>

#include <cstdlib>

#include "agent/ag_error.h"
#include "src/control/fzr_sections.h"
#include "src/os/os_file.h"
#include "src/os/os_file_writer.h"
#include "src/os/os_vmem.h"

namespace {

constexpr Size_t FZR_DF_PAGE = 8192;
const char *const FZR_DF_WRITE_TEXT = "向数据文件写入数据失败";

} // namespace

struct tagFzrDfOut {
    OSWriter_t writer;
    Uint8_t *asBuffer[FZR_DF_OUT_BUFFERS];
    Uint64_t alwNumber[FZR_DF_OUT_BUFFERS]; // the write each buffer went out in, 0 for none
    unsigned nNext;                         // the buffer filled next
};

FzrDfOut_t *fzr_df_out_new(Handle_t hFile)
{
    FzrDfOut_t *p = static_cast<FzrDfOut_t *>(calloc(1, sizeof(FzrDfOut_t)));
    if (p == nullptr)
        AG_RAISE(ERR_OS_MEMORY_FAILURE);
    for (Uint8_t *&s : p->asBuffer) {
        s = OSVirtualAllocFast(FZR_DF_OUT_PAGES * FZR_DF_PAGE);
        if (s == nullptr) {
            for (Uint8_t *t : p->asBuffer)
                OSVirtualFree(t);
            free(p);
            AG_RAISE(ERR_OS_MEMORY_FAILURE);
        }
    }
    OSWriterAttach(&p->writer, static_cast<FileHandleP_t>(hFile)->hFile, FZR_DF_OUT_DEPTH);
    return p;
}

void fzr_df_out_put(FzrDfOut_t *pOut, const char *szPath, const Uint8_t *sPages, Uint64_t lwFirstPage,
                    Uint64_t lwCount)
{
    for (Uint64_t lwDone = 0; lwDone < lwCount;) {
        const Uint64_t n = lwCount - lwDone < FZR_DF_OUT_PAGES ? lwCount - lwDone : FZR_DF_OUT_PAGES;
        const unsigned b = pOut->nNext;
        // The buffer's last write has ended before it is filled again.
        if (!OSWriterWaitFor(&pOut->writer, pOut->alwNumber[b]))
            fzr_raise_write_failure(FZR_DF_WRITE_TEXT, szPath);
        Uint8_t *sOut = pOut->asBuffer[b];
        fzr_imp_copy_checked(sOut, sPages + lwDone * FZR_DF_PAGE, n, FZR_DF_PAGE, szPath,
                             lwFirstPage + lwDone);
        const Uint64_t lwNumber = OSWriterSubmit(&pOut->writer, sOut, (Size_t)n * FZR_DF_PAGE,
                                                 (lwFirstPage + lwDone) * FZR_DF_PAGE);
        if (lwNumber == 0)
            fzr_raise_write_failure(FZR_DF_WRITE_TEXT, szPath);
        pOut->alwNumber[b] = lwNumber;
        pOut->nNext = (b + 1) % FZR_DF_OUT_BUFFERS;
        lwDone += n;
    }
}

void fzr_df_out_finish(FzrDfOut_t *pOut, const char *szPath)
{
    if (!OSWriterWait(&pOut->writer))
        fzr_raise_write_failure(FZR_DF_WRITE_TEXT, szPath);
}

void fzr_df_out_free(FzrDfOut_t *pOut)
{
    if (pOut == nullptr)
        return;
    const int nErr = errno;
    (void)OSWriterClose(&pOut->writer);
    errno = nErr;
    for (Uint8_t *s : pOut->asBuffer)
        OSVirtualFree(s);
    free(pOut);
}
