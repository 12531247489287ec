// Small helpers of the log-record tests: a little-endian byte builder that
// writes the expected layouts from the format tables, and argument lists.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "os/bytes.h"
#include "src/os/os_elog.h"
#include "src/storage/logrec/lr.h"

// Each method returns the builder itself, so calls chain in layout order. When the chain starts
// from a temporary, v has to be copied within the same expression, as the builder is gone after
// it.
struct LRBytes {
    std::vector<uint8_t> v;
    LRBytes &u8(uint64_t x)
    {
        v.push_back((uint8_t)x);
        return *this;
    }
    // Appends the n lowest bytes of x, lowest first: le(0x11223344, 4) adds 44 33 22 11. n must
    // not exceed 8, since a shift by 64 bits is undefined.
    LRBytes &le(uint64_t x, int n)
    {
        for (int i = 0; i < n; i++) {
            v.push_back((uint8_t)(x >> (8 * i)));
        }
        return *this;
    }
    LRBytes &u16(uint64_t x) { return le(x, 2); }
    LRBytes &u32(uint64_t x) { return le(x, 4); }
    LRBytes &u64(uint64_t x) { return le(x, 8); }
    LRBytes &raw(const void *p, size_t n)
    {
        v.insert(v.end(), (const uint8_t *)p, (const uint8_t *)p + n);
        return *this;
    }
    LRBytes &fill(uint8_t b, size_t n)
    {
        v.insert(v.end(), n, b);
        return *this;
    }
    // 24 bytes: transaction id at 0, sequence value at 8, undo address at 16.
    LRBytes &slot(const IntTxnSlot_t &s)
    {
        return u64(s.upXid.QuadPart).u64(s.lwScn.QuadPart).u64(s.ripUla.QuadPart);
    }
};

// The C++ type of each argument selects its lr_arg, which is why callers cast their literals.
template <typename... A>
inline std::vector<LRArg_t> lr_args(const A &...a)
{
    return std::vector<LRArg_t>{lr_arg(a)...};
}

// Encodes a redo content; empty on failure.
inline std::vector<uint8_t> lr_encode(Uint32_t dwType, Uint64_t lwSeq, const std::vector<LRArg_t> &args,
                                      bool *pbOk = nullptr)
{
    std::vector<uint8_t> out(LR_MAX_CONTENT + 64);
    Size16_t wSize = 0;
    const Bool_t bOk =
        LREncodeRedo(dwType, lwSeq, args.data(), args.size(), out.data(), LR_MAX_CONTENT, &wSize);
    if (pbOk != nullptr) {
        *pbOk = bOk;
    }
    // A success may also have no content, so only pbOk tells the two apart.
    out.resize(bOk ? wSize : 0);
    return out;
}

inline IntTxnSlot_t lr_slot(uint64_t xid, uint32_t base, uint16_t wrap, uint16_t state, uint64_t ula)
{
    IntTxnSlot_t s;
    s.upXid.QuadPart = xid;
    s.lwScn.dwScnBase = base;
    s.lwScn.wScnWrap = wrap;
    // The slot state travels in wReserved, inside the sequence value, so it is part of
    // lwScn.QuadPart.
    s.lwScn.wReserved = state;
    s.ripUla.QuadPart = ula;
    return s;
}
