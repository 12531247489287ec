// Dynamic hash table with linear hashing.
#include "src/utils/hash/dynahash.h"

#include <cstring>
#include <mutex>

#include "os/threadvar.h"
#include "src/utils/util/ut_threadvar.h"
#include "src/os/os_elog.h"
#include "src/os/os_heap.h"
#include "src/utils/hash/hashfn.h"

namespace {

// The process-wide saved position of HASH_FIND_SAVE.
struct SaveState {
    // Makes the two pointers change hands as a pair; it does not protect the table they point
    // into.
    std::mutex mtx;
    HASHELEMENT *currElem = NULL;
    // Address of the link that leads to currElem, so the removal needs no second walk of the
    // chain.
    HASHELEMENT **prevElemPtr = NULL;
};
SaveState m_saveState;

// Rounds the entry up to a multiple of 8 so that elements cut from one block stay aligned: an
// entry of 20 bytes takes 24 behind the element header.
inline Size_t dh_element_size(const HASHHDR *hctl)
{
    return sizeof(HASHELEMENT) + ((hctl->entrysize + 7) & ~(Size_t)7);
}

// Goes by the comparison function, so a table with its own match function has its keys copied as
// keysize raw bytes.
inline bool dh_string_keys(const HTAB *hashp)
{
    return hashp->match == string_compare;
}

int dh_memcmp(const void *key1, const void *key2, Size_t keysize)
{
    return memcmp(key1, key2, keysize);
}

// Maps a hash to one of the buckets existing now, whose number need not be a power of two. With
// buckets 0 to 4, high_mask is 7 and low_mask is 3: hash 12 gives bucket 4, while hash 13 gives 5,
// which does not exist yet and folds to 1, the bucket that will later be split to make 5.
Uint32_t dh_call_hash(const HTAB *hashp, const void *key)
{
    const HASHHDR *hctl = hashp->hctl;
    Uint32_t h = hashp->hash(key, hctl->keysize);
    Uint32_t bucket = h & hctl->high_mask;
    if (bucket > hctl->max_bucket)
        bucket &= hctl->low_mask;
    return bucket;
}

void dh_report_missing_segment(void)
{
    ELOGSetLastError_(HASH_ERR_MISSING_SEGMENT);
}

// The bucket head of a live bucket, or NULL (reported) when its segment is
// missing.
HASHBUCKET *dh_bucket_head(HTAB *hashp, Uint32_t bucket)
{
    HASHHDR *hctl = hashp->hctl;
    Int_t segnum = (Int_t)(bucket >> hctl->sshift);
    HASHSEGMENT seg = segnum < hctl->dsize ? hashp->dir[segnum] : NULL;
    if (seg == NULL) {
        dh_report_missing_segment();
        return NULL;
    }
    // The mask works because the segment size is a power of two. With 256 buckets to a segment,
    // bucket 300 is entry 44 of segment 1.
    return &seg[bucket & (Uint32_t)(hctl->ssize - 1)];
}

HASHSEGMENT dh_seg_alloc(HTAB *hashp)
{
    Size_t dwSize = sizeof(HASHBUCKET) * (Size_t)hashp->hctl->ssize;
    HASHSEGMENT seg = (HASHSEGMENT)hashp->alloc(hashp->hcxt, dwSize);
    // Zeroed bucket heads are empty chains.
    if (seg != NULL)
        memset(seg, 0, dwSize);
    return seg;
}

// Doubles the directory; false leaves it as it was.
bool dh_dir_realloc(HTAB *hashp)
{
    HASHHDR *hctl = hashp->hctl;
    // A table created with a directory limit keeps the directory it started with.
    if (hctl->max_dsize != NO_MAX_DSIZE)
        return false;
    Int_t new_dsize = hctl->dsize * 2;
    Size_t dwOld = sizeof(HASHSEGMENT) * (Size_t)hctl->dsize;
    Size_t dwNew = sizeof(HASHSEGMENT) * (Size_t)new_dsize;
    HASHSEGMENT *dir = (HASHSEGMENT *)hashp->alloc(hashp->hcxt, dwNew);
    if (dir == NULL)
        return false;
    memcpy(dir, hashp->dir, dwOld);
    // Clearing the new half lets dh_bucket_head recognize segments not yet allocated.
    memset((char *)dir + dwOld, 0, dwNew - dwOld);
    // Only the table's own allocator is known to hand out heap blocks.
    if (hashp->alloc == DynaHashAlloc)
        OSFreeHeap(hashp->dir);
    hashp->dir = dir;
    hctl->dsize = new_dsize;
    return true;
}

// Adds one bucket and splits the bucket it shares its low bits with.
void dh_expand_table(HTAB *hashp)
{
    HASHHDR *hctl = hashp->hctl;
    Uint32_t new_bucket = hctl->max_bucket + 1;
    Int_t new_segnum = (Int_t)(new_bucket >> hctl->sshift);
    Uint32_t new_segndx = new_bucket & (Uint32_t)(hctl->ssize - 1);

    // These steps can fail, so they come before max_bucket changes. On failure the table keeps its
    // bucket count and goes on working with longer chains.
    if (new_segnum >= hctl->nsegs) {
        if (new_segnum >= hctl->dsize && !dh_dir_realloc(hashp))
            return;
        HASHSEGMENT seg = dh_seg_alloc(hashp);
        if (seg == NULL)
            return;
        hashp->dir[new_segnum] = seg;
        hctl->nsegs++;
    }

    hctl->max_bucket = new_bucket;
    // The new bucket's keys have so far been folded into this one: with low_mask 3, new bucket 4
    // splits bucket 0 and new bucket 6 splits bucket 2.
    Uint32_t old_bucket = new_bucket & hctl->low_mask;
    // The table has outgrown its masks and a new doubling starts. Adding bucket 8 with masks 3 and
    // 7 makes them 7 and 15. This must precede the rehashing below, which uses the new masks.
    if (new_bucket > hctl->high_mask) {
        hctl->low_mask = hctl->high_mask;
        hctl->high_mask = new_bucket | hctl->low_mask;
    }

    HASHBUCKET *oldlink = dh_bucket_head(hashp, old_bucket);
    HASHBUCKET *newlink = &hashp->dir[new_segnum][new_segndx];
    if (oldlink == NULL)
        return;
    HASHELEMENT *elem = *oldlink;
    // Both chains keep their order.
    while (elem != NULL) {
        HASHELEMENT *next = elem->link;
        // With bucket 0 splitting into 0 and 4 under high_mask 7, hash 8 stays in 0 and hash 12
        // moves to 4. Elements are relinked and not copied, so pointers to entries stay valid.
        if (dh_call_hash(hashp, ELEMENTKEY(elem)) == old_bucket) {
            *oldlink = elem;
            oldlink = &elem->link;
        } else {
            *newlink = elem;
            newlink = &elem->link;
        }
        elem = next;
    }
    *oldlink = NULL;
    *newlink = NULL;
}

// Puts HASH_ELEMENTS_PER_ALLOC new elements on the free list.
bool dh_element_alloc(HTAB *hashp)
{
    HASHHDR *hctl = hashp->hctl;
    Size_t dwElem = dh_element_size(hctl);
    // One allocation is cut into many elements. They are not freed singly: a removed element
    // returns to the free list for a later insertion.
    char *block = (char *)hashp->alloc(hashp->hcxt, dwElem * HASH_ELEMENTS_PER_ALLOC);
    if (block == NULL)
        return false;
    for (int i = 0; i < HASH_ELEMENTS_PER_ALLOC; i++) {
        HASHELEMENT *elem = (HASHELEMENT *)(block + dwElem * (Size_t)i);
        elem->link = hctl->freeList;
        hctl->freeList = elem;
    }
    return true;
}

bool dh_init_htab(HTAB *hashp, Int_t nelem)
{
    HASHHDR *hctl = hashp->hctl;
    // Enough buckets for nelem at the fill factor, rounded up to a power of two: 1000 elements at
    // factor 4 need 250 and get 256. An nelem of 0 gives one bucket.
    Int_t nbuckets = (Int_t)1 << my_log2((nelem - 1) / hctl->ffactor + 1);
    hctl->max_bucket = hctl->low_mask = (Uint32_t)(nbuckets - 1);
    // One bit wider than low_mask, ready for the first expansion.
    hctl->high_mask = (Uint32_t)((nbuckets << 1) - 1);

    Int_t nsegs = (Int_t)1 << my_log2((nbuckets - 1) / hctl->ssize + 1);
    // The directory must hold the initial segments, even if the requested size is smaller.
    if (nsegs > hctl->dsize)
        hctl->dsize = nsegs;

    Size_t dwDir = sizeof(HASHSEGMENT) * (Size_t)hctl->dsize;
    hashp->dir = (HASHSEGMENT *)hashp->alloc(hashp->hcxt, dwDir);
    if (hashp->dir == NULL)
        return false;
    memset(hashp->dir, 0, dwDir);
    for (Int_t i = 0; i < nsegs; i++) {
        // A failure part way leaves the earlier segments in place; hash_create then deletes the
        // whole context.
        hashp->dir[i] = dh_seg_alloc(hashp);
        if (hashp->dir[i] == NULL)
            return false;
        hctl->nsegs++;
    }
    return true;
}

// The context must be deleted by the counterpart of the function that created it, which depends on
// whether the table is global.
void dh_delete_context(Bool_t bIsGlobalHash, MemoryContext context)
{
    if (bIsGlobalHash)
        GlobalMemoryContextDelete(context);
    else
        MemoryContextDelete(context);
}

} // namespace

