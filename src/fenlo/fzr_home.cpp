/*
 * Fetches the product home and raises an agent error when there is none.
 */
#include "src/fenlo/fzr_home.h"

#include "agent/ag_error.h"
#include "agent/ag_home.h"

const char *fzr_get_fzr_home(void)
{
    const char *szHome = GetFenloHome();
    if (szHome == nullptr)
        AG_RAISE(ERR_FZR_FENLO_HOME_FAILURE);
    return szHome;
}
