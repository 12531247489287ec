// Chunk maps: runs of 8192-byte pages carved out of 256 KiB chunks.
//
// A chunk is 32 pages taken from the system with OSVirtualAlloc.  Its free
// pages form at most 16 intervals (free intervals of one chunk never touch,
// freeing merges neighbours), each kept on the list of its exact length:
// list i of a map holds the free intervals that are i + 1 pages long, as a
// circular doubly linked list, and bit i of dwBitMask says the list is not
// empty.  There is one process-wide map (locked) and one private map per
// engine thread (no lock, only its thread touches it).  Runs of 32 pages or
// more bypass the maps and come straight from the system.
//
// This header depends on nothing but the scalar types, so the per-thread
// block can embed a ChunkMap_t.
#pragma once

#include "os/types.h"

#define OS_PAGE_SIZE 8192
#define OS_UNIT_SIZE 16
#define OS_CHUNK_PAGES 32
#define OS_CHUNK_SIZE (OS_CHUNK_PAGES * OS_PAGE_SIZE)
#define OS_CHUNK_MAX_INTERVALS 16
// A map gives a wholly free chunk back once it holds this many free pages,
// and only while another wholly free chunk stays behind as its spare: a
// loop that takes and gives back a run of pages then reuses the spare
// instead of mapping and unmapping a chunk each time.  A map so holds at
// most one wholly free chunk more than the plain 48-page rule would keep.
#define OS_CHUNK_MAP_KEEP_FREE 48
// Intervals examined per request.
#define OS_CHUNK_SEARCH_LIMIT 16

typedef struct tagInterval_t {
    struct tagInterval_t *piLeft; // neighbours in its length list
    struct tagInterval_t *piRight;
    Off_t dwStart;    // first free page, 0 to 31
    Count_t dwLength; // pages
    Id_t dwInterval;  // own index in aiIntervals, fixed
} Interval_t, *IntervalP_t;

typedef struct tagChunk_t {
    Interval_t aiIntervals[OS_CHUNK_MAX_INTERVALS]; // must stay first
    Count_t dwIntervals;                            // records in use, always the first ones
    Caddr_t sChunk;                                 // the chunk's 32 pages, 8192-aligned
    Uint32_t dwTotalFree;                           // free pages of this chunk
    Thread_t dwAllocThreadId;                       // the map's dwThreadId
    struct tagChunk_t *pcPrev;
    struct tagChunk_t *pcNext;
} Chunk_t, *ChunkP_t;

typedef struct tagChunkMap_t {
    ChunkP_t pcList;                          // chunks, newest first
    IntervalP_t apiIntervals[OS_CHUNK_PAGES]; // heads of the length lists
    Uint32_t dwBitMask;                       // bit i: list i not empty
    Thread_t dwThreadId;                      // owner of a private map, 0 for the process map
    Count_t dwTotalFree;                      // free pages in all chunks
    Uint64_t lwChunkMaps;                     // chunks taken from the system
    Uint64_t lwChunkUnmaps;                   // chunks given back to it
} ChunkMap_t, *ChunkMapP_t;

typedef Handle_t *HandleP_t;

// Pages: dwPageNum consecutive 8192-aligned pages, or NULL.  *phCallback gets
// the chunk descriptor to pass back to OSFreeChunk (left alone for runs of
// 32 pages or more).  bPrivate takes them from the calling thread's map.
Caddr_t OSAllocChunk(Count_t dwPageNum, Bool_t bPrivate, HandleP_t phCallback);
void OSFreeChunk(Caddr_t sChunk, Count_t dwPageNum, Bool_t bPrivate, Handle_t hCallback);
ChunkMapP_t OSGetLocalChunkMap(void);
ChunkMapP_t OSGetGlobalChunkMap(void);
// The map's chunks x 256, in KiB.
Count_t OSGetChunkMapTotalSize(ChunkMapP_t hChunkMap, Bool_t bPrivate);

// Memory layer set-up and tear-down: bPrivate FALSE for the process (from
// OSInitialize / OSDestroy: quota, process map and its lock, heap-list lock),
// TRUE for the calling thread (from its attach / detach: its private map and
// its local heap-list lock; gt_Vars->dwCurThread must be set).
Bool_t os_mm_initialize(Bool_t bPrivate);
Bool_t os_mm_destroy(Bool_t bPrivate);
