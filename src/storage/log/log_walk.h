// The piece walker shared by every reader of one record: it follows the
// pieces of a record from an LSN across blocks that a block source hands it,
// checking each piece against the layout of log_block.h.
#pragma once

#include "os/types.h"
#include "src/storage/log/log_block.h"

// A block source: the 512 bytes of the log block of LSN blk when the source
// holds that block (its head carries blk), NULL when it does not.
typedef const Uint8_t *(*LogBlockFN_t)(void *ctx, Lsn_t blk);

typedef struct tagLogWalk {
    Caddr_t sOut;        // the record's stored bytes go here
    Size32_t dwCapacity; // bytes sOut holds
    Size32_t dwSize;     // bytes gathered so far
    Bool_t bInSplit;     // inside a record cut into pieces
    Bool_t bComp;        // the record is compressed
    Bool_t bRecheck;     // re-check each block after copying (the ring)
    Lsn_t lsnRecord;     // LSN of the record
    Lsn_t lsnNext;       // on success: where the next record starts
    Lsn_t lsnEnd;        // on success: just past the record's last piece
    Lsn_t lsnStop;       // on LOG_READ_CONTINUE: where to go on
} LogWalk_t, *LogWalkP_t;

// Walks from p.  LOG_READ_SUCCESS with the record gathered;
// LOG_READ_CONTINUE when the source lacks the block of lsnStop (the state is
// kept, so a walk can go on from there in another source); LOG_READ_ERROR
// when a piece cannot stand where it is.
LRMode_t log_walk(LogWalk_t *w, Lsn_t p, LogBlockFN_t fnBlock, void *ctx);
// The write buffer as a block source.
const Uint8_t *log_ring_block(void *ctx, Lsn_t blk);
// Walks through the read buffer, loading runs from the files as needed.
LRMode_t log_walk_files(LogWalk_t *w, Lsn_t p);
