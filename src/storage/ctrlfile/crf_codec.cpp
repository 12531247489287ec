// Control-file blocks as bytes: see crf_codec.h.
//
// Each descriptor has one field list, run by a decoder (bytes to record) or
// an encoder (record to bytes), so the two directions cannot drift apart.
#include "src/storage/ctrlfile/crf_codec.h"

#include <cstring>

#include "os/bytes.h"

namespace {

// Reads fields in layout order; a read past the end poisons the reader.
struct CrfDecoder {
    KvReader r;
    CrfDecoder(const Uint8_t *p, Size_t n) : r(p, n) {}
    void u8(Uint8_t *v) { r.u8(v); }
    void u16(Uint16_t *v) { r.le16(v); }
    void u32(Uint32_t *v) { r.le32(v); }
    void u64(Uint64_t *v) { r.le64(v); }
    // The value travels as its unsigned 64-bit pattern, so negative times survive the round trip.
    // When the read fails, u is never set, so the check keeps it from being copied and *v stays as
    // it was.
    void i64(Int64_t *v)
    {
        Uint64_t u;
        if (r.le64(&u))
            *v = (Int64_t)u;
    }
    void text(char *sz, Size_t n) { r.bytes(sz, n); }
    // Moves the cursor only, so the record's padding members are not set here. crf_decode_block
    // has them already from its whole-payload copy; the single-descriptor decoders leave whatever
    // the caller had in them.
    void pad(Size_t n) { r.skip(n); }
    bool ok() const { return r.ok(); }
};

// Writes fields in layout order; padding is passed over, not written.
struct CrfEncoder {
    KvWriter w;
    CrfEncoder(Uint8_t *p, Size_t n) : w(p, n) {}
    void u8(const Uint8_t *v) { w.u8(*v); }
    void u16(const Uint16_t *v) { w.le16(*v); }
    void u32(const Uint32_t *v) { w.le32(*v); }
    void u64(const Uint64_t *v) { w.le64(*v); }
    void i64(const Int64_t *v) { w.le64((Uint64_t)*v); }
    void text(const char *sz, Size_t n) { w.bytes(sz, n); }
    // The skipped output bytes keep their previous contents, so a caller encoding a single
    // descriptor must clear the buffer first if padding has to be defined.
    void pad(Size_t n) { w.skip(n); }
    bool ok() const { return w.ok(); }
};

// The field lists; D is a DatabaseDesc_t or a const one, and so on.
template <typename C, typename D>
bool crf_code_database(C &c, D *d)
{
    // The order and widths below are the disk format, and the struct offsets play no part here.
    // They add up to the whole payload: 56 bytes of 64-bit fields, 384 of text (440), 8 up to
    // lsnRaftCommit (448), 16 up to byUnused2 (464) and 32 of padding make 496.
    c.u64(&d->lsnRestartLSN);
    c.u64(&d->lsnArchiveLSN);
    c.u64(&d->lwVerifyCode);
    c.u64(&d->lwCurrentLVN);
    c.u64(&d->lwParentLVN);
    c.u64(&d->lwDatabaseSeq);
    c.i64(&d->tmCreationTime);
    c.text(d->szName, CRF_NAME_SIZE);
    c.text(d->szArchivePath, CRF_PATH_SIZE);
    c.u8(&d->byNeedArchiving);
    c.u8(&d->byIsActive);
    c.u16(&d->wUndoTsId);
    c.pad(sizeof d->byUnused);
    c.u64(&d->lsnRaftCommit);
    c.u16(&d->byBranchNum);
    c.u8(&d->byMajorVersion);
    c.u8(&d->byMinorVersion);
    c.u16(&d->wUpgradeVersion);
    c.u16(&d->wUpdateVersion);
    c.pad(sizeof d->byUnused2);
    return c.ok();
}

template <typename C, typename D>
bool crf_code_raft(C &c, D *d)
{
    c.u64(&d->lwCurrentTerm);
    for (int i = 0; i < CRF_RAFT_TERMS; i++)
        c.u64(&d->lwRaftTerms[i]);
    // A second loop, because the disk holds all 20 terms and then all 20 LSNs, not pairs: the
    // terms fill bytes 8 to 167, the LSNs 168 to 327.
    for (int i = 0; i < CRF_RAFT_TERMS; i++)
        c.u64(&d->lsnRaftLsns[i]);
    c.u8(&d->wNodeId);
    c.pad(sizeof d->byUnused);
    c.u64(&d->lsnConfig);
    for (int i = 0; i < CRF_RAFT_NODES; i++) {
        c.u8(&d->nodes[i].wNodeId);
        c.u8(&d->nodes[i].bSync);
        c.u8(&d->nodes[i].wWeight);
        // Coded as a field although unused, so unlike the pads its value is also carried by the
        // single-descriptor coders.
        c.u8(&d->nodes[i].byUnused);
        c.u32(&d->nodes[i].dwAddress);
    }
    return c.ok();
}

template <typename C, typename D>
bool crf_code_datafile(C &c, D *d)
{
    c.u64(&d->lwVerifyCode);
    c.u64(&d->lwFileCreateSeq);
    c.u64(&d->lwSize);
    c.u64(&d->lwNextSize);
    c.u64(&d->lwMaxSize);
    c.u64(&d->lwFreeSize);
    c.i64(&d->tmCreationTime);
    c.u16(&d->wFileId);
    c.u16(&d->wTableSpaceId);
    c.u8(&d->bUndoTsRg);
    c.u8(&d->byType);
    c.text(d->szPath, DATAFILE_PATH_SIZE);
    // Takes the cursor to the full descriptor size, so a buffer shorter than that fails even if
    // every field fits.
    c.pad(DATAFILE_DESC_SIZE - offsetof(DataFileDesc_t, szPath) - DATAFILE_PATH_SIZE);
    return c.ok();
}

template <typename C, typename D>
bool crf_code_loggroup(C &c, D *d)
{
    c.u64(&d->lwVerifyCode);
    c.u64(&d->lwCurrentLVN);
    c.u64(&d->lwParentLVN);
    c.i64(&d->tmCreationTime);
    c.u64(&d->lwRealBlocks);
    c.u64(&d->lwInitBlocks);
    c.u64(&d->lwNextBlocks);
    c.u64(&d->lwMaxBlocks);
    c.u16(&d->wFileStatus);
    c.u16(&d->wFileId);
    // The fields so far end at byte 68 (eight of 8 bytes and two of 2). The skip covers the
    // alignment gap before dwSegInitNum; the 2 is the width of wFileId.
    c.pad(offsetof(LogFileDesc_t, dwSegInitNum) - offsetof(LogFileDesc_t, wFileId) - 2);
    c.u64(&d->dwSegInitNum);
    c.u8(&d->bScaleExtend);
    c.text(d->szPath, LOGFILE_PATH_SIZE);
    c.pad(LOGFILE_DESC_SIZE - offsetof(LogFileDesc_t, szPath) - LOGFILE_PATH_SIZE);
    return c.ok();
}

// The payload of a block, by its number and type: block 0 the database,
// block 1 replication, then data files and log groups; other payloads are
// bytes left as they are.
template <typename C, typename B>
bool crf_code_payload(C &c, B *pcb, Id32_t dwBlockId)
{
    // The block number is tested before the type, so a stray type byte in block 0 or 1 cannot
    // select another layout: block 0 with type 2 is still coded as the database.
    if (dwBlockId == 0)
        return crf_code_database(c, &pcb->dbDesc);
    if (dwBlockId == 1)
        return crf_code_raft(c, &pcb->raftDesc);
    if (pcb->byType == CRF_BLOCK_DATAFILE)
        return crf_code_datafile(c, &pcb->dfDesc);
    if (pcb->byType == CRF_BLOCK_LOGGROUP)
        return crf_code_loggroup(c, &pcb->lgDesc);
    // Free blocks and unknown types count as success; their payload is carried only by the copy
    // the callers make beforehand.
    return true;
}

#define CRF_PAYLOAD_OFFSET 16

} // namespace

