// The operations "query_db_arch" and "query_db_verify_code": both answer
// with an ERROR-level agent code, which becomes the run's result.
#pragma once

#include "src/parse/par_para.h"

// Raises ERR_BR_DB_ARCH ("数据库为归档模式") when the database's control file
// records archiving, ERR_BR_DB_NOARCH ("数据库为非归档模式") otherwise.
void ctrl_query_db_arch(QuePara_t *pQuePara);
// Raises ERR_FZR_GET_VERIFY_CODE_SUCCESS with the verify code in signed
// decimal as its text, or ERR_FZR_GET_VERIFY_CODE_FAILED.
void ctrl_query_db_verify_code(QuePara_t *pQuePara);
