// The operations "delete_backup" and "query_bkinfo".
#include "src/control/ctrl_ops.h"

#include "agent/ag_error.h"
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
    query_bkinfo(pQuePara->szBackupFile);
}
