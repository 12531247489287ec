// The operations "delete_backup" and "query_bkinfo".
#include "src/control/ctrl_ops.h"

#include <unistd.h>

#include <cstdint>
#include <string>

#include "agent/ag_error.h"
#include "os/own_file.h"
#include "src/fenlo/fzr_home.h"
#include "src/bkinfo/bk_info.h"
#include "src/bkinfo/bk_records.h"

void ctrl_delete_backup(const DelPara_t *pDelPara)
{
    if (pDelPara == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    fzr_update_base_lsn_id(fzr_get_fzr_home(), pDelPara->szDatabaseName, pDelPara->szBackupId);
}

void ctrl_query_bkinfo(const QuePara_t *pQuePara)
{
    if (pQuePara == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    // The object is looked at first, so that a folder, a pipe or a device
    // named with -f is refused with its path and reason, never waited on.
    if (pQuePara->szBackupFile != nullptr) {
        int fd = -1;
        const int nReason = KvOpenOwnFile(pQuePara->szBackupFile, &fd, SIZE_MAX);
        if (nReason != 0)
            AG_RAISE(ERR_FZR_BKINFO_FAILURE, "打开备份文件失败",
                     (std::string(pQuePara->szBackupFile) + ": " + KvOwnFileReason(nReason)).c_str());
        close(fd);
    }
    query_bkinfo(pQuePara->szBackupFile);
}
