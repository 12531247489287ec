// Index facade: scans and builds of indexes as the catalog layer sees them.
#pragma once

#include "os/types.h"

// Ends an index scan and frees its handle; FALSE (handle kept) when an
// underlying end fails.
Bool_t HSIEndScan(Handle_t hIndexScan);
// Completes an index build, releases what the build holds and frees its
// handle in every case; TRUE when the index was completed.
Bool_t HSICreateIndexEnd(Handle_t hIndexCreate);

// Registers HSIEndScan and HSICreateIndexEnd as the ends of the per-thread
// index-scan and index-build lists (src/utils/support/scanlist.h); once, at
// start-up.
void HSIInstallScanEnds(void);
