// Buffered file cache: set-up, reading, writing, positioning.

#include "src/utils/support/filecache.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/threadvar.h"
#include "src/utils/util/ut_threadvar.h"
#include "src/os/os_heap.h"

// Buffers reads and writes of a file through one IOCache record. UTILIOCacheInit sets up the
// buffer and picks the functions for the cache type; pos_in_file is the file offset of the
// buffer's start, and seek_not_done puts a seek off until the next real I/O. A write cache gathers
// bytes until a flush, and UTILIOCacheReinit can turn it into a read cache over the same bytes.
// SEQ_READ_APPEND splits its memory into a read half and an append half, the latter guarded by
// append_buffer_lock. UTILIOCacheEnd flushes and frees the buffer.
Size32_t my_default_record_cache_size = 65536;

namespace {

// Serves as a mask for the offset within an I/O block, which holds only while IOCACHE_IO_SIZE is a
// power of two.
constexpr Off64_t IO_MASK = IOCACHE_IO_SIZE - 1;

Off64_t min_off(Off64_t a, Off64_t b)
{
    return a < b ? a : b;
}

// Bytes from pos to the known end of the file (0 when pos is at or past it).
Off64_t left_in_file(const IOCacheP_t info, Off64_t pos)
{
    return info->end_of_file > pos ? info->end_of_file - pos : 0;
}

bool seek_to(IOCacheP_t info, Off64_t pos)
{
    return UTILSeekFile(info->file, pos, SEEK_SET) != UTIL_INVALID_SIZE;
}

void lock_append(IOCacheP_t info, const char *szPlace)
{
    OSAcquireMutexX(&info->append_buffer_lock, szPlace);
}

void unlock_append(IOCacheP_t info)
{
    OSReleaseMutexX(&info->append_buffer_lock);
}

// Creates the anonymous temporary file of a cache that has none yet.  The
// name must not exist: an existing file of that name is never opened, let
// alone removed.
bool open_cached_file(IOCacheP_t info)
{
    if (info->file_name == nullptr)
        return false;
    Handle_t hFile = UTILCreateFile(info->file_name, FALSE);
    if (hFile == nullptr)
        return false;
    // The name goes as soon as the handle exists, so from here on the data is reached through the
    // handle alone.
    UTILDeleteFile(info->file_name);
    info->file = hFile;
    // The new file is at offset 0; a cache positioned elsewhere seeks first.
    if (info->type == WRITE_CACHE && info->pos_in_file != 0)
        info->seek_not_done = 1;
    return true;
}

// The readers store delivered byte counts in info->error, where -1 means failure. Capping at
// 0x7FFFFFFF keeps a huge count from turning negative.
Int32_t bytes_as_error(Size_t n)
{
    return n > 0x7FFFFFFF ? 0x7FFFFFFF : (Int32_t)n;
}

} // namespace

// current_pos and current_end point into the record itself, so they must be set again when the
// type changes, and a record copied elsewhere would still point at the old one.
void util_setup_io_cache(IOCacheP_t info)
{
    if (info->type == WRITE_CACHE) {
        info->current_pos = &info->write_pos;
        info->current_end = &info->write_end;
    } else {
        info->current_pos = &info->read_pos;
        info->current_end = &info->read_end;
    }
}

void util_init_functions(IOCacheP_t info)
{
    switch (info->type) {
    case READ_NET:
        break; // the owner set its own functions
    case SEQ_READ_APPEND:
        info->read_function = util_seq_read;
        // Appending has its own entry, UTILIOCacheAppend, which UTILIOCacheSafeWrite picks by type
        // before it looks at write_function.
        info->write_function = nullptr;
        break;
    default:
        info->read_function = util_read;
        info->write_function = utile_write;
        break;
    }
    util_setup_io_cache(info);
}

