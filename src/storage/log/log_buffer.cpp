// The log write buffer: a ring of 512-byte blocks into which writers reserve
// space under the write-buffer lock and copy their record pieces under a
// copy lock, and from which the flush thread writes whole blocks.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "os/kv_assert.h"
#include "os/threadvar.h"
#include "src/storage/sm_threadvar.h"
#include "src/os/os_elog.h"
#include "src/os/os_event.h"
#include "src/os/os_filewatch.h"
#include "src/storage/log/log_internal.h"
#include "src/utils/lzop/lzo_frame.h"

// Log space is reserved and filled in two steps. LOGWrite tries to compress a record,
// LOGWriteAtFirstOfBlock does not, and both hand it to log_write. That takes a copy lock and then
// the write-buffer lock, moves the write offset past the space needed, drops the write-buffer lock
// and copies the pieces while holding just the copy lock. An LSN is the base LSN plus a ring
// offset, so both must change together under the write-buffer lock. When room is short, the writer
// releases both locks, wakes the flush and tries again.
Caddr_t LOG_g_sWriteBuffer = nullptr;
Size32_t LOG_g_dwWriteBufferTotalSize = 0;
volatile Uint32_t LOG_g_dwWriteNextOffset = 0;
volatile Uint32_t LOG_g_dwFlushNextOffset = 0;
// LSN of the ring's byte 0 on the current lap, a multiple of the ring size. With a 4096-byte ring,
// base 8192 and offset 100 give LSN 8292.
volatile Uint64_t LOG_g_lsnWriteBufferBaseLSN = 0;
volatile Uint64_t LOG_g_lsnWriteLast = 0;
volatile Uint64_t LOG_g_lsnWriteStart = 0;
volatile Uint64_t LOG_g_lsnFlushNext = 0;
CopyBufferLock_t *LOG_g_rwlCopyBufferLock = nullptr;
Count32_t LOG_g_dwCopyLockNum = 0;
RWLock_t LOG_g_rwlWriteBufferLock;
Count32_t LOG_m_dwMinBufferPages = LOG_BUFFER_MIN_PAGES;