static_assert(offsetof(CRFBlock_t, abyPayload) == CRF_PAYLOAD_OFFSET, "payload at byte 16");

// Each use makes both directions from one field list; D becomes the const type when encoding. A
// short buffer gives FALSE, but the fields handled before the end was reached have already been
// stored. Pointers are not checked here.
#define CRF_CODEC_PAIR(name, type, list)                                                                     \
    Bool_t crf_decode_##name(const Uint8_t *p, Size_t dwLen, type *pDesc)                                    \
    {                                                                                                        \
        CrfDecoder c(p, dwLen);                                                                              \
        return list(c, pDesc) ? TRUE : FALSE;                                                                \
    }                                                                                                        \
    Bool_t crf_encode_##name(const type *pDesc, Uint8_t *p, Size_t dwCap)                                    \
    {                                                                                                        \
        CrfEncoder c(p, dwCap);                                                                              \
        return list(c, pDesc) ? TRUE : FALSE;                                                                \
    }
CRF_CODEC_PAIR(database_desc, DatabaseDesc_t, crf_code_database)
CRF_CODEC_PAIR(raft_desc, RaftDesc_t, crf_code_raft)
CRF_CODEC_PAIR(datafile_desc, DataFileDesc_t, crf_code_datafile)
CRF_CODEC_PAIR(loggroup_desc, LogFileDesc_t, crf_code_loggroup)
#undef CRF_CODEC_PAIR