// Returns 0 on success, 1 when neither the argument nor the default gives a size, and -1 when a
// needed file or the buffer is missing. hFile may be null for a write cache; the first flush then
// creates the file.
Int_t UTILIOCacheInit(IOCacheP_t info, Handle_t hFile, Size_t cachesize, CacheType_t type,
                      Off64_t seek_offset, Bool_t use_async_io)
{
    info->file = hFile;
    // The real type is stored only at the end. Together with alloced_buffer FALSE, this lets
    // UTILIOCacheEnd run after a failed set-up without flushing, freeing or destroying a mutex.
    info->type = TYPE_NOT_SET;
    info->pos_in_file = seek_offset;
    info->pre_close = info->pre_read = info->post_read = nullptr;
    info->arg = nullptr;
    info->alloced_buffer = FALSE;
    info->buffer = nullptr;
    info->disk_writes = 0;
    info->seek_not_done = 0;
    info->error = 0;

    if (hFile != nullptr) {
        Off64_t pos = UTILTellFile(hFile);
        if (pos == UTIL_INVALID_SIZE && errno == ESPIPE)
            info->seek_not_done = 0; // not seekable: never sought
        else
            info->seek_not_done = pos != seek_offset ? 1 : 0;
    }

    if (cachesize == 0 && (cachesize = my_default_record_cache_size) == 0)
        return 1;
    Size_t min_cache = use_async_io ? IOCACHE_MIN_SIZE_ASYNC : IOCACHE_MIN_SIZE;

    if (type == READ_CACHE || type == SEQ_READ_APPEND) {
        if (hFile == nullptr)
            return -1;
        Off64_t end = UTILGetFileSize(hFile);
        // The size query is treated as moving the file offset, so the next read seeks unless the
        // end is the very start offset.
        if (end != seek_offset)
            info->seek_not_done = 1;
        // A failed size query, or a file shorter than the start offset, gives an end equal to that
        // offset: nothing to read, and no negative remainder.
        info->end_of_file = (end == UTIL_INVALID_SIZE || end < seek_offset) ? seek_offset : end;
        // A reader needs no buffer much larger than what is left of the file. With 1 byte left the
        // limit is exactly IOCACHE_MIN_SIZE.
        Off64_t most = info->end_of_file - seek_offset + IOCACHE_MIN_SIZE - 1;
        if (cachesize > most)
            cachesize = most;
    } else {
        info->end_of_file = IOCACHE_NO_LIMIT;
    }

    // Network caches get no buffer. The null write_pos makes UTILIOCacheSafeWrite go straight to
    // write_function.
    if (type == READ_NET || type == WRITE_NET) {
        info->buffer_length = info->read_length = cachesize;
        info->read_pos = info->read_end = info->write_pos = info->write_end = nullptr;
        info->request_pos = info->write_buffer = info->append_read_pos = nullptr;
    } else {
        // Rounds up to a multiple of the minimum: min_cache + 1 becomes 2 * min_cache.
        cachesize = (cachesize + min_cache - 1) / min_cache * min_cache;
        if (cachesize < min_cache)
            cachesize = min_cache;
        // The append type needs two halves of equal size: the first for reading, the second for
        // appended bytes. Equal sizes also let util_seq_read move leftover appended bytes into the
        // read half.
        Size_t dwAlloc = type == SEQ_READ_APPEND ? cachesize * 2 : cachesize;
        MemoryContext cxt = UTVars() != nullptr ? UTVars()->pCurrentMemoryContext : nullptr;
        // The buffer belongs to the current memory context, which must therefore not be reset or
        // deleted while the cache is in use.
        info->buffer = cxt != nullptr ? (unsigned char *)MemoryContextAlloc(cxt, dwAlloc) : nullptr;
        if (info->buffer == nullptr)
            return -1;
        info->alloced_buffer = TRUE;
        info->buffer_length = info->read_length = cachesize;
        info->write_buffer = type == SEQ_READ_APPEND ? info->buffer + cachesize : info->buffer;
        info->request_pos = info->read_pos = info->read_end = info->buffer;
        info->write_pos = info->write_end = info->write_buffer;
        info->append_read_pos = info->write_buffer;
    }

    if (type == SEQ_READ_APPEND) {
        info->append_read_pos = info->write_pos = info->write_buffer;
        info->write_end = info->write_buffer + info->buffer_length;
        OSInitializeMutex(&info->append_buffer_lock, SPINLOCK_IOCACHE_APPEND_BUFFER, (Id32_t)-1, (Id32_t)-1);
    } else if (type == WRITE_CACHE) {
        // Shortens the first fill so that it ends on a block boundary. Starting 100 bytes into a
        // block, the buffer takes 100 bytes less, and later flushes of a full buffer start
        // aligned.
        info->write_end = info->buffer + info->buffer_length - (seek_offset & IO_MASK);
    } else if (info->buffer != nullptr) {
        info->read_end = info->buffer;
    }

    info->type = type;
    info->error = 0;
    util_init_functions(info);
    return 0;
}

