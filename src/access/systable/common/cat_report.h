// Reports and allocations shared by the catalog modules.
//
// A report records the code as the thread's last error together with the
// formed text (the registered format of the catalog codes is "%s"); nothing
// unwinds, the caller goes on as its operation describes.
#pragma once

#include "os/types.h"
#include "src/utils/mmgr/mcxt.h"

void cat_report(Uint32_t dwCode, const char *szFormat, ...) __attribute__((format(printf, 2, 3)));

// The calling thread's current memory context.
MemoryContext cat_current_context(void);
// Allocations from the current memory context; NULL when memory is short.
void *cat_alloc(Size_t dwSize);
void *cat_alloc0(Size_t dwSize);
