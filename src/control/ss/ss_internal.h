// Storage service internals shared by its files: the process-wide service
// state, the stores and the zlib side.  Main thread only; nothing here is
// locked.
#pragma once

#include <zlib.h>

#include "os/types.h"
#include "src/control/ss/ss_service.h"
#include "src/os/os_file_reader.h"

// The object's first block is the stream's first block, kept uncompressed:
// its first 4 bytes hold its length (big-endian), SS_FIRST_BLOCK_MIN to
// SS_FIRST_BLOCK_MAX bytes. The last piece of compressed output is padded to
// a multiple of SS_PAD_UNIT.
#define SS_FIRST_BLOCK_MIN 512u
#define SS_FIRST_BLOCK_MAX 8388608u
#define SS_PAD_UNIT 512u

// Which zlib stream is prepared for the current object.
enum SSZState_t { SS_Z_NONE = 0, SS_Z_DEFLATE = 1, SS_Z_INFLATE = 2 };

// One store: how it opens an object for each kind of open. Each open gives
// the descriptor through phObject (-1 when the store opens nothing, as the
// null store does) and answers FALSE when the open failed, with errno set.
typedef Bool_t (*SSStoreOpenFn_t)(const char *szName, Int64_t *phObject);
typedef struct tagSSStore {
    Int32_t nType;
    const char *szName;
    SSStoreOpenFn_t fnOpenCreate; // SSCreateObject
    SSStoreOpenFn_t fnOpenRead;   // SSOpenObject
    SSStoreOpenFn_t fnOpenStage;  // SSOpenStageObject
} SSStore_t;

// The store of a type (SS_TYPE_*), NULL for an unknown type (ss_store.cpp).
const SSStore_t *ss_store_of(Int32_t nType);

typedef struct tagSSState {
    Int32_t nCurSSType;      // store type, 0 while not initialised
    const SSStore_t *pStore; // its store, NULL while not initialised
    Bool32_t bInTxn;         // a transaction is open
    Int32_t nSessionRW;      // SS_MODE_*
    Int64_t hCurObject;      // descriptor of the current object, -1 for none
    Bool32_t bCompress;      // compression flag of the most recent transfer
    z_stream zStrm;          // deflate or inflate stream of the current object
    SSZState_t eZState;
    Bool32_t bStreamEnded;   // the inflater reached the end of its zlib stream
    Bool32_t bDeflaterDirty; // the deflater holds input that must be finished
    Bool32_t bStageObject;   // opened by SSOpenStageObject (rewritten in place)
    Uint64_t lwSendCalls;    // SSSendData calls that reached a store
    Bool32_t bReader;        // the object is read through SS_m_reader
} SSState_t;

extern SSState_t SS_m_state;
// The compressed side of every transfer: deflate output before it is
// written, inflate input after it is read.
extern Uint8_t SS_m_ioBuffer[SS_IO_BUFFER_SIZE];
// The reads of a file object opened for reading (SSState_t.bReader): four
// direct reads of 4 MiB in flight.  They keep the object's reads going while
// the restore's direct writes share the device (bench/README.md, "Backup and
// restore"), and keep an object read once out of the page cache.
extern OSReader_t SS_m_reader;
#define SS_READER_DEPTH 4u
#define SS_READER_PIECE 4194304u

// Checks (KV_ASSERT) what must hold between two calls of the service:
//   - the mode is one of SS_MODE_*, and a transaction is open exactly when
//     the mode is not SS_MODE_NO_TXN;
//   - the store type is 0 with no store, or a known type with its store;
//   - an open object was opened in a transaction, so the mode is not
//     SS_MODE_BEGUN while one is open (SSEndTxn leaves it open, in mode
//     SS_MODE_NO_TXN); only an open object is a stage object;
//   - a deflater is never prepared in read mode, an inflater never in
//     write mode.
// Called at the end of every call that changes the state.
void ss_check_state(void);

// ---- stores (ss_store.cpp) ----
// Writes all dwLen bytes (repeating short writes); returns the count written,
// below dwLen on failure with errno set (ENOSPC for a silent short write).
Uint32_t ss_write_full(Int64_t hObject, const void *pBuf, Uint32_t dwLen);
// Reads until dwLen bytes arrived or the object ended; the count, or -1 on
// a read error.
Int64_t ss_read_full(Int64_t hObject, void *pBuf, Uint32_t dwLen);
// The same for the current object: through its reader when it has one.
Int64_t ss_object_read(void *pBuf, Uint32_t dwLen);

// ---- zlib side (ss_compress.cpp) ----
Uint32_t ss_deflate_prepare(void);
Uint32_t ss_inflate_prepare(void);
// Ends whichever stream is prepared and clears it.
void ss_zstream_release(void);
Uint32_t ss_deflate_send(const void *pData, Uint32_t dwLength, Uint32_t *pdwTaken);
// Finishes the zlib stream and writes the last piece with its padding.
Uint32_t ss_deflate_finish(void);
Uint32_t ss_inflate_get(void *pBuffer, Uint32_t dwLength, Uint32_t *pdwRead);
// Prepares the continuation of a compressed file object opened for
// reading and writing (see SSOpenStageObject).
Uint32_t ss_stage_continue_compressed(void);