Int_t UTILIOCacheInitWithMemCxt(IOCacheP_t info, Handle_t hFile, Size_t cachesize, CacheType_t type,
                                Off64_t seek_offset, Bool_t use_async_io, MemoryContext newMemCxt)
{
    // UTILIOCacheInit allocates from the current context, so switching around the call places the
    // buffer in newMemCxt; the old context comes back whatever the result.
    MemoryContext old = MemoryContextSwitchTo(newMemCxt);
    Int_t nResult = UTILIOCacheInit(info, hFile, cachesize, type, seek_offset, use_async_io);
    MemoryContextSwitchTo(old);
    return nResult;
}

// Returns 0 when all Count bytes were delivered. Otherwise it returns 1 with info->error set to -1
// for a failure or to the number of bytes that were delivered.
Int_t util_read(IOCacheP_t info, unsigned char *Buffer, Size_t Count)
{
    Size_t left_length = info->read_end - info->read_pos;
    if (left_length != 0) {
        if (left_length > Count)
            left_length = Count;
        memcpy(Buffer, info->read_pos, left_length);
        info->read_pos += left_length;
        Buffer += left_length;
        Count -= left_length;
        if (Count == 0)
            return 0;
    }
    // The file offset just after the buffered bytes, where the next read has to begin.
    Off64_t pos_in_file = info->pos_in_file + (info->read_end - info->buffer);
    if (info->seek_not_done) {
        if (!seek_to(info, pos_in_file)) {
            info->error = -1;
            return 1;
        }
        info->seek_not_done = 0;
    }

    Size_t diff_length = pos_in_file & IO_MASK;
    // Large requests bypass the buffer, up to a block boundary. At 100 bytes into a block, a
    // request for two blocks reads two blocks less 100 bytes straight into the caller's memory and
    // leaves 100 for the buffered step.
    if (Count >= IOCACHE_IO_SIZE * 2 - diff_length) {
        if (info->end_of_file <= pos_in_file) {
            info->error = bytes_as_error(left_length);
            return 1;
        }
        Size_t length = (Count & ~IO_MASK) - diff_length;
        Size_t got = UTILReadFile(info->file, Buffer, length);
        if (got != length) {
            info->error = got == UTIL_INVALID_SIZE ? -1 : bytes_as_error(got + left_length);
            return 1;
        }
        Count -= length;
        Buffer += length;
        pos_in_file += length;
        // left_length now counts what the caller already has, so a short read further down reports
        // the full number delivered.
        left_length += length;
        diff_length = 0;
    }

    // Taking off the offset within the block makes a full buffer end on a boundary, so the
    // following read is aligned.
    Size_t max_length = info->read_length - diff_length;
    // A FIFO has no known end, so only the other types are limited by end_of_file.
    if (info->type != READ_FIFO)
        max_length = min_off(max_length, left_in_file(info, pos_in_file));
    Size_t length = 0;
    if (max_length == 0) {
        // At the end of the file this is an error only if bytes are still wanted; the direct read
        // may have met the whole request.
        if (Count != 0) {
            info->error = bytes_as_error(left_length);
            return 1;
        }
    } else if ((length = UTILReadFile(info->file, info->buffer, max_length)) < Count ||
               length == UTIL_INVALID_SIZE) {
        if (length != UTIL_INVALID_SIZE)
            memcpy(Buffer, info->buffer, length);
        info->pos_in_file = pos_in_file;
        info->error = length == UTIL_INVALID_SIZE ? -1 : bytes_as_error(length + left_length);
        info->read_pos = info->read_end = info->buffer;
        return 1;
    }
    // The first Count bytes go to the caller now; the rest of the block stays buffered for later
    // reads.
    info->read_pos = info->buffer + Count;
    info->read_end = info->buffer + length;
    info->pos_in_file = pos_in_file;
    memcpy(Buffer, info->buffer, Count);
    return 0;
}

