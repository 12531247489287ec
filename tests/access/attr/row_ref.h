// A reference row-image encoder and decoder written from the row layout
// alone, for the tests to hold the codec against.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace rowref {

using Bytes = std::vector<uint8_t>;

// One attribute: its storage kind and, unless NULL, its in-memory value
// (raw bytes for the fixed kinds, the length word and bytes for kinds 0-2).
struct Attr {
    int kind;
    std::optional<Bytes> value;
};

// The width of a fixed kind, and 0 for the others. That 0 keeps kinds below 8 out of F and out of
// the width passes in encode and decode.
inline size_t fixed_width(int kind)
{
    return kind == 8 ? 1 : kind == 9 ? 2 : kind == 10 ? 4 : kind == 11 ? 8 : 0;
}

// The length word is little-endian and counts its own four bytes, so three data bytes give 7, 0,
// 0, 0 and then the data.
inline Bytes var_value(const Bytes &data)
{
    Bytes v(4);
    uint32_t L = (uint32_t)data.size() + 4;
    v[0] = (uint8_t)L, v[1] = (uint8_t)(L >> 8), v[2] = (uint8_t)(L >> 16), v[3] = (uint8_t)(L >> 24);
    v.insert(v.end(), data.begin(), data.end());
    return v;
}

// Drops the length word without reading it; mem must hold at least four bytes.
inline Bytes data_of(const Bytes &mem)
{
    return Bytes(mem.begin() + 4, mem.end());
}

// Zero suppression: bitmap bytes (least significant bit first), then the
// non-zero bytes.
inline void suppress(const Bytes &run, Bytes &bitmap, Bytes &nz)
{
    for (size_t k = 0; k < (run.size() + 7) / 8; k++) {
        uint8_t bits = 0;
        // The second test cuts the last group short: a run of 10 bytes gives two bitmap bytes, the
        // second using just its low two bits.
        for (size_t j = 0; j < 8 && 8 * k + j < run.size(); j++) {
            if (run[8 * k + j] != 0) {
                bits |= (uint8_t)(1u << j);
                nz.push_back(run[8 * k + j]);
            }
        }
        bitmap.push_back(bits);
    }
}

inline Bytes store(int kind, const Bytes &mem)
{
    Bytes out;
    if (kind == 0) {
        return data_of(mem);
    }
    if (kind == 1) {
        Bytes d = data_of(mem), bm, nz;
        suppress(d, bm, nz);
        if (d.size() < 128) {
            out.push_back((uint8_t)d.size());
        } else {
            // Past 127 bytes the value is kept plain when bitmap and non-zero bytes outgrow the
            // data; a tie stays suppressed. With 200 non-zero bytes, 2 + 25 + 200 exceeds 202, so
            // the header is 0xC0, 0xC8. The length has six bits in the first byte, so it must stay
            // below 16384.
            if (2 + bm.size() + nz.size() > d.size() + 2) {
                out = {(uint8_t)(0xC0 | (d.size() >> 8)), (uint8_t)(d.size() & 0xFF)};
                out.insert(out.end(), d.begin(), d.end());
                return out;
            }
            out = {(uint8_t)(0x80 | (d.size() >> 8)), (uint8_t)(d.size() & 0xFF)};
        }
        out.insert(out.end(), bm.begin(), bm.end());
        out.insert(out.end(), nz.begin(), nz.end());
        return out;
    }
    if (kind == 2) {
        Bytes d = data_of(mem);
        size_t t = 0;
        while (t < d.size() && d[d.size() - 1 - t] == ' ') {
            t++;
        }
        // The count of removed blanks goes in front: 5 is one byte, 300 is 0x81, 0x2C. The
        // two-byte form holds counts up to 32767.
        if (t < 128) {
            out.push_back((uint8_t)t);
        } else {
            out = {(uint8_t)(0x80 + (t >> 8)), (uint8_t)(t & 0xFF)};
        }
        out.insert(out.end(), d.begin(), d.end() - (long)t);
        return out;
    }
    if (kind >= 4 && kind <= 6) {
        // Trailing zero words are cut, whole words at a time, so an all-zero value stores nothing.
        // The size must be a multiple of 4, since each step reads four bytes.
        size_t last = 0;
        for (size_t w = 0; w < mem.size(); w += 4) {
            if (mem[w] | mem[w + 1] | mem[w + 2] | mem[w + 3]) {
                last = w + 4;
            }
        }
        return Bytes(mem.begin(), mem.begin() + (long)last);
    }
    return mem; // kind 7
}