namespace {

// Rounds v up to a multiple of m (m > 0).
Count_t round_up(Count_t v, Count_t m)
{
    // Rounding 1000 up to a multiple of 256 gives 1255 / 256 = 4, then 1024.
    return (v + m - 1) / m * m;
}

// Takes a copy lock: the thread's last one first, then each other one
// without waiting, then waits for the one it arrived at.  Returns its index.
Count32_t take_copy_lock(void)
{
    Count32_t n = LOG_g_dwCopyLockNum;
    Count32_t i = SMVars() != nullptr ? SMVars()->dwCopyLockOffset % n : 0;
    for (Count32_t tries = 0; tries < n; ++tries) {
        if (OSTryAcquireMutexX(&LOG_g_rwlCopyBufferLock[i].rwCopylock, "log_write"))
            return i;
        // The thread remembers the lock it moves on to, so its next call starts with the one that
        // was free this time.
        i = (i + 1) % n;
        if (SMVars() != nullptr)
            SMVars()->dwCopyLockOffset = i;
    }
    // After n failed tries the index is back at the lock tried first, and the thread waits there.
    OSAcquireMutexX(&LOG_g_rwlCopyBufferLock[i].rwCopylock, "log_write");
    return i;
}

// Bytes a record of n bytes reserves from a block start.
Size32_t reserve_from_block_start(Size32_t n)
{
    // Each full 494 data bytes cost a whole block, and a remainder costs itself plus 18 bytes of
    // heads. So 494 reserves 512, 988 reserves 1024, and 500 reserves 512 + 6 + 18 = 536.
    if (n <= LOG_PIECE_MAX_DATA)
        return n + LOG_BLOCK_HEAD_SIZE + LOG_PIECE_HEAD_SIZE;
    Size32_t r = LOG_BLOCK_BYTES * (n / LOG_PIECE_MAX_DATA);
    if (n % LOG_PIECE_MAX_DATA != 0)
        r += n % LOG_PIECE_MAX_DATA + LOG_BLOCK_HEAD_SIZE + LOG_PIECE_HEAD_SIZE;
    return r;
}

// Advances a ring offset, wrapping once and raising the base.
void ring_advance(Uint32_t *pdwOff, Lsn_t *plsnBase, Size32_t dwBy)
{
    // The sum is 64-bit so it cannot overflow before the wrap test. In a 4096-byte ring, offset
    // 4000 advanced by 200 becomes 104 and the base rises by 4096, which keeps base plus offset
    // continuous. One wrap is handled, so an advance must not exceed the ring size.
    Uint64_t v = (Uint64_t)*pdwOff + dwBy;
    if (v >= LOG_g_dwWriteBufferTotalSize) {
        v -= LOG_g_dwWriteBufferTotalSize;
        *plsnBase += LOG_g_dwWriteBufferTotalSize;
    }
    KV_ASSERT(v < LOG_g_dwWriteBufferTotalSize);
    *pdwOff = (Uint32_t)v;
}

// Fills r reserved bytes from dwOff (whose LSN base is lsnBase) with the
// record's pieces; returns the record's LSN.  Runs under the copy lock only.
Lsn_t fill_reserved(Uint32_t dwOff, Lsn_t lsnBase, const Uint8_t *s, Size32_t n, Bool_t bComp)
{
    Uint8_t *ring = LOG_g_sWriteBuffer;
    Uint32_t rem = LOG_BLOCK_BYTES - dwOff % LOG_BLOCK_BYTES;
    // A piece needs a 2-byte head and at least one data byte, so one or two leftover bytes are
    // closed and skipped. Setting just the type touches a single byte, which fits even when one
    // byte is left.
    if (rem < 3) {
        log_put_piece_type(ring + dwOff, LR_BLOCKEND);
        ring_advance(&dwOff, &lsnBase, rem);
    }
    Lsn_t lsnRecord = 0;
    bool bFirst = true;
    while (n > 0) {
        if (dwOff % LOG_BLOCK_BYTES == 0) {
            // Whoever first enters a block writes its LSN. A record that ended exactly at the
            // block's end left this to the next writer.
            log_set_block_lsn(ring + dwOff, lsnBase + dwOff);
            dwOff += LOG_BLOCK_HEAD_SIZE;
        }
        Uint32_t left = LOG_BLOCK_BYTES - dwOff % LOG_BLOCK_BYTES;
        Uint32_t dwType, dwLen;
        if (bFirst) {
            lsnRecord = lsnBase + dwOff;
            if (n + LOG_PIECE_HEAD_SIZE <= left) {
                dwType = bComp ? LR_NORMAL : LR_NORMAL_NC;
                dwLen = n;
            } else {
                dwType = bComp ? LR_HEAD : LR_HEAD_NC;
                // The first piece fills the block. With 1000 bytes and 100 left in the block, it
                // takes 98, then a middle piece takes 494 and the tail 408.
                dwLen = left - LOG_PIECE_HEAD_SIZE;
            }
            bFirst = false;
        } else {
            // Any piece but the last runs to the end of its block, so a later piece can start only
            // right after a block head.
            KV_ASSERT(dwOff % LOG_BLOCK_BYTES == LOG_BLOCK_HEAD_SIZE);
            dwLen = n <= LOG_PIECE_MAX_DATA ? n : LOG_PIECE_MAX_DATA;
            dwType = n <= LOG_PIECE_MAX_DATA ? LR_TAIL : LR_CONTINUE;
        }
        log_put_piece(ring + dwOff, dwType, dwLen);
        memcpy(ring + dwOff + LOG_PIECE_HEAD_SIZE, s, dwLen);
        s += dwLen;
        n -= dwLen;
        ring_advance(&dwOff, &lsnBase, LOG_PIECE_HEAD_SIZE + dwLen);
    }
    return lsnRecord;
}

} // namespace

void log_clamp_buffer_settings(void)
{
    // The request size is settled first because the buffer sizes below are rounded to it, and zero
    // would make that a division by zero.
    if (DB_CFG_LOG_IO_PAGE_NUM == 0)
        DB_CFG_LOG_IO_PAGE_NUM = 256;
    if (DB_CFG_LOG_IO_PAGE_NUM > LOG_IO_MAX_PAGES)
        DB_CFG_LOG_IO_PAGE_NUM = LOG_IO_MAX_PAGES;
    Count_t dwMin =
        LOG_m_dwMinBufferPages < LOG_RING_ABS_MIN_PAGES ? LOG_RING_ABS_MIN_PAGES : LOG_m_dwMinBufferPages;
    // The upper bound is a multiple of every allowed request size, so the
    // rounding below never takes a setting past it.
    for (Count_t *p : {&DB_CFG_LOG_WRITE_BUFFER_PAGES, &DB_CFG_LOG_READ_BUFFER_PAGES}) {
        if (*p < dwMin)
            *p = dwMin;
        if (*p > LOG_BUFFER_MAX_PAGES)
            *p = LOG_BUFFER_MAX_PAGES;
        *p = round_up(*p, DB_CFG_LOG_IO_PAGE_NUM);
        // Rounding down here keeps the size both within the limit and a multiple of the request
        // size.
        if (*p > LOG_BUFFER_MAX_PAGES)
            *p = LOG_BUFFER_MAX_PAGES / DB_CFG_LOG_IO_PAGE_NUM * DB_CFG_LOG_IO_PAGE_NUM;
    }
    if (DB_CFG_LOG_COPY_LOCK_NUM == 0)
        DB_CFG_LOG_COPY_LOCK_NUM = 1;
    if (DB_CFG_LOG_COPY_LOCK_NUM > LOG_COPY_LOCK_MAX)
        DB_CFG_LOG_COPY_LOCK_NUM = LOG_COPY_LOCK_MAX;
}

