// Blocks of a backup stream for the storage service's tests.
#pragma once

#include <string>

#include "os/types.h"

// A first block as the stream has it: a multiple of 512 bytes, its length
// big-endian at offset 0.
inline std::string first_block(Uint32_t dwLen)
{
    std::string s(dwLen, 'i');
    s[0] = (char)(dwLen >> 24);
    s[1] = (char)(dwLen >> 16);
    s[2] = (char)(dwLen >> 8);
    s[3] = (char)dwLen;
    return s;
}
