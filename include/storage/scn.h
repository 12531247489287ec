// System change number: 8 bytes, stored on pages, in undo records and in log
// records exactly so (little-endian).
//
// | bytes | field      | meaning                                        |
// |-------|------------|------------------------------------------------|
// | 0-3   | dwScnBase  | low part                                       |
// | 4-5   | wScnWrap   | wrap count                                     |
// | 6-7   | wReserved  | reserved (page transaction slots keep a state) |
//
// The same 8 bytes are one unsigned 64-bit QuadPart, so a carry out of the
// base runs into the wrap.  Numbers order by wrap, then base; 0 means that no
// number has been taken yet.
#pragma once

#include <cstddef>

#include "os/types.h"

typedef union tagScn {
    struct {
        Uint32_t dwScnBase;
        Uint16_t wScnWrap;
        Uint16_t wReserved;
    };
    Uint64_t QuadPart;
} Scn_t, *ScnP_t;

static_assert(sizeof(Scn_t) == 8, "Scn_t is 8 bytes on disk");
static_assert(offsetof(Scn_t, dwScnBase) == 0 && offsetof(Scn_t, wScnWrap) == 4 &&
                  offsetof(Scn_t, wReserved) == 6,
              "Scn_t field offsets");
