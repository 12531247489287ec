// Atomic primitives on 32-bit and 64-bit words, used by every lock of the
// engine.
//
// Each operation is one sequentially consistent read-modify-write (or store),
// which on x86-64 is a locked instruction and so a full memory barrier before
// and after it: a lock taken with OSAtomic32Cas orders the accesses it
// protects, and a lock released with OSAtomic32Set publishes them.
//
//   OSAtomic32Cas(word, expected, new)  -> the value found; `new` is stored
//                                          only when that value equals
//                                          `expected`
//   OSAtomic32Set(word, value)          -> 1; stores the value
//   OSAtomic32Add(word, delta)          -> the value before the addition; an
//                                          addition of 0 is the atomic read
//                                          the locks use
//   OSAtomic64Cas / OSAtomic64Set / OSAtomic64Add: the same on 64-bit words
//                                          (OSAtomic64Set returns nothing)
//
// The words are plain integers (declared volatile where the callers keep
// them); every access that races with another thread must go through these
// functions or OSAtomic32Read/OSAtomic64Read below.
#pragma once

#include "os/types.h"

static inline Int32_t OSAtomic32Cas(volatile Int32_t *pdwWord, Int32_t dwExpected, Int32_t dwNew)
{
    Int32_t dwFound = dwExpected;
    // A strong compare-exchange never fails spuriously, so the value found
    // equals the expected one exactly when the store happened.
    __atomic_compare_exchange_n(pdwWord, &dwFound, dwNew, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return dwFound;
}

static inline Int32_t OSAtomic32Set(volatile Int32_t *pdwWord, Int32_t dwValue)
{
    __atomic_store_n(pdwWord, dwValue, __ATOMIC_SEQ_CST);
    return 1;
}

static inline Int32_t OSAtomic32Add(volatile Int32_t *pdwWord, Int32_t dwDelta)
{
    return __atomic_fetch_add(pdwWord, dwDelta, __ATOMIC_SEQ_CST);
}

static inline Int64_t OSAtomic64Cas(volatile Int64_t *plwWord, Int64_t lwExpected, Int64_t lwNew)
{
    Int64_t lwFound = lwExpected;
    __atomic_compare_exchange_n(plwWord, &lwFound, lwNew, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return lwFound;
}

static inline void OSAtomic64Set(volatile Int64_t *plwWord, Int64_t lwValue)
{
    __atomic_store_n(plwWord, lwValue, __ATOMIC_SEQ_CST);
}

static inline Int64_t OSAtomic64Add(volatile Int64_t *plwWord, Int64_t lwDelta)
{
    return __atomic_fetch_add(plwWord, lwDelta, __ATOMIC_SEQ_CST);
}

// Unsigned forms, for counters kept as Uint32_t / Uint64_t.
static inline Uint32_t OSAtomicU32Cas(volatile Uint32_t *pdwWord, Uint32_t dwExpected, Uint32_t dwNew)
{
    Uint32_t dwFound = dwExpected;
    __atomic_compare_exchange_n(pdwWord, &dwFound, dwNew, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return dwFound;
}

static inline Uint32_t OSAtomicU32Add(volatile Uint32_t *pdwWord, Uint32_t dwDelta)
{
    return __atomic_fetch_add(pdwWord, dwDelta, __ATOMIC_SEQ_CST);
}

static inline Uint64_t OSAtomicU64Cas(volatile Uint64_t *plwWord, Uint64_t lwExpected, Uint64_t lwNew)
{
    Uint64_t lwFound = lwExpected;
    __atomic_compare_exchange_n(plwWord, &lwFound, lwNew, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return lwFound;
}

static inline Uint64_t OSAtomicU64Add(volatile Uint64_t *plwWord, Uint64_t lwDelta)
{
    return __atomic_fetch_add(plwWord, lwDelta, __ATOMIC_SEQ_CST);
}

static inline void OSAtomicU64Set(volatile Uint64_t *plwWord, Uint64_t lwValue)
{
    __atomic_store_n(plwWord, lwValue, __ATOMIC_SEQ_CST);
}

// Plain atomic reads (acquire), cheaper than an addition of 0 where only the
// value is wanted.
static inline Int32_t OSAtomic32Read(const volatile Int32_t *pdwWord)
{
    return __atomic_load_n(pdwWord, __ATOMIC_ACQUIRE);
}

static inline Int64_t OSAtomic64Read(const volatile Int64_t *plwWord)
{
    return __atomic_load_n(plwWord, __ATOMIC_ACQUIRE);
}

// Counters written by one thread and read by others (statistics): relaxed
// atomic load and store, no locked instruction. Only the owning thread may
// call OSStatAdd on a counter.
template <typename T>
static inline void OSStatAdd(T *pCounter, T delta)
{
    __atomic_store_n(pCounter, __atomic_load_n(pCounter, __ATOMIC_RELAXED) + delta, __ATOMIC_RELAXED);
}

static inline void OSStatAddDouble(double *pfCounter, double fDelta)
{
    double fOld;
    __atomic_load(pfCounter, &fOld, __ATOMIC_RELAXED);
    double fNew = fOld + fDelta;
    __atomic_store(pfCounter, &fNew, __ATOMIC_RELAXED);
}

template <typename T>
static inline T OSStatRead(const T *pCounter)
{
    return __atomic_load_n(pCounter, __ATOMIC_RELAXED);
}

static inline double OSStatReadDouble(const double *pfCounter)
{
    double f;
    __atomic_load(pfCounter, &f, __ATOMIC_RELAXED);
    return f;
}

template <typename T>
static inline void OSStatStore(T *pCounter, T value)
{
    __atomic_store_n(pCounter, value, __ATOMIC_RELAXED);
}

static inline void OSStatStoreDouble(double *pfCounter, double f)
{
    __atomic_store(pfCounter, &f, __ATOMIC_RELAXED);
}
