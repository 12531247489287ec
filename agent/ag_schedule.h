// Schedule fields: a comma-separated list of numbers ("3"), ranges ("1-5"),
// stepped ranges ("1-5/2"), "*" (0 to 31) and "*/step", read into a 32-bit
// mask whose bit n stands for the number n.
#pragma once

#include "os/types.h"

// The mask of a schedule field; raises ERR_INT_INVALID_PARA for null and
// ERR_PT_INVALID_SCHEDULE_TIME for a bad field.  "" gives 0.
Uint32_t SCTimeFromStr(const char *szText);
