// The one byte coder of the program.
//
// Every integer that crosses a file, a pipe or a socket is written and read
// here: fixed-width little- and big-endian get/put on raw bytes, and a bounded
// reader and writer that check each step against the end of their buffer.
// Nothing above this header casts a struct over bytes read from outside, and
// nothing trusts a stored length before it has been checked against the bytes
// that are really there.
//
//   kv_get_le32(p)            plain load, caller has checked the bounds
//   KvReader r{buf, len};     bounded reads: r.le32(&v) is false when fewer
//                             than 4 bytes remain, and every later read then
//                             fails too (r.ok() stays false)
//   KvWriter w{buf, cap};     bounded writes, same rule
#pragma once

#include <cstddef>
#include <cstring>

#include "os/types.h"

inline Uint16_t kv_get_le16(const void *p)
{
    const Uint8_t *b = (const Uint8_t *)p;
    return (Uint16_t)(b[0] | (b[1] << 8));
}

inline Uint32_t kv_get_le32(const void *p)
{
    const Uint8_t *b = (const Uint8_t *)p;
    return (Uint32_t)b[0] | ((Uint32_t)b[1] << 8) | ((Uint32_t)b[2] << 16) | ((Uint32_t)b[3] << 24);
}

inline Uint64_t kv_get_le64(const void *p)
{
    return (Uint64_t)kv_get_le32(p) | ((Uint64_t)kv_get_le32((const Uint8_t *)p + 4) << 32);
}

inline Uint16_t kv_get_be16(const void *p)
{
    const Uint8_t *b = (const Uint8_t *)p;
    return (Uint16_t)((b[0] << 8) | b[1]);
}

inline Uint32_t kv_get_be32(const void *p)
{
    const Uint8_t *b = (const Uint8_t *)p;
    return ((Uint32_t)b[0] << 24) | ((Uint32_t)b[1] << 16) | ((Uint32_t)b[2] << 8) | (Uint32_t)b[3];
}

inline Uint64_t kv_get_be64(const void *p)
{
    return ((Uint64_t)kv_get_be32(p) << 32) | (Uint64_t)kv_get_be32((const Uint8_t *)p + 4);
}

inline void kv_put_le16(void *p, Uint16_t v)
{
    Uint8_t *b = (Uint8_t *)p;
    b[0] = (Uint8_t)v;
    b[1] = (Uint8_t)(v >> 8);
}

inline void kv_put_le32(void *p, Uint32_t v)
{
    Uint8_t *b = (Uint8_t *)p;
    b[0] = (Uint8_t)v;
    b[1] = (Uint8_t)(v >> 8);
    b[2] = (Uint8_t)(v >> 16);
    b[3] = (Uint8_t)(v >> 24);
}

inline void kv_put_le64(void *p, Uint64_t v)
{
    kv_put_le32(p, (Uint32_t)v);
    kv_put_le32((Uint8_t *)p + 4, (Uint32_t)(v >> 32));
}

inline void kv_put_be16(void *p, Uint16_t v)
{
    Uint8_t *b = (Uint8_t *)p;
    b[0] = (Uint8_t)(v >> 8);
    b[1] = (Uint8_t)v;
}

inline void kv_put_be32(void *p, Uint32_t v)
{
    Uint8_t *b = (Uint8_t *)p;
    b[0] = (Uint8_t)(v >> 24);
    b[1] = (Uint8_t)(v >> 16);
    b[2] = (Uint8_t)(v >> 8);
    b[3] = (Uint8_t)v;
}

inline void kv_put_be64(void *p, Uint64_t v)
{
    kv_put_be32(p, (Uint32_t)(v >> 32));
    kv_put_be32((Uint8_t *)p + 4, (Uint32_t)v);
}

// A bounded cursor over bytes read from outside. A read that would pass the
// end fails, leaves its output untouched and poisons the cursor, so a decoder
// can make a run of reads and test ok() once at the end.
struct KvReader {
    const Uint8_t *p;
    const Uint8_t *end;
    bool good = true;

