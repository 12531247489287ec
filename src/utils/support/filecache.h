// Buffered file cache: a buffered view of a plain file for sequential
// reading, writing, or reading a file while other writers append to it, with
// positioning, line reading and a small printf.
//
// The cache works in 4096-byte I/O blocks: partial transfers are cut so that
// later reads and writes start on a multiple of 4096 in the file, and large
// requests move the largest block multiple straight between the caller's
// memory and the file.
//
// Only SEQ_READ_APPEND caches are shared between threads: appenders and the
// reader serialise on append_buffer_lock.  Every other cache belongs to one
// thread.  The cache never opens or closes its file (the owner does, with
// the UTIL file functions), except that a write cache without a file creates
// an anonymous temporary file named file_name at its first flush.
#pragma once

#include <cstdarg>
#include <type_traits>

#include "os/types.h"
#include "src/os/os_mutex.h"
#include "src/utils/mmgr/mcxt.h"
#include "src/utils/support/filecache_file.h"

typedef enum tagCacheType {
    TYPE_NOT_SET = 0,
    READ_CACHE = 1,
    WRITE_CACHE = 2,
    SEQ_READ_APPEND = 3,
    READ_FIFO = 4,
    READ_NET = 5,
    WRITE_NET = 6
} CacheType_t;

// I/O block of the cache and the smallest buffers.
constexpr Size_t IOCACHE_IO_SIZE = 4096;
constexpr Size_t IOCACHE_MIN_SIZE = 8192;
constexpr Size_t IOCACHE_MIN_SIZE_ASYNC = 16384;
// util_get's answer at the end of the data or on an error.
constexpr Int_t IOCACHE_EOF = -2147483648LL;
#define IOCACHE_NO_LIMIT (~(Off64_t)0)

struct tagIOCache;
typedef Int_t (*IO_CACHE_CALLBACK)(struct tagIOCache *);

typedef struct tagIOCache {
    Off64_t pos_in_file; // file offset of the buffer's first byte
    Off64_t end_of_file; // the file length as known; IOCACHE_NO_LIMIT: none
    unsigned char *read_pos;
    unsigned char *read_end;
    unsigned char *buffer;
    unsigned char *request_pos;     // base of position arithmetic (= buffer)
    unsigned char *write_buffer;    // buffer, or its second half for SEQ_READ_APPEND
    unsigned char *append_read_pos; // first appended byte not yet read
    unsigned char *write_pos;
    unsigned char *write_end;
    unsigned char **current_pos;
    unsigned char **current_end;
    SpinLock_t append_buffer_lock;
    Int_t (*read_function)(struct tagIOCache *, unsigned char *, Size_t);
    Int_t (*write_function)(struct tagIOCache *, const unsigned char *, Size_t);
    CacheType_t type;
    IO_CACHE_CALLBACK pre_read;
    IO_CACHE_CALLBACK post_read;
    IO_CACHE_CALLBACK pre_close;
    Count_t disk_writes;
    void *arg;
    char *file_name; // temporary file made at the first flush when file is NULL
    char *dir;
    char *prefix;
    Uint32_t myflags;
    Handle_t file; // a UtilFileHandle, or NULL
    Int32_t seek_not_done;
    Int32_t error; // 0; -1 after a failed transfer; after a short read the bytes delivered
    Size_t buffer_length;
    Size_t read_length;
    Bool_t alloced_buffer;
} IOCache_t, *IOCacheP_t;

// Cache size used when a caller asks for 0.
extern Size32_t my_default_record_cache_size;

Int_t UTILIOCacheInit(IOCacheP_t info, Handle_t hFile, Size_t cachesize, CacheType_t type,
                      Off64_t seek_offset, Bool_t use_async_io);
Int_t UTILIOCacheInitWithMemCxt(IOCacheP_t info, Handle_t hFile, Size_t cachesize, CacheType_t type,
                                Off64_t seek_offset, Bool_t use_async_io, MemoryContext newMemCxt);
// FALSE on success.
Bool_t UTILIOCacheReinit(IOCacheP_t info, CacheType_t type, Off64_t seek_offset, Bool_t use_async_io,
                         Bool_t clear_cache);
Int_t UTILIOCacheEnd(IOCacheP_t info);

// Reading.
Int_t util_read(IOCacheP_t info, unsigned char *Buffer, Size_t Count);
Int_t util_seq_read(IOCacheP_t info, unsigned char *Buffer, Size_t Count);
Int_t util_get(IOCacheP_t info);
Size_t UTILIOCacheFill(IOCacheP_t info);
// One line, its line end included, or its first max_length - 1 bytes; `to`
// is always terminated.  0 when the data ends first (a last line without a
// line end is not returned).
Size_t UTILIOCacheGets(IOCacheP_t info, char *to, Size_t max_length);

// Writing.
Int_t utile_write(IOCacheP_t info, const unsigned char *Buffer, Size_t Count);
Int_t UTILIOCacheSafeWrite(IOCacheP_t info, const unsigned char *Buffer, Size_t Count);
Int_t UTILIOCacheAppend(IOCacheP_t info, const unsigned char *Buffer, Size_t Count);
Int_t util_flush_io_cache(IOCacheP_t info, Bool_t need_append_buffer_lock);

// Positions.
void UTILIOCacheSeek(IOCacheP_t info, Off64_t pos);
Off64_t UTILIOCacheSafeTell(IOCacheP_t info);
Off64_t UTILIOCacheAppendTell(IOCacheP_t info);
Off64_t UTILIOCacheFileLength(IOCacheP_t info);

Int_t util_copy_to_file(IOCacheP_t cache, Handle_t hFile);

// Formatted writing.  The directives: flags '-' (negative width), '0' (zero
// padding), ' ', '#', '+' (ignored); width digits or '*' (which takes the
// precision); '.' and digits or '.*' for the precision; conversions 's'
// (text), 'b' (precision bytes), 'd' and 'u' (64-bit signed decimal, padded
// to the width), "ld"/"lu" (unpadded); any other character writes the
// directive up to it and drops it ("%%" writes "%").  The result is the bytes
// written, or all ones.  Through UTILIOCachePrintF every integer argument
// reaches the formatter as 64 bits, whatever its own width; callers of
// UTILIOCacheVPrintf pass 64-bit integers.
Size_t UTILIOCacheVPrintf(IOCacheP_t info, const char *fmt, va_list args);
Size_t util_io_cache_printf_widened(IOCacheP_t info, const char *fmt, ...);

template <typename T>
inline auto util_printf_widen(T value)
{
    if constexpr (std::is_integral_v<T> || std::is_enum_v<T>)
        return (Int64_t)value;
    else
        return value;
}

template <typename... A>
inline Size_t UTILIOCachePrintF(IOCacheP_t info, const char *fmt, A... args)
{
    return util_io_cache_printf_widened(info, fmt, util_printf_widen(args)...);
}

// Number formatting: the decimal text and its terminator; both return the
// terminator's address.  int10_to_str treats val as signed when radix is
// negative, else as unsigned 64-bit (the base is always 10).
char *pg_intNtoa_new(Int64_t i, char *dst);
char *int10_to_str(Int64_t val, char *dst, Int_t radix);

// Internal: choose the functions and current_pos/current_end for the type.
void util_init_functions(IOCacheP_t info);
void util_setup_io_cache(IOCacheP_t info);
