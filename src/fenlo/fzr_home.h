// The product home directory as the command's operations need it.
#pragma once

// The home directory (GetFenloHome: VJ_FENLO_HOME, else the working folder
// without a last component beginning with "bin"); a cached text the caller
// must not free.  Without one it raises ERR_FZR_FENLO_HOME_FAILURE: nothing
// of a run can be placed without it.
const char *fzr_get_fzr_home(void);