// The write offset may lie inside a block, but flush positions stay on block boundaries. The base
// must be a multiple of the ring size, or LSN modulo ring size would no longer give the offset.
void log_buffer_check_state(void)
{
    KV_ASSERT(LOG_g_sWriteBuffer != nullptr);
    KV_ASSERT(LOG_g_dwWriteBufferTotalSize % LOG_BLOCK_BYTES == 0);
    KV_ASSERT(log_load32(&LOG_g_dwWriteNextOffset) < LOG_g_dwWriteBufferTotalSize);
    KV_ASSERT(log_load32(&LOG_g_dwFlushNextOffset) < LOG_g_dwWriteBufferTotalSize);
    KV_ASSERT(log_load32(&LOG_g_dwFlushNextOffset) % LOG_BLOCK_BYTES == 0);
    KV_ASSERT(log_load64(&LOG_g_lsnWriteBufferBaseLSN) % LOG_g_dwWriteBufferTotalSize == 0);
    KV_ASSERT(log_load64(&LOG_g_lsnFlushNext) % LOG_BLOCK_BYTES == 0);
}

// Sets an empty ring whose next byte is lsnW. The caller holds the write-buffer lock and passes a
// block boundary. For a 4096-byte ring and lsnW 5120, both offsets become 1024 and the base 4096.
void log_buffer_position(Lsn_t lsnW)
{
    KV_ASSERT(lsnW % LOG_BLOCK_BYTES == 0);
    KV_ASSERT(OSMutexHeldByMe(&LOG_g_rwlWriteBufferLock));
    Size32_t R = LOG_g_dwWriteBufferTotalSize;
    log_store64(&LOG_g_lsnWriteStart, lsnW);
    log_store32(&LOG_g_dwWriteNextOffset, (Uint32_t)(lsnW % R));
    log_store64(&LOG_g_lsnWriteLast, 0);
    log_store32(&LOG_g_dwFlushNextOffset, (Uint32_t)(lsnW % R));
    log_store64(&LOG_g_lsnFlushNext, lsnW);
    log_store64(&LOG_g_lsnWriteBufferBaseLSN, lsnW - lsnW % R);
    log_buffer_check_state();
}

Lsn_t log_buffer_reserved_end(void)
{
    // The shared lock keeps a writer from changing base or offset between the two reads, since a
    // wrap there would put the sum off by a whole ring. Bytes below the result are reserved but
    // may still be being copied.
    OSAcquireMutexS(&LOG_g_rwlWriteBufferLock, "log_buffer_reserved_end");
    Lsn_t lsn = log_load64(&LOG_g_lsnWriteBufferBaseLSN) + log_load32(&LOG_g_dwWriteNextOffset);
    OSReleaseMutexS(&LOG_g_rwlWriteBufferLock);
    return lsn;
}