// Takes bytes from three places in order: the read buffer, the file, and what was appended but not
// yet flushed. The result has the same meaning as in util_read.
Int_t util_seq_read(IOCacheP_t info, unsigned char *Buffer, Size_t Count)
{
    Size_t save_count = Count;
    Size_t left_length = info->read_end - info->read_pos;
    if (left_length != 0) {
        if (left_length > Count)
            left_length = Count;
        memcpy(Buffer, info->read_pos, left_length);
        info->read_pos += left_length;
        Buffer += left_length;
        Count -= left_length;
        if (Count == 0)
            return 0;
    }

    // Held from here on so that an append cannot flush bytes into the file between the look at
    // end_of_file and the look at the append buffer.
    lock_append(info, "util_seq_read");
    Off64_t pos_in_file = info->pos_in_file + (info->read_end - info->buffer);
    Size_t length = 0;
    if (pos_in_file < info->end_of_file) {
        // Seeks on every file read, without asking seek_not_done, because appends write through
        // the same handle and move its offset.
        if (!seek_to(info, pos_in_file)) {
            info->error = -1;
            unlock_append(info);
            return 1;
        }
        info->seek_not_done = 0;
        Size_t diff_length = pos_in_file & IO_MASK;
        // Becomes true when the file gave less than was asked for, which sends the rest of the
        // request to the append buffer.
        bool bFileDone = false;
        if (Count >= IOCACHE_IO_SIZE * 2 - diff_length) {
            Size_t want = (Count & ~IO_MASK) - diff_length;
            Size_t got = UTILReadFile(info->file, Buffer, want);
            if (got == UTIL_INVALID_SIZE) {
                info->error = -1;
                unlock_append(info);
                return 1;
            }
            Count -= got;
            Buffer += got;
            pos_in_file += got;
            if (got != want)
                bFileDone = true;
            diff_length = 0;
        }
        if (!bFileDone) {
            Size_t max_length = min_off(info->read_length - diff_length, left_in_file(info, pos_in_file));
            if (max_length == 0) {
                bFileDone = Count != 0;
            } else {
                length = UTILReadFile(info->file, info->buffer, max_length);
                if (length == UTIL_INVALID_SIZE) {
                    info->error = -1;
                    unlock_append(info);
                    return 1;
                }
                if (length < Count) {
                    memcpy(Buffer, info->buffer, length);
                    Count -= length;
                    Buffer += length;
                    pos_in_file += length;
                    bFileDone = true;
                }
            }
        }
        if (!bFileDone) {
            // The file alone met the request, and the fields set below belong to the reader, so
            // the lock can go before the copy.
            unlock_append(info);
            info->read_pos = info->buffer + Count;
            info->read_end = info->buffer + length;
            info->pos_in_file = pos_in_file;
            memcpy(Buffer, info->buffer, Count);
            return 0;
        }
    }

    // The file has no more: the rest comes from the appended bytes.
    Size_t len_in_buff = info->write_pos - info->append_read_pos;
    Size_t copy_len = Count < len_in_buff ? Count : len_in_buff;
    memcpy(Buffer, info->append_read_pos, copy_len);
    info->append_read_pos += copy_len;
    Count -= copy_len;
    if (Count != 0)
        info->error = bytes_as_error(save_count - Count);
    // Appended bytes beyond the request move into the read buffer, where later reads find them
    // without the lock.
    Size_t transfer_len = len_in_buff - copy_len;
    memcpy(info->buffer, info->append_read_pos, transfer_len);
    info->read_pos = info->buffer;
    info->read_end = info->buffer + transfer_len;
    // Marks the appended bytes as taken by the reader, though they remain in the write buffer for
    // the next flush.
    info->append_read_pos = info->write_pos;
    info->pos_in_file = pos_in_file + copy_len;
    // Counts all unread appended bytes as file content now; the flush later adds only those after
    // append_read_pos. If 10 bytes wait and 4 are asked for, 6 go to the read buffer and the end
    // grows by 10; with 5 more appended, the flush adds just 5.
    info->end_of_file += len_in_buff;
    unlock_append(info);
    return Count != 0 ? 1 : 0;
}

