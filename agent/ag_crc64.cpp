// CRC-64, table driven.
#include "agent/ag_crc64.h"

#include <array>

// Builds the 256-entry table at compile time, copies it into the exported array and runs buffers
// through it one byte at a time. Each entry is the register left after its index, placed in the
// top eight bits, has been shifted out bit by bit. MyOSComputeCRC thus replaces eight such shifts
// per input byte with one lookup.
static constexpr std::array<Uint64_t, 256> ag_make_crc_table()
{
    std::array<Uint64_t, 256> t{};
    for (Uint64_t i = 0; i < 256; i++) {
        Uint64_t reg = i << 56;
        for (int b = 0; b < 8; b++) {
            reg = (reg & 0x8000000000000000ull) ? (reg << 1) ^ AG_CRC64_POLY : reg << 1;
        }
        t[i] = reg;
    }
    return t;
}

static constexpr std::array<Uint64_t, 256> m_crcTable = ag_make_crc_table();
// Index 1 starts at bit 56; seven shifts bring it to bit 63 and the eighth pushes it out, leaving
// the polynomial alone.
static_assert(m_crcTable[1] == AG_CRC64_POLY);

const Uint64_t OS_m_alwCRCTable[256] = {
#define AG_CRC_ROW(i) m_crcTable[i], m_crcTable[i + 1], m_crcTable[i + 2], m_crcTable[i + 3]
#define AG_CRC_ROW16(i) AG_CRC_ROW(i), AG_CRC_ROW(i + 4), AG_CRC_ROW(i + 8), AG_CRC_ROW(i + 12)
    AG_CRC_ROW16(0),   AG_CRC_ROW16(16),  AG_CRC_ROW16(32),  AG_CRC_ROW16(48),
    AG_CRC_ROW16(64),  AG_CRC_ROW16(80),  AG_CRC_ROW16(96),  AG_CRC_ROW16(112),
    AG_CRC_ROW16(128), AG_CRC_ROW16(144), AG_CRC_ROW16(160), AG_CRC_ROW16(176),
    AG_CRC_ROW16(192), AG_CRC_ROW16(208), AG_CRC_ROW16(224), AG_CRC_ROW16(240),
#undef AG_CRC_ROW16
#undef AG_CRC_ROW
};

Uint64_t MyOSComputeCRC(const void *pBuf, Uint32_t dwLen)
{
    if (pBuf == nullptr) {
        return 0;
    }
    const unsigned char *p = static_cast<const unsigned char *>(pBuf);
    Uint64_t reg = ~0ull;
    for (Uint32_t i = 0; i < dwLen; i++) {
        reg = OS_m_alwCRCTable[((reg >> 56) ^ p[i]) & 0xFF] ^ (reg << 8);
    }
    return reg ^ ~0ull;
}
