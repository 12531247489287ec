// Table scans of the table layer.
#pragma once

#include "os/types.h"

// Ends a table scan and releases its handle; FALSE when an underlying heap
// scan cannot be ended.
Bool_t HOTEndScan(Handle_t hTableScan);

// Registers HOTEndScan as the end of the per-thread table-scan list
// (src/utils/support/scanlist.h); once, at start-up.
void HOTInstallScanEnd(void);
