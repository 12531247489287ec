// The end of a table scan, for the per-thread scan lists. The table layer
// itself is access/hot.h; this header stays apart from it, so the start-up
// code that registers the scan ends includes no table layout.
#pragma once

#include "os/types.h"

// Ends a table scan: its heap scans and its buffer; FALSE for a null handle.
Bool_t HOTEndScan(Handle_t hScan);

// Registers HOTEndScan as the end of the per-thread table-scan list
// (src/utils/support/scanlist.h); once, at start-up.
void HOTInstallScanEnd(void);