// The default allocator. dh_dir_realloc compares against its address to decide whether an old
// directory can be freed.
void *DynaHashAlloc(MemoryContext context, Size_t size)
{
    return MemoryContextAlloc(context, size);
}

// Compares at most keysize - 1 characters, so with a keysize of 8 two keys that differ after the
// seventh are equal. A keysize of 0 is handled first because subtracting 1 would wrap to a huge
// length.
int string_compare(const void *key1, const void *key2, Size_t keysize)
{
    if (keysize == 0)
        return 0;
    return strncmp((const char *)key1, (const char *)key2, keysize - 1);
}

// Rounds up: 5 and 8 both give 3, while 1 and anything lower give 0.
Int_t my_log2(Int_t num)
{
    Int_t i = 0;
    Int_t limit = 1;
    // Beyond 2^62 the next power does not fit: answer 63.
    while (limit < num && i < 63) {
        i++;
        limit = i < 63 ? (Int_t)1 << i : INT64_MAX;
    }
    return i;
}

// Estimates a directory size for num_entries at one entry per bucket, doubling from DEF_DIRSIZE
// until the segments fit. With 256 buckets to a segment, 1000 entries need 1024 buckets and so 4
// segments.
Int_t hash_select_dirsize(Int_t num_entries)
{
    Int_t nBuckets = (Int_t)1 << my_log2(num_entries);
    Int_t nSegments = (Int_t)1 << my_log2((nBuckets - 1) / DEF_SEGSIZE + 1);
    Int_t nDirEntries = DEF_DIRSIZE;
    while (nDirEntries < nSegments)
        nDirEntries <<= 1;
    return nDirEntries;
}