Bool_t crf_decode_block(const Uint8_t *pRaw, Size_t dwLen, Id32_t dwBlockId, CRFBlockP_t pcbBlock)
{
    if (pRaw == nullptr || pcbBlock == nullptr || dwLen < CRF_BLOCK_SIZE)
        return FALSE;
    // Decoding goes through a local block because crf_io_read_block passes the same memory as pRaw
    // and pcbBlock. It also leaves the caller's record unchanged on failure.
    CRFBlock_t cb;
    KvReader r(pRaw, CRF_BLOCK_SIZE);
    r.le64(&cb.lwCRC);
    r.u8(&cb.byType);
    r.bytes(cb.byReserved, sizeof cb.byReserved);
    const Uint8_t *pPayload = r.take(CRF_PAYLOAD_SIZE);
    if (!r.ok())
        return FALSE;
    // The bytes first, so what no descriptor field covers stays as stored.
    memcpy(cb.abyPayload, pPayload, CRF_PAYLOAD_SIZE);
    // A fresh reader over the payload alone makes the field lists count from 0 and stops them at
    // 496 bytes. cb.byType must already be read, since it selects the list.
    CrfDecoder c(pPayload, CRF_PAYLOAD_SIZE);
    if (!crf_code_payload(c, &cb, dwBlockId))
        return FALSE;
    *pcbBlock = cb;
    return TRUE;
}

Bool_t crf_encode_block(const CRFBlock_t *pcbBlock, Id32_t dwBlockId, Uint8_t *pRaw, Size_t dwCap)
{
    if (pRaw == nullptr || pcbBlock == nullptr || dwCap < CRF_BLOCK_SIZE)
        return FALSE;
    // Built apart from pRaw, which crf_io_write_block makes the same memory as the record; the
    // source stays intact until every field has been read, and a failure leaves pRaw untouched.
    Uint8_t abyOut[CRF_BLOCK_SIZE];
    KvWriter w(abyOut, sizeof abyOut);
    // The check word is copied as the record holds it, not computed here.
    w.le64(pcbBlock->lwCRC);
    w.u8(pcbBlock->byType);
    w.bytes(pcbBlock->byReserved, sizeof pcbBlock->byReserved);
    // Points into abyOut, so the copy and the field writes below land directly behind the 16
    // header bytes.
    Uint8_t *pPayload = w.reserve(CRF_PAYLOAD_SIZE);
    if (!w.ok())
        return FALSE;
    // Padding and trailing bytes keep what the record carries; the fields
    // are then written over them.
    memcpy(pPayload, pcbBlock->abyPayload, CRF_PAYLOAD_SIZE);
    CrfEncoder c(pPayload, CRF_PAYLOAD_SIZE);
    if (!crf_code_payload(c, pcbBlock, dwBlockId))
        return FALSE;
    memcpy(pRaw, abyOut, CRF_BLOCK_SIZE);
    return TRUE;
}
