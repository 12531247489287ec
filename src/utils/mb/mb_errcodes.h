// Engine error codes raised by the encoding module (module "MB", 55).
// Their texts are in admin/errormessage.d/120-utils-mb.txt.
#pragma once

#include "os/types.h"

// WARNING: a UTF-8 character has no entry in the caller's code map.
constexpr Uint32_t MB_ERR_UTF_UNTRANSLATABLE = 0x2B700000u;
// ERROR: an encoding number outside 0-34 was given to a conversion.
constexpr Uint32_t MB_ERR_INVALID_ENCODING_NUMBER = 0x33700001u;
// WARNING: a local character has no entry in the caller's code map.
constexpr Uint32_t MB_ERR_LOCAL_UNTRANSLATABLE = 0x2B700002u;
// ERROR: an encoding name longer than the look-up accepts.
constexpr Uint32_t MB_ERR_ENCODING_NAME_TOO_LONG = 0x33700003u;
// ERROR: the database encoding was set to a number of 31 or more.
constexpr Uint32_t MB_ERR_DATABASE_ENCODING = 0x33700009u;
