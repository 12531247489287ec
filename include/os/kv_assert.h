// Invariants in code.
//
// KV_ASSERT(cond) is checked in the test build (Debug and sanitizer builds
// define KV_ASSERTS) and compiles to nothing in Release, where the condition
// is not evaluated: it must have no side effect. A failed check prints the
// place and the condition and aborts, so a broken invariant stops at the
// first wrong step instead of surfacing later as damaged pages.
#pragma once

#ifdef KV_ASSERTS
[[noreturn]] void kv_assert_fail(const char *szExpr, const char *szFile, int nLine, const char *szFunc);
#define KV_ASSERT(cond)                                                                                      \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            kv_assert_fail(#cond, __FILE__, __LINE__, __func__);                                             \
        }                                                                                                    \
    } while (0)
#define KV_ASSERTS_ON 1
#else
#define KV_ASSERT(cond)                                                                                      \
    do {                                                                                                     \
        (void)sizeof(!(cond));                                                                               \
    } while (0)
#define KV_ASSERTS_ON 0
#endif