// Returns the byte as 0 to 255, or IOCACHE_EOF when nothing could be read. The hooks run only
// around a refill; post_read is skipped if that refill fails.
Int_t util_get(IOCacheP_t info)
{
    if (info->read_pos < info->read_end)
        return *info->read_pos++;
    if (info->pre_read != nullptr)
        info->pre_read(info);
    unsigned char byte;
    if (info->read_function(info, &byte, 1) != 0)
        return IOCACHE_EOF;
    if (info->post_read != nullptr)
        info->post_read(info);
    return byte;
}

// Replaces the buffer content, so callers must have used up the old bytes first. A result of 0
// means that no new data came, and at the end of the file the buffer pointers stay as they were.
Size_t UTILIOCacheFill(IOCacheP_t info)
{
    Off64_t pos_in_file = info->pos_in_file + (info->read_end - info->buffer);
    if (info->seek_not_done) {
        if (!seek_to(info, pos_in_file)) {
            info->error = 0;
            return 0;
        }
        info->seek_not_done = 0;
    }
    Size_t diff_length = pos_in_file & IO_MASK;
    Size_t max_length = min_off(info->read_length - diff_length, left_in_file(info, pos_in_file));
    if (max_length == 0)
        return 0;
    Size_t length = UTILReadFile(info->file, info->buffer, max_length);
    if (length == UTIL_INVALID_SIZE) {
        info->error = -1;
        return 0;
    }
    info->read_pos = info->buffer;
    info->read_end = info->buffer + length;
    info->pos_in_file = pos_in_file;
    return length;
}

// max_length includes the terminator, and the result counts the line end. With max_length 5, the
// line "abcdef" gives 4 and "abcd", and the next call gives 3 for "ef" and its line end.
Size_t UTILIOCacheGets(IOCacheP_t info, char *to, Size_t max_length)
{
    if (max_length == 0)
        return 0;
    char *start = to;
    max_length--; // room for the terminator
    Size_t length = info->read_end - info->read_pos;
    if (length == 0 && (length = UTILIOCacheFill(info)) == 0) {
        *to = '\0';
        return 0;
    }
    for (;;) {
        if (length > max_length)
            length = max_length;
        unsigned char *pos = info->read_pos;
        unsigned char *end = pos + length;
        while (pos < end) {
            if ((*to++ = (char)*pos++) == '\n') {
                info->read_pos = pos;
                *to = '\0';
                return to - start;
            }
        }
        // Stored before a refill, and before returning a cut line, so the next call goes on right
        // after the last byte copied.
        info->read_pos = pos;
        if ((max_length -= length) == 0) {
            *to = '\0';
            return to - start;
        }
        if ((length = UTILIOCacheFill(info)) == 0) {
            // Data ended without a line end: no line, but the bytes copied
            // so far stay a terminated string.
            *to = '\0';
            return 0;
        }
    }
}