// Creates a memory context for the table first and passes it to each allocation, so later failures
// clean up by deleting it. The flags say which fields of info are read; with no flags set, info is
// not touched.
HTAB *hash_create(Bool_t bIsGlobalHash, const char *tabname, Int_t nelem, HASHCTL *info, Int_t flags)
{
    MemoryContext parent;
    if (flags & HASH_CONTEXT)
        parent = info->hcxt;
    else
        parent = bIsGlobalHash ? GlobalTopMemoryContext : UTVars()->pTopMemoryContext;
    if (parent == NULL)
        return NULL;

    MemoryContext hcxt = bIsGlobalHash ? GlobalAllocSetContextCreate(parent, tabname, 0, 0, 0)
                                       : AllocSetContextCreate(parent, tabname, 0, 0, 0);
    if (hcxt == NULL)
        return NULL;

    Size_t dwName = strlen(tabname) + 1;
    // One allocation holds the table and, directly behind it, its own copy of the name.
    HTAB *hashp = (HTAB *)DynaHashAlloc(hcxt, sizeof(HTAB) + dwName);
    if (hashp == NULL) {
        dh_delete_context(bIsGlobalHash, hcxt);
        return NULL;
    }
    memset(hashp, 0, sizeof(HTAB));
    hashp->tabname = (String_t)(hashp + 1);
    memcpy(hashp->tabname, tabname, dwName);
    hashp->bIsGlobalHash = bIsGlobalHash;
    hashp->isshared = FALSE;
    hashp->hcxt = hcxt;

    hashp->hash = (flags & HASH_FUNCTION) ? info->hash : string_hash;
    // A custom hash without HASH_COMPARE gets a bytewise comparison, so string keys would then
    // have to match over the full keysize, bytes after the terminator included.
    if (flags & HASH_COMPARE)
        hashp->match = info->match;
    else if (hashp->hash == string_hash)
        hashp->match = string_compare;
    else
        hashp->match = dh_memcmp;
    // The table struct came from DynaHashAlloc; the header, directory, segments and elements come
    // from this allocator.
    hashp->alloc = (flags & HASH_ALLOC) ? info->alloc : DynaHashAlloc;

    HASHHDR *hctl = (HASHHDR *)hashp->alloc(hcxt, sizeof(HASHHDR));
    if (hctl == NULL) {
        dh_delete_context(bIsGlobalHash, hcxt);
        return NULL;
    }
    hashp->hctl = hctl;
    memset(hctl, 0, sizeof(HASHHDR));
    // Defaults come first, then the flagged values from info replace them.
    hctl->dsize = DEF_DIRSIZE;
    hctl->ssize = DEF_SEGSIZE;
    hctl->sshift = DEF_SEGSIZE_SHIFT;
    hctl->ffactor = DEF_FFACTOR;
    hctl->keysize = 8;
    hctl->entrysize = 16;
    hctl->max_dsize = NO_MAX_DSIZE;
    hctl->freeList = NULL;

    if (flags & HASH_SEGMENT) {
        hctl->ssize = info->ssize;
        // The shift and the size must describe the same power of two, because bucket addressing
        // uses both. A size of 64 gives a shift of 6.
        hctl->sshift = my_log2(info->ssize);
    }
    if (flags & HASH_DIRSIZE) {
        hctl->dsize = info->dsize;
        hctl->max_dsize = info->max_dsize;
    }
    if (flags & HASH_FFACTOR)
        hctl->ffactor = info->ffactor;
    if (flags & HASH_ELEM) {
        hctl->keysize = info->keysize;
        hctl->entrysize = info->entrysize;
    }

    // The sizing divides by the fill factor and the segment size, and the
    // bucket address needs a power-of-two segment and a usable directory.
    bool bValid = hctl->ffactor > 0 && hctl->ssize > 0 && (hctl->ssize & (hctl->ssize - 1)) == 0 &&
                  hctl->dsize > 0 && hctl->entrysize >= hctl->keysize;
    // The validity test comes first, so dh_init_htab does not run with a zero divisor. An entry
    // must be at least as large as its key because the key occupies its first bytes.
    if (!bValid || !dh_init_htab(hashp, nelem)) {
        dh_delete_context(bIsGlobalHash, hcxt);
        return NULL;
    }
    return hashp;
}

