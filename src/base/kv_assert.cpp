// The failure path of KV_ASSERT: one line on standard error, then abort, so a
// core file or the sanitizer's report shows the stack of the broken invariant.
#include "os/kv_assert.h"

#include <cstdio>
#include <cstdlib>

#ifdef KV_ASSERTS
void kv_assert_fail(const char *szExpr, const char *szFile, int nLine, const char *szFunc)
{
    fprintf(stderr, "%s:%d: %s: invariant broken: %s\n", szFile, nLine, szFunc, szExpr);
    fflush(stderr);
    abort();
}
#endif
