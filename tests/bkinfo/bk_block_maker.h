// Backup-information blocks built from the format alone, for the tests
// that read them back through kuvat: header area, the text, NUL padding to
// the next multiple of 512 (at least one), and the CRC-64/WE of the whole
// block with its field zero, computed bit by bit from its parameters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// CRC-64/WE bit by bit, from its parameters alone.
inline uint64_t crc64_we(const std::string &s)
{
    uint64_t crc = ~0ull;
    for (unsigned char c : s) {
        crc ^= (uint64_t)c << 56;
        for (int i = 0; i < 8; i++)
            crc = (crc & (1ull << 63)) ? (crc << 1) ^ 0x42F0E1EBA9EA3693ull : crc << 1;
    }
    return ~crc;
}

// Writes the n low bytes of v big-endian at off.
inline void put_be(std::string &s, size_t off, uint64_t v, int n)
{
    for (int i = 0; i < n; i++)
        s[off + i] = (char)(v >> (8 * (n - 1 - i)));
}

// The block of the text: its length at 0 (4 bytes), type 1 at 4 (2
// bytes), the text at 512, and with bWithCrc the CRC at 16 (8 bytes).
inline std::string make_block(const std::string &text, bool bWithCrc = true)
{
    size_t len = 512 + text.size();
    len += 512 - len % 512;
    std::string b(len, '\0');
    put_be(b, 0, len, 4);
    put_be(b, 4, 1, 2);
    b.replace(512, text.size(), text);
    if (bWithCrc)
        put_be(b, 16, crc64_we(b), 8);
    return b;
}
