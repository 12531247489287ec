// Backup and restore transfer loops: they move the blocks of a backup stream
// between a state machine and the storage service in blocks of at most
// 8 MiB, and stop on a cancel.
//
// The loops meet their state machines through two small interfaces.  The
// backup state machine (fzr_begin_backup, fzr_init_bkstep, fzr_exp_bkdata,
// fzr_end_backup) and the restore state machine (fzr_begin_restore,
// fzr_imp_bkdata, fzr_end_restore) register themselves once at start-up
// with CtrlSetBackupProducer and CtrlSetRestoreConsumer; tests drive the
// same loops with producers and consumers of their own.
//
// Backup loop, four nested scopes, each releasing on every exit:
//   backup       begin -> ... -> end (end gets no state when begin failed)
//   service      SSInitialize -> ... -> SSTerminate
//   transaction  SSBeginTxn -> ... -> SSEndTxn(1, or 2 after an error, when
//                also the file this run created is removed)
//   object       create (stages all, df) or stage open (lsn, al), two
//                8 MiB buffers, then per block: make it, stop at length 0,
//                test the cancel flag, hand it to the sender thread, which
//                sends it in chunks of nBufferBytes (block 1 never
//                compressed) while the next block is made
//                (ctrl_send_behind.h) -> wait for every block handed over,
//                free the buffers, close the object
// Restore loop, the same scopes: open with decompression prepared, then per
// block (read ahead on a thread of its own for the file store,
// ctrl_read_ahead.h): read the 512-byte header (repeated until whole), check
// the length against the block type before reading by it, read the rest,
// test the cancel flag, hand the block over (which tells the compression of
// the following reads).
#pragma once

#include <functional>

#include "os/types.h"
#include "src/parse/par_para.h"

// The transfer buffer: one block of the stream.
#define CTRL_TRANSFER_BUFFER_SIZE 8388608u

typedef struct tagCtrlBackupProducer {
    // Builds the backup state; raises on failure.
    Handle_t (*fnBegin)(const BkPara_t *pBkPara);
    // Chooses the first step for the stage.
    void (*fnInitStep)(Handle_t hState);
    // Fills the buffer with the next block, or clears its first 512 bytes
    // (length 0) when the stream is complete.
    void (*fnExpData)(Handle_t hState, Uint8_t *sBuffer, Uint32_t dwBufferSize);
    // Finishes and frees; does nothing for a null state.
    void (*fnEnd)(Handle_t hState);
    // Told (before fnEnd) that the transfer failed after the begin, also
    // when the producer had made its last block: a block is sent while the
    // next is made, and the close writes a compressed object's last piece,
    // so the stream is complete only once the object closed. May be null.
    void (*fnTransferFailed)(Handle_t hState);
} CtrlBackupProducer_t;

typedef struct tagCtrlRestoreConsumer {
    Handle_t (*fnBegin)(const RsPara_t *pRsPara);
    // Consumes one whole block; sets *pbCompress from the backup-information
    // block for the reads that follow.
    void (*fnImpData)(Handle_t hState, Uint8_t *sBlock, Bool32_t *pbCompress);
    void (*fnEnd)(Handle_t hState);
} CtrlRestoreConsumer_t;

// Registration of the state machines (main thread, before the operation).
void CtrlSetBackupProducer(const CtrlBackupProducer_t *pProducer);
void CtrlSetRestoreConsumer(const CtrlRestoreConsumer_t *pConsumer);

// The operations: the loops over the registered state machines.  A missing
// record (or no registered state machine) raises ERR_INT_INVALID_PARA.
void ctrl_backup_database(const BkPara_t *pBkPara);
void ctrl_restore_database(const RsPara_t *pRsPara);

// The loops over a given producer or consumer.
void ctrl_backup_transfer(const BkPara_t *pBkPara, const CtrlBackupProducer_t *pProducer);
void ctrl_restore_transfer(const RsPara_t *pRsPara, const CtrlRestoreConsumer_t *pConsumer);

// The service and transaction scopes of both loops: initialises the storage
// service for the store type, begins a transaction and runs fnObject with
// the context area; on an error from inside, runs fnOnFailure (when given)
// and passes the error on.  The transaction ends (status 1, or 2 after an
// error) and the service terminates on every exit.
void ctrl_storage_session(Int32_t nTransType, const std::function<void(void *pContext)> &fnObject,
                          const std::function<void()> &fnOnFailure);

// Reads the next whole block of an object open for reading into sBuffer
// (CTRL_TRANSFER_BUFFER_SIZE bytes): the 512-byte header, repeated until
// complete, then the rest in reads of at most nChunkBytes.  FALSE when the
// object ended where a header should begin.  A length outside the block
// type's bounds, a failed read and an object that ends inside a block raise
// ERR_SS_GET_DATA_FAILURE.
Bool_t ctrl_read_block(void *pContext, Uint8_t *sBuffer, Int32_t nChunkBytes, Bool32_t bCompress,
                       Uint32_t *pdwLength);
