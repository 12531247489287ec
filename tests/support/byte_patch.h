// Byte patches: small, exact damage to a file, for tables of corruption
// cases.
//
//     const struct { const char *szName; BytePatch patch; Uint32_t dwCode; } aCases[] = {
//         {"flipped byte in page 1", BytePatch::FlipByte(8192 + 100), OSERR_FILE_PAGE_CHECK},
//         {"page 1 re-stamped after the flip", BytePatch::FlipByte(8192 + 100).Restamped(8192), 0},
//         {"file cut inside page 2", BytePatch::Shorten(2 * 8192 + 10), OSERR_FILE_PAGE_RANGE},
//     };
//     for (auto &c : aCases) { copy the fixture; ASSERT_TRUE(ApplyPatch(path, c.patch)); ... }
//
// Restamping writes a fresh page check word (os_xor.h) over the page that
// holds the patched byte, so a test reaches the reader's own checks past the
// check word. All functions work on plain files with plain system calls and
// return false (errno set) when the file cannot be read or written or the
// offset lies past its end.
#pragma once

#include <cstdint>
#include <string>

struct BytePatch {
    enum Kind { kSet, kFlip, kShorten, kRestamp } eKind = kSet;
    uint64_t lwOffset = 0;          // the byte (Set, Flip, Restamp) or the new size (Shorten)
    uint8_t byValue = 0;            // Set: the new byte; Flip: the bits to flip
    uint32_t dwRestampPageSize = 0; // not 0: re-stamp the page of lwOffset afterwards

    static BytePatch SetByte(uint64_t lwOffset, uint8_t byValue) { return {kSet, lwOffset, byValue, 0}; }
    static BytePatch FlipByte(uint64_t lwOffset, uint8_t byMask = 0xFF)
    {
        return {kFlip, lwOffset, byMask, 0};
    }
    static BytePatch Shorten(uint64_t lwNewSize) { return {kShorten, lwNewSize, 0, 0}; }
    static BytePatch RestampPage(uint32_t dwPageSize, uint64_t lwPage)
    {
        return {kRestamp, lwPage * dwPageSize, 0, dwPageSize};
    }
    BytePatch Restamped(uint32_t dwPageSize) const
    {
        BytePatch p = *this;
        p.dwRestampPageSize = dwPageSize;
        return p;
    }
};

bool ApplyPatch(const std::string &strPath, const BytePatch &patch);

// The single steps.
bool PatchSetByte(const std::string &strPath, uint64_t lwOffset, uint8_t byValue);
bool PatchFlipByte(const std::string &strPath, uint64_t lwOffset, uint8_t byMask = 0xFF);
bool PatchShorten(const std::string &strPath, uint64_t lwNewSize);
bool PatchRestampPage(const std::string &strPath, uint32_t dwPageSize, uint64_t lwPage);

// Whole-file helpers for fixtures and comparisons.
bool ReadFileBytes(const std::string &strPath, std::string *pData);
bool WriteFileBytes(const std::string &strPath, const std::string &strData);
uint8_t ReadFileByte(const std::string &strPath, uint64_t lwOffset); // 0 when unreadable