    KvReader(const void *buf, size_t len) : p((const Uint8_t *)buf), end((const Uint8_t *)buf + len) {}

    bool ok() const { return good; }
    size_t left() const { return good ? (size_t)(end - p) : 0; }
    size_t offset(const void *base) const { return (size_t)(p - (const Uint8_t *)base); }

    // Makes n bytes available and moves past them; NULL (and poisoned) when
    // fewer remain.
    const Uint8_t *take(size_t n)
    {
        if (!good || (size_t)(end - p) < n) {
            good = false;
            return nullptr;
        }
        const Uint8_t *at = p;
        p += n;
        return at;
    }
    bool skip(size_t n) { return take(n) != nullptr; }
    bool bytes(void *out, size_t n)
    {
        const Uint8_t *at = take(n);
        if (at != nullptr && n != 0) {
            memcpy(out, at, n);
        }
        return at != nullptr;
    }
    bool u8(Uint8_t *v)
    {
        const Uint8_t *at = take(1);
        if (at != nullptr) {
            *v = *at;
        }
        return at != nullptr;
    }
#define KV_READER_FIXED(name, type, get)                                                                     \
    bool name(type *v)                                                                                       \
    {                                                                                                        \
        const Uint8_t *at = take(sizeof(type));                                                              \
        if (at != nullptr) {                                                                                 \
            *v = get(at);                                                                                    \
        }                                                                                                    \
        return at != nullptr;                                                                                \
    }
    KV_READER_FIXED(le16, Uint16_t, kv_get_le16)
    KV_READER_FIXED(le32, Uint32_t, kv_get_le32)
    KV_READER_FIXED(le64, Uint64_t, kv_get_le64)
    KV_READER_FIXED(be16, Uint16_t, kv_get_be16)
    KV_READER_FIXED(be32, Uint32_t, kv_get_be32)
    KV_READER_FIXED(be64, Uint64_t, kv_get_be64)
#undef KV_READER_FIXED
};

// The writing side: a put that would pass the capacity fails and poisons the
// writer, so a format is never written half.
struct KvWriter {
    Uint8_t *p;
    Uint8_t *end;
    bool good = true;

    KvWriter(void *buf, size_t cap) : p((Uint8_t *)buf), end((Uint8_t *)buf + cap) {}

    bool ok() const { return good; }
    size_t left() const { return good ? (size_t)(end - p) : 0; }

    Uint8_t *reserve(size_t n)
    {
        if (!good || (size_t)(end - p) < n) {
            good = false;
            return nullptr;
        }
        Uint8_t *at = p;
        p += n;
        return at;
    }
    bool bytes(const void *in, size_t n)
    {
        Uint8_t *at = reserve(n);
        if (at != nullptr && n != 0) {
            memcpy(at, in, n);
        }
        return at != nullptr;
    }
    // Moves past n bytes and leaves them as the buffer holds them.
    bool skip(size_t n) { return reserve(n) != nullptr; }
    bool zeros(size_t n)
    {
        Uint8_t *at = reserve(n);
        if (at != nullptr && n != 0) {
            memset(at, 0, n);
        }
        return at != nullptr;
    }
    bool u8(Uint8_t v) { return bytes(&v, 1); }
#define KV_WRITER_FIXED(name, type, put)                                                                     \
    bool name(type v)                                                                                        \
    {                                                                                                        \
        Uint8_t *at = reserve(sizeof(type));                                                                 \
        if (at != nullptr) {                                                                                 \
            put(at, v);                                                                                      \
        }                                                                                                    \
        return at != nullptr;                                                                                \
    }
    KV_WRITER_FIXED(le16, Uint16_t, kv_put_le16)
    KV_WRITER_FIXED(le32, Uint32_t, kv_put_le32)
    KV_WRITER_FIXED(le64, Uint64_t, kv_put_le64)
    KV_WRITER_FIXED(be16, Uint16_t, kv_put_be16)
    KV_WRITER_FIXED(be32, Uint32_t, kv_put_be32)
    KV_WRITER_FIXED(be64, Uint64_t, kv_put_be64)
#undef KV_WRITER_FIXED
};