// Deletes the table's context in one step instead of walking the chains. Pointers obtained from
// hash_search are invalid afterwards.
void hash_destroy(HTAB *hashp)
{
    if (hashp == NULL)
        return;
    dh_delete_context(hashp->bIsGlobalHash, hashp->hcxt);
}

// Finds, enters or removes an entry and returns a pointer to it, which is also the address of its
// key. NULL means a bad action, no match or a failed allocation. *foundPtr, if wanted, tells
// whether the entry existed before the call, which separates a new entry from an old one under
// HASH_ENTER.
void *hash_search(HTAB *hashp, const void *keyPtr, Int_t action, Bool_t *foundPtr)
{
    if (action < HASH_FIND || action > HASH_REMOVE_SAVED) {
        ELOGSetLastError_(HASH_ERR_BAD_ACTION);
        if (foundPtr != NULL)
            *foundPtr = FALSE;
        return NULL;
    }

    HASHHDR *hctl = hashp->hctl;
    HASHELEMENT *currElem = NULL;
    HASHELEMENT **prevElemPtr = NULL;

    // Ignores keyPtr and takes the position left by HASH_FIND_SAVE. That call must have been on
    // the same table, with the chain unchanged since. Clearing the position makes it usable once;
    // a second call finds nothing and returns NULL.
    if (action == HASH_REMOVE_SAVED) {
        std::lock_guard<std::mutex> guard(m_saveState.mtx);
        currElem = m_saveState.currElem;
        prevElemPtr = m_saveState.prevElemPtr;
        m_saveState.currElem = NULL;
        m_saveState.prevElemPtr = NULL;
    } else {
        Uint32_t bucket = dh_call_hash(hashp, keyPtr);
        prevElemPtr = dh_bucket_head(hashp, bucket);
        if (prevElemPtr == NULL) {
            if (foundPtr != NULL)
                *foundPtr = FALSE;
            return NULL;
        }
        // Throughout the walk prevElemPtr is the address of the link holding currElem. If nothing
        // matches, it ends on the chain's last link, where HASH_ENTER attaches the new element.
        currElem = *prevElemPtr;
        while (currElem != NULL && hashp->match(ELEMENTKEY(currElem), keyPtr, hctl->keysize) != 0) {
            prevElemPtr = &currElem->link;
            currElem = *prevElemPtr;
        }
    }

    if (foundPtr != NULL)
        *foundPtr = currElem != NULL ? TRUE : FALSE;

    switch (action) {
    case HASH_FIND:
        return currElem != NULL ? ELEMENTKEY(currElem) : NULL;

    case HASH_FIND_SAVE:
        if (currElem == NULL)
            return NULL;
        {
            std::lock_guard<std::mutex> guard(m_saveState.mtx);
            m_saveState.currElem = currElem;
            m_saveState.prevElemPtr = prevElemPtr;
        }
        return ELEMENTKEY(currElem);

    case HASH_REMOVE:
    case HASH_REMOVE_SAVED:
        if (currElem == NULL)
            return NULL;
        hctl->nentries--;
        *prevElemPtr = currElem->link;
        // The chain must be joined up before this, since the element's link is reused for the free
        // list. Key and data are not cleared, so the returned entry stays readable until an
        // insertion takes the element again.
        currElem->link = hctl->freeList;
        hctl->freeList = currElem;
        return ELEMENTKEY(currElem);

    case HASH_ENTER:
    default:
        // An existing entry is returned unchanged, with no second copy of the key.
        if (currElem != NULL)
            return ELEMENTKEY(currElem);
        if (hctl->freeList == NULL && !dh_element_alloc(hashp))
            return NULL;
        currElem = hctl->freeList;
        hctl->freeList = currElem->link;
        currElem->link = NULL;
        *prevElemPtr = currElem;
        if (dh_string_keys(hashp)) {
            // A string key may be shorter than keysize: copy up to its
            // terminator and clear the rest instead of reading past it.
            strncpy((char *)ELEMENTKEY(currElem), (const char *)keyPtr, hctl->keysize);
        } else {
            memcpy(ELEMENTKEY(currElem), keyPtr, hctl->keysize);
        }
        hctl->nentries++;
        // Integer division delays the growth: with factor 1 and 4 buckets, 7 entries give 1 and 8
        // give 2, which adds a bucket. One insertion adds at most one.
        if (hctl->nentries / (Int_t)(hctl->max_bucket + 1) > hctl->ffactor)
            dh_expand_table(hashp);
        // Just the key has been filled in. The data behind it may be left over from a removed
        // entry, so the caller must set it.
        return ELEMENTKEY(currElem);
    }
}

