// CRC-64 of the backup-information block: CRC-64/WE parameters (ECMA-182
// polynomial 0x42F0E1EBA9EA3693, most significant bit first, initial
// register and final XOR all ones).  The check value of "123456789" is
// 0x62EC59E3F1A4F00A; of no bytes, 0.  Streams store it big-endian.
#pragma once

#include "os/types.h"

#define AG_CRC64_POLY 0x42F0E1EBA9EA3693ull

extern const Uint64_t OS_m_alwCRCTable[256];

// The CRC-64 of dwLen bytes, in host order; 0 for a null buffer.
Uint64_t MyOSComputeCRC(const void *pBuf, Uint32_t dwLen);
