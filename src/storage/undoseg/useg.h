// Public interface of the undo-segment layer, as far as it is built: the
// offline system change number of a stopped database.
#pragma once

#include "os/types.h"
#include "src/storage/undoseg/useg_ctrl_page.h"
#include "storage/page.h"
#include "storage/scn.h"

// The control page's lwHighScn (the 8 bytes at page offset 56) read from a
// buffer that holds the control page, whether latched in the buffer pool or
// read straight from the file.  0 for a null page.
Scn_t USGetOfflineSysScn(PageP_t ppPage);
