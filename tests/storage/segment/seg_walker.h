// A raw segment walker written from the page layouts alone (offsets below,
// not the module's accessors): it reads a segment's header, its chain of
// free-space pages and its index tree through shared latches and checks
// every count, link and level it finds against the pages they describe.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "os/bytes.h"
#include "tests/storage/segment/seg_test_env.h"

namespace segtest {

// All ones marks an absent page pointer, and kMask48 keeps the low 48 bits: page number in bits
// 0-31, file number in bits 32-47. The top 16 bits can carry an item index, so pointers are masked
// before being compared as page addresses.
constexpr Uint64_t kNone = 0xFFFFFFFFFFFFFFFFull;
constexpr Uint64_t kMask48 = 0x0000FFFFFFFFFFFFull;

// What one walk found. The workload picks pages to format from where and pages to change level
// from data, so both must match the pages at the time of use; a walk made before a later change is
// stale.
struct WalkedSeg {
    Uint64_t id = 0;
    std::vector<Uint64_t> extents;                      // first pages
    std::map<Uint64_t, std::pair<Uint64_t, int>> where; // page -> (PFS page, item) of level 0 pages
    std::map<Uint64_t, int> data;                       // data page -> level
    std::vector<Uint64_t> chain;                        // PFS pages in chain order
    int piPages = 0;
    // Deepest tree level reached, counting the root as 0; it stays 0 when the root is itself a PFS
    // page.
    int depth = 0;
};

class Walker {
public:
    static std::vector<Uint8_t> Read(Uint64_t pip) { return Image(pip & kMask48); }
    // Reads into a buffer the caller keeps (the walk reads many pages).
    static void ReadInto(Uint64_t pip, std::vector<Uint8_t> &out)
    {
        out.resize(PAGE_SIZE_DATA);
        // The shared latch is held only for the copy, so a walk is not one atomic snapshot: the
        // segment must not change while it runs. ASSERT_NE needs a void function, hence the out
        // parameter.
        PageP_t pp = BUFLatch(seg_pip_file(pip), seg_pip_page(pip), kS, nullptr);
        ASSERT_NE(pp, nullptr);
        memcpy(out.data(), pp, PAGE_SIZE_DATA);
        BUFUnlatch(pp);
    }
    static Uint64_t U64(const std::vector<Uint8_t> &p, size_t o) { return kv_get_le64(p.data() + o); }
    static Uint32_t U32(const std::vector<Uint8_t> &p, size_t o) { return kv_get_le32(p.data() + o); }
    static Uint16_t U16(const std::vector<Uint8_t> &p, size_t o) { return kv_get_le16(p.data() + o); }
    // Only the file number decides: 0xFFFF there means no page, whatever the other bits hold.
    static bool None(Uint64_t pip) { return ((pip >> 32) & 0xFFFF) == 0xFFFF; }
    static Uint64_t Pg(Uint64_t pip) { return pip & kMask48; }