inline Bytes encode(const std::vector<Attr> &row, bool quick = false)
{
    size_t N = row.size(), F = 0;
    for (auto &a : row) {
        F += fixed_width(a.kind);
    }
    // B counts the 8-byte groups that hold the fixed values and the null bits, and so is also the
    // bitmap's size in bytes. One kind 10 and one kind 8 give F = 5, plus one null byte, so B = 1.
    size_t B = (F + (N + 7) / 8 + 7) / 8;
    Bytes region(B * 8, 0);
    size_t off = 0;
    // Widest values come first, in row order within a width. A NULL still takes its slot, left
    // zero, so offsets depend on the kinds alone.
    for (size_t width : {8, 4, 2, 1}) {
        for (auto &a : row) {
            if (fixed_width(a.kind) == width) {
                if (a.value) {
                    memcpy(&region[off], a.value->data(), width);
                }
                off += width;
            }
        }
    }
    for (size_t i = 0; i < N; i++) {
        if (!row[i].value) {
            // Null bits run from the most significant bit down, opposite to the suppression
            // bitmap: attribute 9 is bit 0x40 of the second null byte.
            region[F + i / 8] |= (uint8_t)(0x80 >> (i % 8));
        }
    }
    Bytes bm, nz;
    if (quick) {
        // The quick form marks every byte as present and copies the region whole, zeros included;
        // decode reads both forms the same way.
        bm.assign(B, 0xFF);
        nz = region;
    } else {
        suppress(region, bm, nz);
    }
    Bytes skip;
    unsigned sum = 0;
    for (size_t b = 0; b < B; b++) {
        sum += (unsigned)__builtin_popcount(bm[b]);
        // After every fourth bitmap byte the running total of set bits is recorded in two bytes. A
        // last partial group gets no entry, so B = 9 gives two.
        if (b % 4 == 3) {
            skip.push_back((uint8_t)sum), skip.push_back((uint8_t)(sum >> 8));
        }
    }
    std::vector<Bytes> vals;
    for (auto &a : row) {
        if (a.kind < 8) {
            // A NULL adds an empty entry, which keeps the directory in step with the variable
            // attributes.
            vals.push_back(a.value ? store(a.kind, *a.value) : Bytes{});
        }
    }
    Bytes dir;
    size_t wide = 0;
    for (size_t j = 0; j < vals.size(); j++) {
        size_t d = 0;
        // Each entry is the distance from the value's start to the image's end. Distances never
        // grow along the row, so the two-byte entries come first and their count is enough to find
        // the rest: sizes 300 and 10 give 310 (0x36, 0x01), then 10.
        for (size_t k = j; k < vals.size(); k++) {
            d += vals[k].size();
        }
        if (d >= 256) {
            dir.push_back((uint8_t)d), dir.push_back((uint8_t)(d >> 8)), wide++;
        } else {
            dir.push_back((uint8_t)d);
        }
    }
    Bytes img;
    if (!vals.empty()) {
        img = dir;
        img.push_back(0);
    }
    for (auto *part : {&skip, &bm, &nz}) {
        img.insert(img.end(), part->begin(), part->end());
    }
    for (auto &v : vals) {
        img.insert(img.end(), v.begin(), v.end());
    }
    // The size is tested before the count is added, yet decode can test the final size: images
    // below 256 stay as they are and the others become at least 258. A wide entry implies at least
    // 256 bytes of values, so an image without the count has none.
    if (!vals.empty() && img.size() >= 256) {
        img.insert(img.begin(), {(uint8_t)wide, (uint8_t)(wide >> 8)});
    }
    return img;
}