Bool_t log_write(Bool_t bSafeWrite, const void *sBuffer, Size32_t n, Lsn_t *plsnWrite, Bool_t bComp,
                 Bool_t bFirstOfBlock)
{
    (void)bSafeWrite;
    KV_ASSERT(n >= 1 && n <= LOG_MAX_RECORD_SIZE);
    // This is the one failure exit. It comes before any lock or reservation, so nothing has to be
    // undone.
    if (g_bEnableFileInotify && (__atomic_load_n(&g_byFileMissing, __ATOMIC_ACQUIRE) & 2u) != 0 &&
        InotifyFileIsMissing(0, 2, FALSE))
        return FALSE;
    const Uint8_t *s = static_cast<const Uint8_t *>(sBuffer);
    const Size32_t R = LOG_g_dwWriteBufferTotalSize;
    for (;;) {
        // The copy lock comes before the reservation and is held until the copy ends, so a
        // reserved range that is not yet filled has a held copy lock behind it. Keep this lock
        // order.
        Count32_t dwLock = take_copy_lock();
        OSAcquireMutexX(&LOG_g_rwlWriteBufferLock, "log_write");
        log_buffer_check_state();
        Uint32_t W = LOG_g_dwWriteNextOffset;
        Lsn_t lsnBase = LOG_g_lsnWriteBufferBaseLSN;
        // Closes a started block so the record begins in a fresh one: at offset 700 the end mark
        // goes to 700 and the write offset to 1024. The move is stored before the space check, so
        // it stands even if this pass has to wait.
        if (bFirstOfBlock && W % LOG_BLOCK_BYTES != 0) {
            log_put_piece_type(LOG_g_sWriteBuffer + W, LR_BLOCKEND);
            ring_advance(&W, &lsnBase, LOG_BLOCK_BYTES - W % LOG_BLOCK_BYTES);
            log_store64(&LOG_g_lsnWriteBufferBaseLSN, lsnBase);
            log_store32(&LOG_g_dwWriteNextOffset, W);
        }
        Uint32_t rem = LOG_BLOCK_BYTES - W % LOG_BLOCK_BYTES;
        // No free-space check is needed, as the bytes belong to a block already opened. A full 512
        // left means the block head is still unwritten, so that case takes the longer path. With
        // 100 left, a 98-byte record just fits.
        if (rem >= 3 && rem < LOG_BLOCK_BYTES && n + LOG_PIECE_HEAD_SIZE <= rem) {
            // The record fits in the current, already started block.
            Uint32_t dwOld = W;
            Lsn_t lsnOldBase = lsnBase;
            log_store64(&LOG_g_lsnWriteLast, lsnBase + W);
            ring_advance(&W, &lsnBase, n + LOG_PIECE_HEAD_SIZE);
            log_store64(&LOG_g_lsnWriteBufferBaseLSN, lsnBase);
            log_store32(&LOG_g_dwWriteNextOffset, W);
            OSReleaseMutexX(&LOG_g_rwlWriteBufferLock);
            log_put_piece(LOG_g_sWriteBuffer + dwOld, bComp ? LR_NORMAL : LR_NORMAL_NC, n);
            memcpy(LOG_g_sWriteBuffer + dwOld + LOG_PIECE_HEAD_SIZE, s, n);
            OSReleaseMutexX(&LOG_g_rwlCopyBufferLock[dwLock].rwCopylock);
            *plsnWrite = lsnOldBase + dwOld;
            return TRUE;
        }
        Size32_t r;
        if (rem == LOG_BLOCK_BYTES) {
            r = reserve_from_block_start(n);
        } else if (rem >= 3) {
            // m is what remains after the first piece fills this block. For n = 1000 and rem =
            // 100, m is 902 and r = 100 + 512 + 408 + 18 = 1038. This must match what
            // fill_reserved consumes.
            Size32_t m = n + LOG_PIECE_HEAD_SIZE - rem;
            r = rem + LOG_BLOCK_BYTES * (m / LOG_PIECE_MAX_DATA);
            if (m % LOG_PIECE_MAX_DATA != 0)
                r += m % LOG_PIECE_MAX_DATA + LOG_BLOCK_HEAD_SIZE + LOG_PIECE_HEAD_SIZE;
        } else {
            // The one or two unusable bytes are reserved too, since fill_reserved marks and skips
            // them.
            r = rem + reserve_from_block_start(n);
        }
        Size32_t dwFree = log_ring_free(W, log_load32(&LOG_g_dwFlushNextOffset), R);
        // A record may not take all the free space, because equal write and flush offsets are how
        // an empty ring is set up. Both locks are dropped before sleeping so other writers are not
        // held up, and the next pass reads every position afresh.
        if (dwFree < LOG_RING_MIN_FREE || dwFree <= r) {
            OSReleaseMutexX(&LOG_g_rwlWriteBufferLock);
            OSReleaseMutexX(&LOG_g_rwlCopyBufferLock[dwLock].rwCopylock);
            LOGActivateLogFlush();
            OSSleepEx(SLEEP_LOG_FILE_EXTEND, 10, 0);
            continue;
        }
        Uint32_t dwOld = W;
        Lsn_t lsnOldBase = lsnBase;
        log_store64(&LOG_g_lsnWriteLast, lsnBase + W);
        ring_advance(&W, &lsnBase, r);
        log_store64(&LOG_g_lsnWriteBufferBaseLSN, lsnBase);
        log_store32(&LOG_g_dwWriteNextOffset, W);
        OSReleaseMutexX(&LOG_g_rwlWriteBufferLock);

        // Other writers may already have moved the shared offset and base, so the copy works from
        // the values saved at reservation.
        Lsn_t lsn = fill_reserved(dwOld, lsnOldBase, s, n, bComp);
        dwFree = log_ring_free(log_load32(&LOG_g_dwWriteNextOffset), log_load32(&LOG_g_dwFlushNextOffset), R);
        OSReleaseMutexX(&LOG_g_rwlCopyBufferLock[dwLock].rwCopylock);
        // Wakes the flush early, once less than three quarters of the ring is free. The offsets
        // are read without the write-buffer lock, which is enough for a hint.
        if (dwFree < R / 4 * 3)
            LOGActivateLogFlush();
        *plsnWrite = lsn;
        return TRUE;
    }
}

