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

// Gives the calling thread a memory-context tree for the scope when it has
// none (engine threads of the command run without one), and takes it down
// again at the end of the scope; a thread that had a tree keeps it as it
// was.
class CatThreadMemoryScope {
public:
    CatThreadMemoryScope();
    ~CatThreadMemoryScope();
    CatThreadMemoryScope(const CatThreadMemoryScope &) = delete;
    CatThreadMemoryScope &operator=(const CatThreadMemoryScope &) = delete;
    // FALSE when the thread has no tree and none could be made.
    bool ok() const { return m_bOk; }

private:
    bool m_bCreated = false;
    bool m_bOk = false;
};