// Meant for a Count that no longer fits: the free room is filled from Buffer without comparing it
// with Count, so Count must be at least that room. UTILIOCacheSafeWrite calls it only then for a
// buffered cache.
Int_t utile_write(IOCacheP_t info, const unsigned char *Buffer, Size_t Count)
{
    if (info->end_of_file != IOCACHE_NO_LIMIT &&
        info->pos_in_file + info->buffer_length > info->end_of_file) {
        errno = EFBIG;
        info->error = -1;
        return -1;
    }
    Size_t rest_length = info->write_end - info->write_pos;
    memcpy(info->write_pos, Buffer, rest_length);
    Buffer += rest_length;
    Count -= rest_length;
    info->write_pos += rest_length;
    if (util_flush_io_cache(info, TRUE) != 0)
        return 1;
    // Whole blocks go straight to the file once the older buffered bytes are out, which keeps the
    // order of the data. Only a tail shorter than a block is copied into the buffer.
    if (Count >= IOCACHE_IO_SIZE) {
        Size_t length = Count & ~IO_MASK;
        if (info->seek_not_done) {
            if (!seek_to(info, info->pos_in_file)) {
                info->error = -1;
                return 1;
            }
            info->seek_not_done = 0;
        }
        if (UTILWriteFile(info->file, Buffer, length) != length) {
            info->error = -1;
            return -1;
        }
        Count -= length;
        Buffer += length;
        // The direct write moved the file past the buffer's start, so pos_in_file must follow or
        // later flushes and positions would be off by length.
        info->pos_in_file += length;
    }
    memcpy(info->write_pos, Buffer, Count);
    info->write_pos += Count;
    return 0;
}

Int_t UTILIOCacheSafeWrite(IOCacheP_t info, const unsigned char *Buffer, Size_t Count)
{
    if (info->type == SEQ_READ_APPEND)
        return UTILIOCacheAppend(info, Buffer, Count);
    // A write that exactly fills the buffer still stays in memory; the flush waits for the next
    // write.
    if (info->write_pos != nullptr && Count <= (Size_t)(info->write_end - info->write_pos)) {
        memcpy(info->write_pos, Buffer, Count);
        info->write_pos += Count;
        return 0;
    }
    if (info->write_function == nullptr)
        return 1;
    return info->write_function(info, Buffer, Count);
}

// Holds the append lock throughout, so a reader in util_seq_read sees either none or all of the
// bytes of one call.
Int_t UTILIOCacheAppend(IOCacheP_t info, const unsigned char *Buffer, Size_t Count)
{
    lock_append(info, "UTILIOCacheAppend");
    Size_t rest_length = info->write_end - info->write_pos;
    if (Count > rest_length) {
        memcpy(info->write_pos, Buffer, rest_length);
        Buffer += rest_length;
        Count -= rest_length;
        info->write_pos += rest_length;
        // FALSE because this thread already holds the append lock.
        if (util_flush_io_cache(info, FALSE) != 0) {
            unlock_append(info);
            return 1;
        }
        if (Count >= IOCACHE_IO_SIZE) {
            Size_t length = Count & ~IO_MASK;
            if (UTILWriteFile(info->file, Buffer, length) != length) {
                unlock_append(info);
                info->error = -1;
                return -1;
            }
            Count -= length;
            Buffer += length;
            // Only the directly written bytes are added here; the flush above has already counted
            // the buffered ones.
            info->end_of_file += length;
        }
    }
    memcpy(info->write_pos, Buffer, Count);
    info->write_pos += Count;
    unlock_append(info);
    return 0;
}