namespace {

Bool_t check_record_size(Size32_t dwSize)
{
    // Zero is refused because log_write requires at least one byte. Callers then return LSN 0,
    // which no record can have since the log begins at 512.
    if (dwSize == 0 || dwSize > LOG_MAX_RECORD_SIZE) {
        ELOGSetLastError_(LOGERR_RECORD_SIZE, (Uint64_t)dwSize, (Uint64_t)LOG_MAX_RECORD_SIZE);
        return FALSE;
    }
    return TRUE;
}

} // namespace

// A writing thread's compression buffers: the frame and the compressor's
// work area, kept across records (a transaction moves its private redo in
// records of up to 128 KiB; allocating both per record cost a map and page
// faults each time).
struct LogCompressBuffers {
    std::vector<Uint8_t> aFrame;
    std::vector<Uint8_t> aWork;
};

// Returns the record's LSN, or 0 on failure. Compression trouble never fails the write, as the
// record then goes out as it came.
Lsn_t LOGWrite(const void *sBuffer, Size32_t dwSize)
{
    if (!check_record_size(dwSize))
        return 0;
    thread_local LogCompressBuffers tlBufs;
    Caddr_t sComp = nullptr;
    Size_t dwComp = 0;
    Bool_t bComp = FALSE;
    if (DB_CFG_LOG_COMPRESS_ENABLED) {
        const Size_t dwBound = LZOEncodeBound(dwSize);
        bool bRoom = true;
        try {
            // The buffers only grow, so later records of the same size or smaller allocate
            // nothing.
            if (tlBufs.aFrame.size() < dwBound)
                tlBufs.aFrame.resize(dwBound);
            if (tlBufs.aWork.size() < LZO_WORK_AREA_SIZE)
                tlBufs.aWork.resize(LZO_WORK_AREA_SIZE);
        } catch (const std::bad_alloc &) {
            bRoom = false; // written uncompressed
        }
        if (bRoom && LZOEncodeInto((Caddr_t)sBuffer, dwSize, tlBufs.aFrame.data(), tlBufs.aFrame.size(),
                                   tlBufs.aWork.data(), &dwComp, LZO_LEVEL_BEST)) {
            sComp = tlBufs.aFrame.data();
            // The compressed form is used only if strictly smaller. The piece type records the
            // choice for the reader.
            bComp = dwComp < dwSize ? TRUE : FALSE;
        } else if (bRoom) {
            printf("***  日志文件压缩失败！  ***\n");
        }
    }
    Lsn_t lsn = 0;
    Bool_t bOk = bComp ? log_write(FALSE, sComp, (Size32_t)dwComp, &lsn, TRUE, FALSE)
                       : log_write(FALSE, sBuffer, dwSize, &lsn, FALSE, FALSE);
    return bOk ? lsn : 0;
}

// The record stays uncompressed and its first piece follows a block head, so its LSN is a block's
// LSN + 16.
Lsn_t LOGWriteAtFirstOfBlock(const void *sBuffer, Size32_t dwSize)
{
    if (!check_record_size(dwSize))
        return 0;
    Lsn_t lsn = 0;
    return log_write(FALSE, sBuffer, dwSize, &lsn, FALSE, TRUE) ? lsn : 0;
}

// Gives 0 after log_buffer_position until the next write.
void LOGGetLastLsn(Lsn_t *plsnCur)
{
    *plsnCur = log_load64(&LOG_g_lsnWriteLast);
}

// Gives the LSN set by log_buffer_position, which log_write does not move.
void LOGGetStartLsn(Lsn_t *plsnCur)
{
    *plsnCur = log_load64(&LOG_g_lsnWriteStart);
}
