// Table scans of the table layer (access/hot.h).
#pragma once

#include "access/hot.h"

// Registers HOTEndScan as the end of the per-thread table-scan list
// (src/utils/support/scanlist.h); once, at start-up.
void HOTInstallScanEnd(void);