    // Walks one segment; failures are reported as test failures.
    static WalkedSeg Walk(Uint64_t segId)
    {
        // The chain is walked first and the tree second, because the tree's leaves and the level-7
        // pages are checked against what the chain gave.
        WalkedSeg w;
        w.id = segId;
        std::vector<Uint8_t> sh;
        ReadInto(segId, sh);
        EXPECT_EQ(sh[44], 5) << "header page type";
        EXPECT_EQ(sh[45], 7);
        EXPECT_EQ(U64(sh, 16), segId) << "header names its segment";
        const Uint64_t lwSize = U64(sh, 56);
        const Uint64_t root = Pg(U64(sh, 64));

        // The chain of PFS pages from header page + 1.
        std::set<Uint64_t> special; // pages at level 7
        Uint64_t pip = segId + 1, prev = kNone;
        std::vector<Uint8_t> p, d;
        while (true) {
            ReadInto(pip, p);
            EXPECT_EQ(p[44], 4) << "PFS page type at " << (pip & 0xFFFFFFFF);
            EXPECT_EQ(U64(p, 16), segId);
            // On the first page prev is still kNone, so the link's low 48 bits must be all ones.
            EXPECT_EQ(Pg(U64(p, 56)), Pg(prev)) << "previous link";
            EXPECT_EQ(U16(p, 88), 200);
            int used = 0;
            int counts[8] = {};
            for (int i = 0; i < 200; i++) {
                // Items are 24 bytes: the extent's first page at 0, then one level byte for each
                // of its eight pages at 8. Item 3 starts at 176, with levels at 184 to 191.
                const size_t o = 104 + 24 * i;
                const Uint64_t first = U64(p, o);
                if (None(first)) {
                    continue;
                }
                used++;
                EXPECT_EQ(first % 8, 0u) << "extent starts on a multiple of 8";
                w.extents.push_back(Pg(first));
                // The first PFS page sits at position 1 of the header's extent, so positions 0 and
                // 1 are both level 7. A later PFS page opens its own extent at position 0.
                if (i == 0) {
                    const bool bFirstPfs = pip == segId + 1;
                    EXPECT_EQ(Pg(first), bFirstPfs ? segId : pip) << "item 0 is the PFS page's own extent";
                    EXPECT_EQ(p[o + 8], 7);
                    if (bFirstPfs) {
                        EXPECT_EQ(p[o + 9], 7);
                    }
                }
                int lowest = 8;
                for (int pos = 0; pos < 8; pos++) {
                    const int lv = p[o + 8 + pos];
                    EXPECT_LT(lv, 8);
                    // The mask keeps the index inside counts even when the level check above has
                    // failed, since EXPECT does not stop the walk.
                    counts[lv & 7]++;
                    lowest = lv < lowest ? lv : lowest;
                    const Uint64_t page = Pg(first) + pos;
                    if (lv == 7) {
                        special.insert(page);
                    } else if (lv == 0) {
                        // A level 0 page is only recorded, never read, so nothing is demanded of
                        // its content.
                        w.where[page] = {pip, i};
                    } else {
                        w.data[page] = lv;
                        ReadInto(page, d);
                        EXPECT_EQ(d[44], 30) << "a page at level " << lv << " is a data page";
                        EXPECT_EQ(U64(d, 16), segId);
                        // The back pointer packs the item index above the PFS page address: item 3
                        // puts 0x0003 in the top 16 bits.
                        EXPECT_EQ(U64(d, 24), Pg(pip) | ((Uint64_t)i << 48))
                            << "data page names its PFS item";
                        EXPECT_EQ(d[45], lv) << "the PFS level is the page's own";
                        // The data page may be ahead of its PFS page, but by less than 4096.
                        EXPECT_LT(U64(d, 8), U64(p, 8) + 4096)
                            << "data page sequence stays under its PFS page's";
                    }
                }
                // Ten sentry bytes from 92 cover 20 items each, so item 45 is under byte 94. A
                // sentry may be lower than the real minimum, but a higher one would hide a page
                // from a search that trusts it.
                EXPECT_LE(p[92 + i / 20], lowest) << "sentry is a lower bound of its group";
            }
            EXPECT_EQ(U16(p, 90), used) << "used items";
            for (int lv = 0; lv < 8; lv++) {
                EXPECT_EQ(U16(p, 72 + 2 * lv), counts[lv]) << "level count " << lv;
            }
            w.chain.push_back(pip);
            prev = pip;
            const Uint64_t next = U64(p, 64);
            if (None(next)) {
                break;
            }
            pip = Pg(next);
        }
        EXPECT_EQ(lwSize, 65536ull * w.extents.size()) << "segment size counts every extent";

        // The tree above the chain.
        std::vector<Uint64_t> leaves;
        std::map<int, std::vector<Uint64_t>> levels;
        std::set<Uint64_t> treePages;
        // The root may be a lone PFS page; Visit then records it as the only leaf and no PI page
        // is counted.
        Visit(segId, root, true, kNone, 0, leaves, levels, treePages, w);
        EXPECT_EQ(leaves, w.chain) << "the tree's leaves are the chain, in order";
        for (auto &kv : levels) {
            for (size_t i = 0; i < kv.second.size(); i++) {
                ReadInto(kv.second[i], p);
                // The next link is at 56 on a PI page but at 64 on a PFS page.
                const Uint64_t next = p[44] == 3 ? U64(p, 56) : U64(p, 64);
                if (i + 1 < kv.second.size()) {
                    EXPECT_EQ(Pg(next), kv.second[i + 1]) << "next link on level " << kv.first;
                } else {
                    EXPECT_TRUE(None(next)) << "last page of level " << kv.first << " has no next";
                }
            }
        }
        // Every level-7 page is the header, a PFS page or a PI page of the tree.
        std::set<Uint64_t> expected(treePages.begin(), treePages.end());
        expected.insert(segId);
        for (Uint64_t pfs : w.chain) {
            expected.insert(pfs);
        }
        EXPECT_EQ(special, expected) << "pages at level 7 are the segment's own structure pages";
        return w;
    }

private:
    struct Stat {
        Uint32_t free;
        Uint8_t mask;
    };

