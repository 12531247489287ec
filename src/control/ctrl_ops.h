// The operations "delete_backup" and "query_bkinfo".
#pragma once

#include "src/parse/par_para.h"

// "delete_backup": updates the backup records of the database for the
// deleted backup -i (or "0"); raises nothing on success.  Without -i it
// fails with ERR_INT_INVALID_PARA.
void ctrl_delete_backup(const DelPara_t *pDelPara);
// "query_bkinfo": prints the backup-information block of the backup file -f
// on standard output; raises nothing on success.
void ctrl_query_bkinfo(const QuePara_t *pQuePara);