// The values of an image of the given kinds (kinds 0-2 and 4-11).
inline std::vector<Attr> decode(const std::vector<int> &kinds, const Bytes &img)
{
    // The image holds neither kinds nor an attribute count, so kinds must match the encoded row in
    // order; F, V and B are rebuilt from them.
    size_t N = kinds.size(), F = 0, V = 0;
    for (int k : kinds) {
        F += fixed_width(k);
        V += k < 8 ? 1 : 0;
    }
    size_t B = (F + (N + 7) / 8 + 7) / 8;
    size_t pos = 0, wide = 0;
    std::vector<size_t> dist;
    if (V > 0) {
        if (img.size() >= 256) {
            wide = img[0] | (img[1] << 8);
            pos = 2;
        }
        for (size_t j = 0; j < V; j++) {
            if (j < wide) {
                dist.push_back(img[pos] | (img[pos + 1] << 8));
                pos += 2;
            } else {
                dist.push_back(img[pos++]);
            }
        }
        // Kept as an extra distance so that the last value also has an end.
        dist.push_back(img[pos++]); // the terminating 0
    }
    // Steps over the running totals, which this sequential reading does not need.
    pos += 2 * (B / 4);
    Bytes bm(img.begin() + (long)pos, img.begin() + (long)(pos + B));
    pos += B;
    Bytes region(B * 8, 0);
    for (size_t i = 0; i < B * 8; i++) {
        if (bm[i / 8] & (1u << (i % 8))) {
            region[i] = img[pos++];
        }
    }
    std::vector<Attr> out(N);
    size_t off = 0;
    // Must visit widths and attributes in the same order as encode. NULL slots are filled here too
    // and cleared in the last loop.
    for (size_t width : {8, 4, 2, 1}) {
        for (size_t i = 0; i < N; i++) {
            if (fixed_width(kinds[i]) == width) {
                out[i] = {kinds[i], Bytes(region.begin() + (long)off, region.begin() + (long)(off + width))};
                off += width;
            }
        }
    }
    size_t j = 0;
    for (size_t i = 0; i < N; i++) {
        bool isNull = region[F + i / 8] & (0x80 >> (i % 8));
        if (kinds[i] < 8) {
            Bytes st(img.end() - (long)dist[j], img.end() - (long)dist[j + 1]);
            j++;
            // Empty storage alone does not mean NULL, since an empty kind 0 value or an all-zero
            // kind 4 value also stores nothing; the null bit tells them apart.
            if (isNull && st.empty()) {
                out[i] = {kinds[i], std::nullopt};
                continue;
            }
            Bytes mem;
            int k = kinds[i];
            if (k == 0) {
                mem = var_value(st);
            } else if (k == 1) {
                size_t D, h = 1;
                bool plain = false;
                if (st[0] < 0x80) {
                    D = st[0];
                } else {
                    // The mask removes both flag bits from the length, and 0x40 then tells plain
                    // data from suppressed data.
                    D = ((st[0] & 0x3F) << 8) | st[1];
                    h = 2;
                    plain = st[0] & 0x40;
                }
                Bytes d(D, 0);
                if (plain) {
                    memcpy(d.data(), &st[h], D);
                } else {
                    // The non-zero bytes start after the bitmap; positions whose bit is clear keep
                    // the zero that d was filled with.
                    size_t nb = (D + 7) / 8, q = h + nb;
                    for (size_t x = 0; x < D; x++) {
                        if (st[h + x / 8] & (1u << (x % 8))) {
                            d[x] = st[q++];
                        }
                    }
                }
                mem = var_value(d);
            } else if (k == 2) {
                size_t T, h = 1;
                if (st[0] < 0x80) {
                    T = st[0];
                } else {
                    T = ((st[0] - 0x80) << 8) + st[1];
                    h = 2;
                }
                Bytes d(st.begin() + (long)h, st.end());
                d.insert(d.end(), T, ' ');
                mem = var_value(d);
            } else {
                // The full widths restore the zero words that store cut off.
                size_t width = k == 4 ? 64 : k == 5 ? 128 : k == 6 ? 256 : 12;
                mem = st;
                mem.resize(width, 0);
            }
            out[i] = {k, mem};
        } else if (isNull) {
            out[i].value.reset();
        }
    }
    return out;
}

} // namespace rowref
