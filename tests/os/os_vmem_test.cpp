// Page-aligned buffers: every size comes back 8192-aligned and zero, small
// ones from the heap and those of 1 MiB or more as mappings of their own
// (at a 2 MiB boundary when asked for huge pages);
// OSVirtualClear zeroes exactly the bytes asked, also after a buffer was
// written all over, and buffers of both kinds are given back in any order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "src/os/os_vmem.h"

namespace {

bool all_bytes(const Caddr_t p, size_t n, unsigned char v)
{
    for (size_t i = 0; i < n; i++)
        if ((unsigned char)p[i] != v)
            return false;
    return true;
}

const size_t kSizes[] = {1,        8192,           (1u << 20) - 8192, (1u << 20) - 1,
                         1u << 20, (1u << 20) + 1, (3u << 20) + 5,    32u << 20};

} // namespace

TEST(OsVmem, EverySizeIsAlignedZeroAndWritable)
{
    for (Caddr_t (*fnAlloc)(Size_t) : {OSVirtualAlloc, OSVirtualAllocFast, OSVirtualAllocHuge}) {
        const bool bFast = fnAlloc == OSVirtualAllocFast;
        std::vector<Caddr_t> v;
        for (size_t n : kSizes) {
            SCOPED_TRACE(n);
            Caddr_t p = fnAlloc(n);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ((uintptr_t)p % OS_VMEM_ALIGN, 0u);
            if (fnAlloc == OSVirtualAllocHuge && n >= (1u << 20)) {
                EXPECT_EQ((uintptr_t)p % (2u << 20), 0u);
            }
            if (!bFast || n >= (1u << 20)) { // fresh mappings are zero as well
                EXPECT_TRUE(all_bytes(p, n, 0));
            }
            memset(p, 0xA5, n);
            v.push_back(p);
        }
        // Given back out of order, small and mapped mixed.
        for (size_t i = 0; i < v.size(); i += 2)
            OSVirtualFree(v[i]);
        for (size_t i = 1; i < v.size(); i += 2)
            OSVirtualFree(v[i]);
    }
    OSVirtualFree(nullptr);
}

TEST(OsVmem, ClearZeroesTheBytesAskedAndNoMore)
{
    for (size_t n : kSizes) {
        for (size_t k : {n, std::min(n, n / 2 + 3), (size_t)0}) {
            for (Caddr_t (*fnAlloc)(Size_t) : {OSVirtualAlloc, OSVirtualAllocHuge}) {
                SCOPED_TRACE(std::to_string(n) + " cleared " + std::to_string(k));
                Caddr_t p = fnAlloc(n);
                ASSERT_NE(p, nullptr);
                memset(p, 0x5A, n);
                OSVirtualClear(p, k);
                EXPECT_TRUE(all_bytes(p, k, 0));
                EXPECT_TRUE(all_bytes(p + k, n - k, 0x5A));
                // Written again after the clear, the buffer keeps what it is given.
                memset(p, 0x11, n);
                EXPECT_TRUE(all_bytes(p, n, 0x11));
                OSVirtualFree(p);
            }
        }
    }
}
