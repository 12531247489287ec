// Storage service: the one place where the command reads and writes a
// backup object (the whole backup stream, kept in a file or sent through a
// named pipe).
//
// Store types (g_epSSType): 1 "file", 2 "pipe", 3 "nbu".  The "nbu" store is
// a placeholder: it accepts an object but opens nothing, so every transfer
// on it fails with SS_ERR_NO_OBJECT.
//
// Calling order: SSInitialize -> SSBeginTxn -> one of SSCreateObject,
// SSOpenObject, SSOpenStageObject -> SSSendData (after a create or stage
// open) or SSGetData (after an open) any number of times -> SSCloseObject ->
// SSEndTxn -> SSTerminate.  The service serves one object at a time per
// process; its state is process-wide and used by the main thread only.
//
// Compressed object (file and pipe stores, compression on):
//
//   part              content
//   first block       the stream's first block (backup information), exactly
//                     as the stream has it: never compressed, a multiple of
//                     512 bytes long
//   compressed part   one zlib stream (RFC 1950) at level 1 holding every
//                     later block in order, written in pieces of exactly
//                     4 MiB of deflate output, except the last
//   padding           after the last piece, unless it fills a whole 4 MiB:
//                     1 to 512 zero bytes, so that the piece with its padding
//                     is a multiple of 512
//
// The compressed part of a finished object is thus k * 4 MiB + r bytes,
// 0 < r <= 4 MiB, r a multiple of 512.  Without compression the object is
// the stream's bytes as sent.
//
// Every operation returns a result code (SS_OK or one of SS_ERR_*); nothing
// is raised and nothing is logged here.  A failed write leaves errno for the
// caller, which reports a full device (ENOSPC) as such.
#pragma once

#include "os/types.h"

// Store types.
#define SS_TYPE_FILE 1
#define SS_TYPE_PIPE 2
#define SS_TYPE_NBU 3

// Transaction status given to SSEndTxn.
#define SS_TXN_SUCCESS 1
#define SS_TXN_FAILURE 2

// Size of the caller's context area passed to every operation.
#define SS_CONTEXT_SIZE 1024

// Size of one piece of compressed output and of one compressed input read.
#define SS_IO_BUFFER_SIZE 4194304u

// Result codes.
#define SS_OK 0u
#define SS_ERR_NULL_ARG 1u        // missing object name, data buffer or count pointer
#define SS_ERR_INITIALIZED 2u     // SSInitialize while already initialised
#define SS_ERR_NOT_INITIALIZED 3u // service not initialised
#define SS_ERR_IN_TXN 4u          // SSBeginTxn inside a transaction
#define SS_ERR_NO_TXN 5u          // no transaction open
#define SS_ERR_CANNOT_OPEN 6u     // an object is open, or the mode forbids the open
#define SS_ERR_NO_OBJECT 7u       // no object open in the right direction
#define SS_ERR_OPEN_WRITE 8u      // cannot create or open for writing
#define SS_ERR_OPEN_READ 9u       // cannot open for reading
#define SS_ERR_READ 10u           // a read failed
#define SS_ERR_SHORT_WRITE 11u    // a write wrote fewer bytes than asked
#define SS_ERR_BAD_TYPE 12u       // unknown store type
#define SS_ERR_COMPRESS 13u       // compression or decompression failed

// Transfer modes (g_nSessionRW).
#define SS_MODE_BEGUN 0 // transaction begun, nothing opened yet
#define SS_MODE_READ 1
#define SS_MODE_WRITE 2
#define SS_MODE_NO_TXN 3

// pContext and pdwContextSize are accepted and ignored.
Uint32_t SSInitialize(Int32_t nSSType, void *pContext = nullptr, Uint32_t *pdwContextSize = nullptr);
Uint32_t SSTerminate(void);
Uint32_t SSBeginTxn(void *pContext);
// dwStatus is SS_TXN_SUCCESS or SS_TXN_FAILURE; the service does not act on it.
Uint32_t SSEndTxn(void *pContext, Int32_t dwStatus);

// Creates a new object for writing: a file is created exclusively (an
// existing file is refused) with mode 0600 and its missing folders; a pipe
// that the reader created is opened for writing.  nReserved, szErrText and
// dwErrTextSize are accepted and not used.
Uint32_t SSCreateObject(void *pContext, const char *szObjectName, Int32_t nReserved, Bool32_t bCompress,
                        char *szErrText = nullptr, Uint32_t dwErrTextSize = 0);
// Opens an existing object for reading; with bCompress an inflater is
// prepared and each SSGetData chooses whether to use it.
Uint32_t SSOpenObject(void *pContext, const char *szObjectName, Bool32_t bCompress);
// Opens an existing object, not compressed, for reading its head only: a
// file object is read the plain way, without the reader's pieces in flight
// (whose first piece and asynchronous context would cost more than the head).
Uint32_t SSOpenObjectHead(void *pContext, const char *szObjectName);
// Opens a file object that an earlier stage began, for appending.  A
// compressed object whose compressed part is shorter than 4 MiB is continued
// by re-compressing it into a new stream; one of 4 MiB or more is refused
// with SS_ERR_COMPRESS and left unchanged.  Pipe and nbu stores open nothing.
Uint32_t SSOpenStageObject(void *pContext, const char *szObjectName, Bool32_t bCompress);
// The object open for reading has been read to its end and nothing more is
// read from it: its reader goes now (ss_attach_reader), on the calling
// thread, instead of at the close.  Giving up the reader's asynchronous
// context waits for the kernel (tens of milliseconds on a busy machine), so
// a thread that reads ahead of its consumer pays it while the consumer
// still works.  The object stays open until SSCloseObject.
Uint32_t SSReadEnded(void *pContext);
// Finishes (a compressed object being written gets the end of its zlib
// stream and its padding) and closes the current object.
Uint32_t SSCloseObject(void *pContext);

// Writes dwLength bytes; *pdwTaken is the count taken.
Uint32_t SSSendData(void *pContext, const void *pData, Uint32_t dwLength, Uint32_t *pdwTaken,
                    Bool32_t bCompress);
// Reads up to dwLength bytes; *pdwRead is the count read.  Reads are repeated
// until dwLength bytes arrived or the object (or its zlib stream) ended, so a
// short count means the end of the object.
Uint32_t SSGetData(void *pContext, void *pBuffer, Uint32_t dwLength, Uint32_t *pdwRead, Bool32_t bCompress);

// Returns 0 and does nothing.
Uint32_t SSDeleteObject(void);

// State queries, for the callers' checks and for tests.
Int32_t SSGetStoreType(void);   // 0 while not initialised
Int32_t SSGetSessionMode(void); // SS_MODE_*
Bool_t SSObjectIsOpen(void);
// SSSendData calls that reached a store since the process started.
Uint64_t SSGetSendCalls(void);
