// Comparisons of variable-length values: bytea, text, varchar and bpchar
// (by the collation), names, binary characters, binary numbers and bit
// strings.
#include <atomic>
#include <clocale>
#include <cstring>

#include "os/threadvar.h"
#include "src/utils/util/ut_threadvar.h"
#include "src/os/os_heap.h"
#include "src/utils/mmgr/mcxt.h"
#include "src/utils/util/simp_cmp.h"
#include "src/utils/util/simp_cmp_load.h"

// Texts shorter than this are copied to the stack for strcoll.
#define VARSTR_STACK_BUF 1024

// -1 until first asked, then 0 or 1.  Every thread that asks stores the
// same answer, so a relaxed atomic is enough.
static std::atomic<Int_t> result{-1};

Bool_t lc_collate_is_c(void)
{
    Int_t r = result.load(std::memory_order_relaxed);

    if (r < 0) {
        const char *loc = setlocale(LC_COLLATE, nullptr);
        r = (loc != nullptr && (strcmp(loc, "C") == 0 || strcmp(loc, "POSIX") == 0)) ? 1 : 0;
        result.store(r, std::memory_order_relaxed);
    }
    return r ? TRUE : FALSE;
}

static Int_t varstr_cmp_bytes(const char *a, Int_t la, const char *b, Int_t lb)
{
    Int_t r = strncmp(a, b, (size_t)(la < lb ? la : lb));

    if (r != 0)
        return r;
    return simp_order(la, lb);
}

// A zero-terminated copy of a value for strcoll: on the stack when short,
// else in the thread's current memory context.
class VarstrCopy {
public:
    VarstrCopy(const char *s, Int_t len)
    {
        if (len < VARSTR_STACK_BUF) {
            m_p = m_buf;
        } else {
            MemoryContext cxt = UTVars() ? UTVars()->pCurrentMemoryContext : nullptr;
            m_p = cxt ? (char *)MemoryContextAlloc(cxt, (Size_t)len + 1) : nullptr;
            m_bHeap = m_p != nullptr;
        }
        if (m_p) {
            memcpy(m_p, s, (size_t)len);
            m_p[len] = '\0';
        }
    }
    ~VarstrCopy()
    {
        if (m_bHeap)
            OSFreeHeap(m_p);
    }
    VarstrCopy(const VarstrCopy &) = delete;
    VarstrCopy &operator=(const VarstrCopy &) = delete;

    const char *get() const { return m_p; }

private:
    char m_buf[VARSTR_STACK_BUF];
    char *m_p = nullptr;
    bool m_bHeap = false;
};

// In the "C" collation: bytes up to the shorter length (a zero byte ends
// them), then the lengths.  Otherwise strcoll of zero-terminated copies,
// strcmp breaking its ties.  When no memory context can hold a long copy,
// the byte order is used.
Int_t varstr_cmp(const char *a, Int_t la, const char *b, Int_t lb)
{
    if (lc_collate_is_c())
        return varstr_cmp_bytes(a, la, b, lb);

    VarstrCopy ca(a, la);
    VarstrCopy cb(b, lb);
    if (ca.get() == nullptr || cb.get() == nullptr)
        return varstr_cmp_bytes(a, la, b, lb);

    Int_t r = strcoll(ca.get(), cb.get());
    if (r == 0)
        r = strcmp(ca.get(), cb.get());
    return r;
}

Int_t Truelen(const char *s, Int_t len)
{
    while (len > 0 && s[len - 1] == ' ')
        len--;
    return len;
}

Int_t Binary_Truelen(const unsigned char *s, Int_t len)
{
    while (len > 0 && s[len - 1] == 0)
        len--;
    return len;
}

Int_t valid_len(const unsigned char *s, Int_t len)
{
    Int_t zeros = 0;

    while (zeros < len && s[zeros] == 0)
        zeros++;
    return zeros;
}

Int_t bytea_simp_cmp(Caddr_t a, Caddr_t b)
{
    Int_t la = simp_varlena_len(a, VARHDRSZ);
    Int_t lb = simp_varlena_len(b, VARHDRSZ);
    int r = memcmp(a + VARHDRSZ, b + VARHDRSZ, (size_t)(la < lb ? la : lb));

    if (r != 0)
        return r;
    return simp_order(la, lb);
}

Int_t name_simp_cmp(Caddr_t a, Caddr_t b)
{
    return strncmp((const char *)a, (const char *)b, NAMEDATALEN);
}

Int_t text_simp_cmp(Caddr_t a, Caddr_t b)
{
    return varstr_cmp((const char *)a + VARHDRSZ, simp_varlena_len(a, VARHDRSZ), (const char *)b + VARHDRSZ,
                      simp_varlena_len(b, VARHDRSZ));
}

Int_t varchar_simp_cmp(Caddr_t a, Caddr_t b)
{
    return text_simp_cmp(a, b);
}

Int_t bpchar_simp_cmp(Caddr_t a, Caddr_t b)
{
    const char *da = (const char *)a + VARHDRSZ;
    const char *db = (const char *)b + VARHDRSZ;

    return varstr_cmp(da, Truelen(da, simp_varlena_len(a, VARHDRSZ)), db,
                      Truelen(db, simp_varlena_len(b, VARHDRSZ)));
}

// Significant bytes (trailing zeros left out) compared from the last one
// backwards over the shorter length; then the longer is larger.
Int_t binchar_cmp(const unsigned char *a, Int_t la, const unsigned char *b, Int_t lb)
{
    Int_t sa = Binary_Truelen(a, la);
    Int_t sb = Binary_Truelen(b, lb);
    Int_t n = sa < sb ? sa : sb;

    for (Int_t i = 1; i <= n; i++) {
        unsigned char ca = a[sa - i];
        unsigned char cb = b[sb - i];
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    return simp_order(sa, sb);
}

Int_t binchar_simp_cmp(Caddr_t a, Caddr_t b)
{
    return binchar_cmp(a + VARHDRSZ, simp_varlena_len(a, VARHDRSZ), b + VARHDRSZ,
                       simp_varlena_len(b, VARHDRSZ));
}

// An unsigned big-endian number: leading zero bytes do not count.
Int_t varbinary_simp_cmp(Caddr_t a, Caddr_t b)
{
    const unsigned char *da = a + VARHDRSZ;
    const unsigned char *db = b + VARHDRSZ;
    Int_t la = simp_varlena_len(a, VARHDRSZ);
    Int_t lb = simp_varlena_len(b, VARHDRSZ);
    Int_t za = valid_len(da, la);
    Int_t zb = valid_len(db, lb);

    da += za;
    la -= za;
    db += zb;
    lb -= zb;
    if (la != lb)
        return simp_order(la, lb);
    for (Int_t i = 0; i < la; i++) {
        if (da[i] != db[i])
            return da[i] < db[i] ? -1 : 1;
    }
    return 0;
}

Int_t bit_cmp(const VarBit *a, const VarBit *b)
{
    Int_t ba = simp_varlena_len(a, VARBITHDRSZ);
    Int_t bb = simp_varlena_len(b, VARBITHDRSZ);
    int r = memcmp((const char *)a + VARBITHDRSZ, (const char *)b + VARBITHDRSZ, (size_t)(ba < bb ? ba : bb));

    if (r != 0)
        return r;
    return simp_order(simp_load<Int32_t>((const char *)a + 4), simp_load<Int32_t>((const char *)b + 4));
}

Int_t bit_simp_cmp(Caddr_t a, Caddr_t b)
{
    return bit_cmp((const VarBit *)a, (const VarBit *)b);
}
