// The control file's blocks as bytes: decoding and encoding through the byte
// coder (os/bytes.h), field by field at the offsets of the layout tables in
// crf_block.h, datafile_desc.h and log_desc.h, every read and write bounded
// by the end of its buffer.
//
// A block record (CRFBlock_t) in memory is always the decoded form; the
// block's bytes as they lie in the file are met only here. What a payload
// holds follows from the block's number and type:
//   block 0         DatabaseDesc_t, whatever the type byte says
//   block 1         RaftDesc_t
//   blocks 2 and on type 1 DataFileDesc_t, type 2 LogFileDesc_t; a free
//                   block or an unknown type keeps its payload bytes as they
//                   are
// The reserved bytes 9-15, the padding inside a descriptor and the bytes
// after it travel unchanged from decode to encode.
#pragma once

#include "os/types.h"
#include "src/storage/ctrlfile/crf_block.h"

// Whole blocks: dwLen / dwCap must be at least CRF_BLOCK_SIZE, else FALSE
// and nothing is decoded or written.
Bool_t crf_decode_block(const Uint8_t *pRaw, Size_t dwLen, Id32_t dwBlockId, CRFBlockP_t pcbBlock);
Bool_t crf_encode_block(const CRFBlock_t *pcbBlock, Id32_t dwBlockId, Uint8_t *pRaw, Size_t dwCap);

// Single descriptors, from or to the start of a buffer of dwLen / dwCap
// bytes; FALSE when it is shorter than the descriptor. Texts are copied as
// stored (not terminated). Padding is passed over both ways: a decoded
// record keeps what it held there, an encoded buffer keeps its own bytes.
Bool_t crf_decode_database_desc(const Uint8_t *p, Size_t dwLen, DatabaseDescP_t pdbDesc);
Bool_t crf_encode_database_desc(const DatabaseDesc_t *pdbDesc, Uint8_t *p, Size_t dwCap);
Bool_t crf_decode_raft_desc(const Uint8_t *p, Size_t dwLen, RaftDescP_t prdDesc);
Bool_t crf_encode_raft_desc(const RaftDesc_t *prdDesc, Uint8_t *p, Size_t dwCap);
Bool_t crf_decode_datafile_desc(const Uint8_t *p, Size_t dwLen, DataFileDescP_t pdfDesc);
Bool_t crf_encode_datafile_desc(const DataFileDesc_t *pdfDesc, Uint8_t *p, Size_t dwCap);
Bool_t crf_decode_loggroup_desc(const Uint8_t *p, Size_t dwLen, LogFileDescP_t plgDesc);
Bool_t crf_encode_loggroup_desc(const LogFileDesc_t *plgDesc, Uint8_t *p, Size_t dwCap);
