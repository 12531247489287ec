// Result message and result pipe; see kv_result.h.
#include "src/kuvat/kv_result.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/bytes.h"
#include "agent/ag_elog.h"
#include "agent/ag_error.h"
#include "agent/ag_fifo.h"
#include "agent/ag_file.h"

Uint32_t kv_result_code(Uint32_t dwLastCode)
{
    return AGErrcodeIsError(dwLastCode) ? dwLastCode : 0;
}

Size_t kv_result_message(Uint32_t dwCode, const char *szText, unsigned char *pBuf)
{
    kv_put_be32(pBuf, dwCode);
    Size_t n = szText != nullptr ? strnlen(szText, KV_RESULT_TEXT_MAX) : 0;
    if (n > 0)
        memcpy(pBuf + KV_RESULT_CODE_SIZE, szText, n);
    return KV_RESULT_CODE_SIZE + n;
}

Int64_t kv_open_result_pipe(const char *szPath)
{
    Int64_t hPipe = MyOSOpenFifo(szPath, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (hPipe < 0)
        return -1;
    struct stat st;
    if (fstat((int)hPipe, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        MyOSCloseFifo(hPipe);
        return -1;
    }
    return hPipe;
}

Bool_t kv_send_result(Int64_t hPipe, Uint32_t dwCode, const char *szText)
{
    unsigned char aMsg[KV_RESULT_MSG_MAX];
    Size_t n = kv_result_message(dwCode, szText, aMsg);
    if (MyOSWriteFile(hPipe, aMsg, (Uint32_t)n) != (Int64_t)n) {
        AGWriteElogFile("向管道发送错误码和错误信息失败！");
        return FALSE;
    }
    return TRUE;
}
