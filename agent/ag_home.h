// The product home directory and the version and build texts.
//
// The home is VJ_FENLO_HOME when that is set to a non-empty text, else the
// working directory without a last component beginning with "bin" (bin,
// bin64, binaries, ...).  It is cached on first use and never freed; callers
// must not free it.
#pragma once

#include "os/types.h"

// Longest working directory GetFenloHome accepts (258 bytes).
#define AG_HOME_CWD_BUF 259
// Eight-character build tag of this product and the fallback build text.
#define AG_BUILD_TAG "hba00000"
#define AG_BUILD_FALLBACK AG_BUILD_TAG " 001"

// The cached home, or null when it cannot be found (prints a reason on
// standard output, caches nothing, and tries again on the next call).
const char *GetFenloHome();
const char *DBAGetFenloHome();
// Replaces the cached home by a copy of szPath (null for null); returns it.
const char *SetFenloHome(const char *szPath);

// The built-in product version banner (not to be freed).
const char *GetFenloVersion();
// "hba" and day + 10, month + 10, (year % 100) + 10 of the build date, or the
// fallback build text (not to be freed).
const char *GetAgentBuildVersion();
// The same computation for a date text in the compiler's form ("Mar  5
// 2021"); writes into szOut and returns TRUE, or FALSE when a part is missing.
Bool_t ag_build_version_from_date(const char *szDate, char *szOut, Size_t dwOutSize);
