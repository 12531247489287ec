// Byte-wise bit arrays, most significant bit first.
#include "src/utils/support/bitarray.h"

// Sets, clears and tests single bits by masking one byte; for n = 10 that is byte 1 with mask
// 0x20.
void BitArraySetBit(BitArray array, BitIndex n)
{
    array[n / 8] |= (unsigned char)(0x80u >> (n % 8));
}

void BitArrayClearBit(BitArray array, BitIndex n)
{
    array[n / 8] &= (unsigned char)~(0x80u >> (n % 8));
}

Bool_t BitArrayBitIsSet(const unsigned char *array, BitIndex n)
{
    return (array[n / 8] & (0x80u >> (n % 8))) != 0 ? TRUE : FALSE;
}