// Sets the cursor before bucket 0. It reserves nothing, so a scan can be abandoned at any point.
void hash_seq_init(HASH_SEQ_STATUS *status, HTAB *hashp)
{
    status->hashp = hashp;
    status->curBucket = 0;
    status->curEntry = NULL;
}

// The cursor moves past an entry before returning it, so that entry may be removed during the
// scan. An insertion may split a bucket already visited and move its entries to a higher one,
// where the scan meets them again.
void *hash_seq_search(HASH_SEQ_STATUS *status)
{
    HASHELEMENT *elem = status->curEntry;
    if (elem != NULL) {
        status->curEntry = elem->link;
        if (status->curEntry == NULL)
            status->curBucket++;
        return ELEMENTKEY(elem);
    }
    HTAB *hashp = status->hashp;
    HASHHDR *hctl = hashp->hctl;
    // max_bucket is the highest bucket in use, so it is included.
    while (status->curBucket <= hctl->max_bucket) {
        HASHBUCKET *head = dh_bucket_head(hashp, status->curBucket);
        // A missing segment ends the scan with NULL, as the normal end does; the difference shows
        // in the error set by dh_bucket_head.
        if (head == NULL)
            return NULL;
        elem = *head;
        if (elem != NULL) {
            status->curEntry = elem->link;
            if (status->curEntry == NULL)
                status->curBucket++;
            return ELEMENTKEY(elem);
        }
        status->curBucket++;
    }
    return NULL;
}
