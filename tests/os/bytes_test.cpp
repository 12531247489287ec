// The byte coder: fixed-width values against byte strings written out by
// hand, and the bounded reader and writer at and past the ends of their
// buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "os/bytes.h"

namespace {

std::string hex(const Uint8_t *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

TEST(Bytes, FixedWidthValuesLieInTheirByteOrder)
{
    Uint8_t b[9] = {};
    // Put at an odd address, so no alignment is assumed.
    kv_put_le16(b + 1, 0x0102);
    EXPECT_EQ(hex(b + 1, 2), "0201");
    kv_put_be16(b + 1, 0x0102);
    EXPECT_EQ(hex(b + 1, 2), "0102");
    kv_put_le32(b + 1, 0x01020304u);
    EXPECT_EQ(hex(b + 1, 4), "04030201");
    kv_put_be32(b + 1, 0x01020304u);
    EXPECT_EQ(hex(b + 1, 4), "01020304");
    kv_put_le64(b + 1, 0x0102030405060708ull);
    EXPECT_EQ(hex(b + 1, 8), "0807060504030201");
    kv_put_be64(b + 1, 0x0102030405060708ull);
    EXPECT_EQ(hex(b + 1, 8), "0102030405060708");
    EXPECT_EQ(b[0], 0); // nothing written before the place

    // Top bits set: no sign extension on the way back.
    const Uint8_t hi[8] = {0xF1, 0xE2, 0xD3, 0xC4, 0xB5, 0xA6, 0x97, 0x88};
    EXPECT_EQ(kv_get_le16(hi), 0xE2F1u);
    EXPECT_EQ(kv_get_be16(hi), 0xF1E2u);
    EXPECT_EQ(kv_get_le32(hi), 0xC4D3E2F1u);
    EXPECT_EQ(kv_get_be32(hi), 0xF1E2D3C4u);
    EXPECT_EQ(kv_get_le64(hi), 0x8897A6B5C4D3E2F1ull);
    EXPECT_EQ(kv_get_be64(hi), 0xF1E2D3C4B5A69788ull);
}

TEST(Bytes, ReaderStopsAtTheEndAndStaysStopped)
{
    const Uint8_t buf[7] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    KvReader r(buf, sizeof buf);
    Uint16_t w = 0;
    Uint32_t d = 0;
    ASSERT_TRUE(r.le16(&w));
    EXPECT_EQ(w, 0x0201);
    ASSERT_TRUE(r.be32(&d));
    EXPECT_EQ(d, 0x03040506u);
    EXPECT_EQ(r.left(), 1u);
    EXPECT_EQ(r.offset(buf), 6u);

    // One byte left: a 2-byte read fails, leaves its output alone and
    // poisons the reader, so the byte that is there is not read either.
    w = 0xAAAA;
    EXPECT_FALSE(r.le16(&w));
    EXPECT_EQ(w, 0xAAAA);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.left(), 0u);
    Uint8_t c = 0;
    EXPECT_FALSE(r.u8(&c));
    EXPECT_EQ(c, 0);
}

TEST(Bytes, StoredLengthsAreCheckedAgainstTheBytesThatAreThere)
{
    // A length-prefixed text, as a reader meets it: the length word says 5,
    // 3 bytes follow.
    const Uint8_t rec[] = {0x05, 0x00, 0x00, 0x00, 'a', 'b', 'c'};
    struct Case {
        const char *szName;
        size_t len; // bytes of rec the reader is given
        bool bOk;
    };
    const Case aCases[] = {
        {"length past the end", sizeof rec, false},
        {"no room for the length word", 3, false},
        {"empty buffer", 0, false},
    };
    for (const Case &c : aCases) {
        KvReader r(rec, c.len);
        Uint32_t n = 0;
        char out[8] = {};
        bool bOk = r.le32(&n) && r.bytes(out, n);
        EXPECT_EQ(bOk, c.bOk) << c.szName;
        EXPECT_STREQ(out, "") << c.szName;
    }
    // take() never hands out a pointer past the end, however large the ask.
    KvReader r(rec, sizeof rec);
    EXPECT_EQ(r.take((size_t)-1), nullptr);
    EXPECT_FALSE(r.skip(0)); // poisoned: even an empty step fails now
    KvReader r2(rec, sizeof rec);
    EXPECT_TRUE(r2.skip(7));
    EXPECT_TRUE(r2.skip(0));
    EXPECT_FALSE(r2.skip(1));
}

TEST(Bytes, WriterNeverWritesHalfAValue)
{
    Uint8_t buf[6];
    memset(buf, 0xEE, sizeof buf);
    KvWriter w(buf, 5);
    ASSERT_TRUE(w.be32(0x11223344u));
    EXPECT_FALSE(w.le16(0x5566)); // 1 byte left
    EXPECT_FALSE(w.ok());
    EXPECT_FALSE(w.u8(0x77)); // poisoned
    EXPECT_EQ(hex(buf, 6), "11223344eeee");

    KvWriter w2(buf, sizeof buf);
    ASSERT_TRUE(w2.u8(1));
    ASSERT_TRUE(w2.skip(2)); // left as it was
    ASSERT_TRUE(w2.zeros(1));
    ASSERT_TRUE(w2.bytes("xy", 2));
    EXPECT_EQ(w2.left(), 0u);
    EXPECT_EQ(hex(buf, 6), "01223300" + hex((const Uint8_t *)"xy", 2));
}

TEST(Bytes, ReaderAndWriterAgreeOnEveryWidth)
{
    Uint8_t buf[2 + 4 + 8 + 2 + 4 + 8 + 1];
    KvWriter w(buf, sizeof buf);
    ASSERT_TRUE(w.le16(0xBEEF) && w.le32(0xDEADBEEFu) && w.le64(0x0123456789ABCDEFull) && w.be16(0xBEEF) &&
                w.be32(0xDEADBEEFu) && w.be64(0x0123456789ABCDEFull) && w.u8(0x99));
    EXPECT_EQ(w.left(), 0u);
    KvReader r(buf, sizeof buf);
    Uint16_t a16 = 0, b16 = 0;
    Uint32_t a32 = 0, b32 = 0;
    Uint64_t a64 = 0, b64 = 0;
    Uint8_t c = 0;
    ASSERT_TRUE(r.le16(&a16) && r.le32(&a32) && r.le64(&a64) && r.be16(&b16) && r.be32(&b32) &&
                r.be64(&b64) && r.u8(&c));
    EXPECT_EQ(a16, 0xBEEF);
    EXPECT_EQ(b16, 0xBEEF);
    EXPECT_EQ(a32, 0xDEADBEEFu);
    EXPECT_EQ(b32, 0xDEADBEEFu);
    EXPECT_EQ(a64, 0x0123456789ABCDEFull);
    EXPECT_EQ(b64, 0x0123456789ABCDEFull);
    EXPECT_EQ(c, 0x99);
    EXPECT_EQ(r.left(), 0u);
    // The two orders differ on the same bytes.
    EXPECT_EQ(kv_get_be16(buf), 0xEFBE);
}

} // namespace