    // Depth-first in item order, which is what makes leaves comparable with the chain. Each call
    // returns its subtree's free slots and level bits, and the caller checks them against the item
    // it stores for that son.
    static Stat Visit(Uint64_t segId, Uint64_t pip, bool bRoot, Uint64_t ripParent, int depth,
                      std::vector<Uint64_t> &leaves, std::map<int, std::vector<Uint64_t>> &levels,
                      std::set<Uint64_t> &treePages, WalkedSeg &w)
    {
        std::vector<Uint8_t> p;
        ReadInto(pip, p);
        EXPECT_EQ(U64(p, 16), segId);
        if (bRoot) {
            EXPECT_EQ(Pg(U64(p, 48)), segId) << "the root's parent is the header";
        } else {
            // Unlike the root's, this link is compared whole, so it must name the exact parent
            // item as well as the page.
            EXPECT_EQ(U64(p, 48), ripParent) << "parent link of page " << (pip & 0xFFFFFFFF);
        }
        levels[depth].push_back(pip);
        w.depth = depth > w.depth ? depth : w.depth;
        if (p[44] == 4) {
            leaves.push_back(pip);
            Stat s{0, 0};
            for (int i = 0; i < 200; i++) {
                s.free += None(U64(p, 104 + 24 * i)) ? 1 : 0;
            }
            for (int lv = 0; lv < 8; lv++) {
                // One bit per level in use: pages at levels 0 and 7 only give 0x81.
                s.mask |= U16(p, 72 + 2 * lv) != 0 ? (1u << lv) : 0;
            }
            return s;
        }
        EXPECT_EQ(p[44], 3) << "inner tree page is a PI page";
        // Stops the descent on a wrong page type or past depth 8, so a looping link ends in a test
        // failure instead of endless recursion.
        if (p[44] != 3 || depth > 8) {
            return Stat{0, 0};
        }
        treePages.insert(pip);
        w.piPages++;
        EXPECT_EQ(U16(p, 64), 200);
        Stat s{0, 0};
        int used = 0;
        int counts[8] = {};
        for (int i = 0; i < 200; i++) {
            // PI items are 16 bytes: son at 0, free slots at 8, level bits at 12.
            const size_t o = 80 + 16 * i;
            const Uint64_t son = U64(p, o);
            if (None(son)) {
                continue;
            }
            used++;
            Stat c = Visit(segId, Pg(son), false, Pg(pip) | ((Uint64_t)i << 48), depth + 1, leaves, levels,
                           treePages, w);
            EXPECT_EQ(U32(p, o + 8), c.free) << "free slots of item " << i;
            EXPECT_EQ(p[o + 12], c.mask) << "level bits of item " << i;
            s.free += c.free;
            s.mask |= c.mask;
            for (int lv = 0; lv < 8; lv++) {
                // Counts items whose subtree has the level, not pages; with 200 items the total
                // fits the single byte compared below.
                counts[lv] += (p[o + 12] >> lv) & 1;
            }
        }
        EXPECT_EQ(U16(p, 66), used);
        for (int lv = 0; lv < 8; lv++) {
            EXPECT_EQ(p[68 + lv], counts[lv]) << "PI level count " << lv;
        }
        return s;
    }
};

} // namespace segtest