// Does nothing and returns 0 for types other than the write and append caches. Callers that hold
// the append lock pass FALSE.
Int_t util_flush_io_cache(IOCacheP_t info, Bool_t need_append_buffer_lock)
{
    bool append_cache = info->type == SEQ_READ_APPEND;
    if (info->type != WRITE_CACHE && !append_cache)
        return 0;
    bool need_lock = append_cache && need_append_buffer_lock;
    // A cache opened without a file gets its temporary file here, even if the buffer turns out to
    // be empty.
    if (info->file == nullptr && !open_cached_file(info))
        return info->error = -1;
    if (need_lock)
        lock_append(info, "util_flush_io_cache");
    Size_t length = info->write_pos - info->write_buffer;
    if (length == 0) {
        if (need_lock)
            unlock_append(info);
        return 0;
    }
    Off64_t pos_in_file = info->pos_in_file;
    // In an append cache, pos_in_file and seek_not_done describe the reader, so a flush must leave
    // them alone.
    if (!append_cache) {
        if (info->seek_not_done) {
            if (!seek_to(info, pos_in_file))
                return info->error = -1;
            info->seek_not_done = 0;
        }
        info->pos_in_file += length;
    }
    // Shortens the next fill of a write cache to end on a block boundary: after flushing 100 bytes
    // from offset 0, the buffer takes 100 bytes less than its length.
    info->write_end = info->write_buffer + info->buffer_length - ((pos_in_file + length) & IO_MASK);
    info->error = UTILWriteFile(info->file, info->write_buffer, length) == length ? 0 : -1;
    if (!append_cache) {
        if (info->end_of_file == IOCACHE_NO_LIMIT || pos_in_file + length > info->end_of_file)
            info->end_of_file = pos_in_file + length;
    } else {
        // Adds only appended bytes the reader has not taken; util_seq_read has already counted the
        // others.
        info->end_of_file += info->write_pos - info->append_read_pos;
    }
    info->append_read_pos = info->write_pos = info->write_buffer;
    info->disk_writes++;
    if (need_lock)
        unlock_append(info);
    return info->error;
}

void UTILIOCacheSeek(IOCacheP_t info, Off64_t pos)
{
    if (info->type == SEQ_READ_APPEND)
        util_flush_io_cache(info, TRUE);
    if (info->type == WRITE_CACHE) {
        // A target inside the write window only moves write_pos, without I/O.
        if (pos >= info->pos_in_file &&
            pos - info->pos_in_file <= (Off64_t)(info->write_end - info->write_buffer)) {
            info->write_pos = info->write_buffer + (pos - info->pos_in_file);
            return;
        }
        // The buffered bytes belong to the old offset, so they must be written before pos_in_file
        // changes.
        util_flush_io_cache(info, TRUE);
        info->write_end = info->write_buffer + info->buffer_length - (pos & IO_MASK);
    } else {
        // With 100 bytes buffered from offset 0, a seek to 99 just moves read_pos, while 100
        // empties the buffer and reads again.
        if (pos >= info->pos_in_file && pos - info->pos_in_file < (Off64_t)(info->read_end - info->buffer)) {
            info->read_pos = info->buffer + (pos - info->pos_in_file);
            return;
        }
        info->read_pos = info->read_end = info->buffer;
    }
    // Only the new position is noted; the next read or flush does the actual seek.
    info->pos_in_file = pos;
    info->seek_not_done = 1;
}

Off64_t UTILIOCacheAppendTell(IOCacheP_t info)
{
    lock_append(info, "UTILIOCacheAppendTell");
    // The file's bytes plus the appended ones not yet counted in end_of_file. The lock keeps both
    // parts from changing between the reads.
    Off64_t res = info->end_of_file + (info->write_pos - info->append_read_pos);
    unlock_append(info);
    return res;
}

Off64_t UTILIOCacheSafeTell(IOCacheP_t info)
{
    if (info->type == SEQ_READ_APPEND)
        return UTILIOCacheAppendTell(info);
    // current_pos follows write_pos or read_pos according to the type. With pos_in_file 4096 and
    // 10 bytes in the write buffer, the position is 4106.
    return (Off64_t)(*info->current_pos - info->request_pos) + info->pos_in_file;
}

Off64_t UTILIOCacheFileLength(IOCacheP_t info)
{
    // For a write cache the current position counts as the length, so unflushed bytes are included
    // and the file is not touched.
    if (info->type == WRITE_CACHE)
        return UTILIOCacheSafeTell(info);
    info->seek_not_done = 1;
    return UTILGetFileSize(info->file);
}

