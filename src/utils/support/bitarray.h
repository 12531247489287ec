// Byte-wise bit arrays: bit n lives in byte n / 8 at bit position
// 7 - (n mod 8), so bit 0 is the most significant bit of the first byte.
// Positions are not checked against any length.
#pragma once

#include "os/types.h"

typedef unsigned char *BitArray;
typedef Uint32_t BitIndex;

void BitArraySetBit(BitArray array, BitIndex n);
void BitArrayClearBit(BitArray array, BitIndex n);
Bool_t BitArrayBitIsSet(const unsigned char *array, BitIndex n);