// Switches the cache to type at seek_offset and returns TRUE only if a needed flush fails. The
// unnamed parameter is ignored.
Bool_t UTILIOCacheReinit(IOCacheP_t info, CacheType_t type, Off64_t seek_offset, Bool_t, Bool_t clear_cache)
{
    // If the offset lies in the buffer, no I/O is needed. After 300 bytes written from offset 0, a
    // switch to reading at 0 serves those 300 bytes from memory, even if no file was ever created.
    if (!clear_cache && seek_offset >= info->pos_in_file && seek_offset <= UTILIOCacheSafeTell(info)) {
        if (info->type == WRITE_CACHE && type == READ_CACHE) {
            info->read_end = info->write_pos;
            // Must come before the type changes, since UTILIOCacheSafeTell works from the write
            // position here. It bounds reading to what was written.
            info->end_of_file = UTILIOCacheSafeTell(info);
            info->seek_not_done = info->file != nullptr ? 1 : 0;
        } else if (type == WRITE_CACHE) {
            if (info->type == READ_CACHE) {
                info->write_end = info->write_buffer + info->buffer_length;
                // Reading ahead has left the file offset behind the buffer, so the first write
                // must seek back.
                info->seek_not_done = 1;
            }
            info->end_of_file = IOCACHE_NO_LIMIT;
        }
        unsigned char *pos = info->request_pos + (seek_offset - info->pos_in_file);
        if (type == WRITE_CACHE)
            info->write_pos = pos;
        else
            info->read_pos = pos;
    } else {
        if (info->type == WRITE_CACHE && type == READ_CACHE)
            info->end_of_file = UTILIOCacheSafeTell(info);
        // With clear_cache set, the flush is skipped and bytes not yet written are dropped.
        if (!clear_cache && util_flush_io_cache(info, TRUE) != 0)
            return TRUE;
        info->pos_in_file = seek_offset;
        info->seek_not_done = 1;
        info->request_pos = info->read_pos = info->write_pos = info->buffer;
        if (type == READ_CACHE) {
            info->read_end = info->buffer;
        } else {
            info->write_end = info->buffer + info->buffer_length - (seek_offset & IO_MASK);
            info->end_of_file = IOCACHE_NO_LIMIT;
        }
    }
    info->type = type;
    info->error = 0;
    // Selects the functions for the new type and points current_pos at the matching field.
    util_init_functions(info);
    return FALSE;
}

// Returns the result of the last flush. The file handle is not closed here and stays with the
// caller.
Int_t UTILIOCacheEnd(IOCacheP_t info)
{
    Int_t error = 0;
    if (info->pre_close != nullptr) {
        info->pre_close(info);
        // Cleared so that a second call does not run the hook again.
        info->pre_close = nullptr;
    }
    if (info->alloced_buffer) {
        info->alloced_buffer = FALSE;
        // Without a file, everything still fits in memory and is dropped, so no temporary file is
        // created just to be thrown away.
        if (info->file != nullptr)
            error = util_flush_io_cache(info, TRUE);
        OSFreeHeap(info->buffer);
        info->buffer = info->read_pos = info->read_end = nullptr;
        info->write_buffer = info->write_pos = info->write_end = info->request_pos = nullptr;
        info->append_read_pos = nullptr;
    }
    // The mutex goes last because the flush above still takes it; resetting the type keeps a
    // second call from destroying it again.
    if (info->type == SEQ_READ_APPEND) {
        info->type = TYPE_NOT_SET;
        OSDestroyMutex(&info->append_buffer_lock);
    }
    return error;
}

Int_t util_copy_to_file(IOCacheP_t cache, Handle_t hFile)
{
    // Rewinds the cache for reading from offset 0; bytes still in the buffer are then copied
    // without a trip through the file.
    if (UTILIOCacheReinit(cache, READ_CACHE, 0, FALSE, FALSE))
        return 1;
    Size_t bytes_in_cache = cache->read_end - cache->read_pos;
    // The first round writes what the buffer already holds, possibly 0 bytes; each later round
    // writes one refill.
    do {
        if (UTILWriteFile(hFile, cache->read_pos, bytes_in_cache) != bytes_in_cache)
            return 1;
        // The refill starts from read_end and replaces the buffer, so the bytes just written are
        // marked as used first.
        cache->read_pos = cache->read_end;
    } while ((bytes_in_cache = UTILIOCacheFill(cache)) != 0);
    return 0;
}
