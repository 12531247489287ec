// The zlib side of the storage service: one deflate stream per object being
// written, one inflate stream per object being read, and the continuation
// of a compressed object by a later backup stage.
//
// An object being written gets a compressor of several threads
// (ss_pdeflate.h) whose output is one ordinary level-1 zlib stream.  The
// output collects in SS_m_ioBuffer and goes to the object only in full
// 4 MiB pieces; the close writes the rest followed by 1 to 512 zero bytes,
// so that the last piece is a multiple of 512.  The piece size is what lets
// a later stage find the compressed part again: a compressed part shorter
// than one piece holds a whole zlib stream that can be re-inflated and
// continued.
#include "src/control/ss/ss_compress.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

#include "agent/ag_file.h"
#include "os/bytes.h"
#include "src/control/ss/ss_internal.h"
#include "src/control/ss/ss_pdeflate.h"

namespace {

// Used only when a stage continues a compressed object.
Uint8_t m_sTmpIOBuffer[SS_IO_BUFFER_SIZE];
Uint8_t m_sTmpDataBuf[SS_IO_BUFFER_SIZE];

// The compressor of the object being written, and how many bytes of
// SS_m_ioBuffer its output fills.
SSPDeflate_t *m_pDeflater = nullptr;
Uint32_t m_dwOutLen = 0;
// Threads of the next compressor (0: the default).
Count32_t m_dwThreads = 0;

// Writes the full output buffer as one piece.
Uint32_t ss_write_piece(void)
{
    if (ss_write_full(SS_m_state.hCurObject, SS_m_ioBuffer, SS_IO_BUFFER_SIZE) != SS_IO_BUFFER_SIZE)
        return SS_ERR_SHORT_WRITE;
    SS_m_state.bDeflaterDirty = TRUE; // the object on disk has changed
    m_dwOutLen = 0;
    return SS_OK;
}

// The compressor's sink: a full buffer is written only when more output
// follows, so that the close can tell a last piece of exactly 4 MiB (no
// padding) from an empty rest.
Uint32_t ss_output(const Uint8_t *pData, Uint32_t dwLength)
{
    while (dwLength > 0) {
        if (m_dwOutLen == SS_IO_BUFFER_SIZE) {
            Uint32_t dwRc = ss_write_piece();
            if (dwRc != SS_OK)
                return dwRc;
        }
        Uint32_t dwTake = SS_IO_BUFFER_SIZE - m_dwOutLen;
        if (dwTake > dwLength)
            dwTake = dwLength;
        memcpy(SS_m_ioBuffer + m_dwOutLen, pData, dwTake);
        m_dwOutLen += dwTake;
        pData += dwTake;
        dwLength -= dwTake;
    }
    return SS_OK;
}

} // namespace

void SSSetCompressThreads(Count32_t dwThreads)
{
    m_dwThreads = dwThreads;
}

Count32_t SSGetCompressThreads(void)
{
    return m_dwThreads != 0 ? m_dwThreads : ss_pdeflate_default_threads();
}

Uint32_t ss_deflate_prepare(void)
{
    memset(&SS_m_state.zStrm, 0, sizeof(SS_m_state.zStrm));
    ss_pdeflate_destroy(m_pDeflater);
    m_pDeflater = ss_pdeflate_create(m_dwThreads, ss_output);
    if (m_pDeflater == nullptr)
        return SS_ERR_COMPRESS;
    m_dwOutLen = 0;
    SS_m_state.eZState = SS_Z_DEFLATE;
    SS_m_state.bDeflaterDirty = FALSE;
    return SS_OK;
}

Uint32_t ss_inflate_prepare(void)
{
    z_stream *pz = &SS_m_state.zStrm;
    memset(pz, 0, sizeof(*pz));
    pz->next_in = SS_m_ioBuffer;
    pz->avail_in = 0;
    if (inflateInit(pz) != Z_OK) {
        memset(pz, 0, sizeof(*pz));
        return SS_ERR_COMPRESS;
    }
    SS_m_state.eZState = SS_Z_INFLATE;
    SS_m_state.bStreamEnded = FALSE;
    return SS_OK;
}

void ss_zstream_release(void)
{
    if (SS_m_state.eZState == SS_Z_DEFLATE) {
        // Stops every worker of the compressor, also in the middle of a run.
        ss_pdeflate_destroy(m_pDeflater);
        m_pDeflater = nullptr;
        m_dwOutLen = 0;
    } else if (SS_m_state.eZState == SS_Z_INFLATE)
        inflateEnd(&SS_m_state.zStrm);
    memset(&SS_m_state.zStrm, 0, sizeof(SS_m_state.zStrm));
    SS_m_state.eZState = SS_Z_NONE;
    SS_m_state.bStreamEnded = FALSE;
    SS_m_state.bDeflaterDirty = FALSE;
}

Uint32_t ss_deflate_send(const void *pData, Uint32_t dwLength, Uint32_t *pdwTaken)
{
    *pdwTaken = 0;
    if (SS_m_state.eZState != SS_Z_DEFLATE || m_pDeflater == nullptr)
        return SS_ERR_COMPRESS;
    if (dwLength > 0)
        SS_m_state.bDeflaterDirty = TRUE;
    Uint32_t dwRc = ss_pdeflate_write(m_pDeflater, (const Uint8_t *)pData, dwLength);
    if (dwRc != SS_OK)
        return dwRc;
    *pdwTaken = dwLength;
    return SS_OK;
}

Uint32_t ss_deflate_finish(void)
{
    if (m_pDeflater == nullptr)
        return SS_ERR_COMPRESS;
    Uint32_t dwRc = ss_pdeflate_finish(m_pDeflater);
    if (dwRc != SS_OK)
        return dwRc;
    Uint32_t m = m_dwOutLen;
    if (m < SS_IO_BUFFER_SIZE) {
        // The last piece: pad to the next multiple of 512, a whole 512 when it
        // already is one.  4 MiB is a multiple of 512, so this stays in the
        // buffer.
        Uint32_t dwPad = SS_PAD_UNIT - (m % SS_PAD_UNIT);
        memset(SS_m_ioBuffer + m, 0, dwPad);
        m += dwPad;
    }
    if (ss_write_full(SS_m_state.hCurObject, SS_m_ioBuffer, m) != m)
        return SS_ERR_SHORT_WRITE;
    m_dwOutLen = 0;
    return SS_OK;
}

Uint32_t ss_inflate_get(void *pBuffer, Uint32_t dwLength, Uint32_t *pdwRead)
{
    *pdwRead = 0;
    if (SS_m_state.eZState != SS_Z_INFLATE)
        return SS_ERR_COMPRESS;
    // Past the end of the zlib stream there is only padding: nothing more is
    // read, and nothing is waited for.
    if (SS_m_state.bStreamEnded)
        return SS_OK;
    z_stream *pz = &SS_m_state.zStrm;
    pz->next_out = (Bytef *)pBuffer;
    pz->avail_out = dwLength;
    while (pz->avail_out > 0) {
        if (pz->avail_in == 0) {
            Int64_t n;
            if (SS_m_state.bReader) {
                n = OSReaderRead(&SS_m_reader, SS_m_ioBuffer, SS_IO_BUFFER_SIZE);
            } else {
                do {
                    n = MyOSReadFile(SS_m_state.hCurObject, SS_m_ioBuffer, SS_IO_BUFFER_SIZE);
                } while (n < 0 && errno == EINTR);
            }
            if (n < 0)
                return SS_ERR_READ;
            if (n == 0)
                break; // the object ended before the stream did
            pz->next_in = SS_m_ioBuffer;
            pz->avail_in = (uInt)n;
        }
        int rc = inflate(pz, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            SS_m_state.bStreamEnded = TRUE;
            break;
        }
        if (rc != Z_OK)
            return SS_ERR_COMPRESS;
    }
    *pdwRead = dwLength - pz->avail_out;
    return SS_OK;
}

Uint32_t ss_stage_continue_compressed(void)
{
    Int64_t hObject = SS_m_state.hCurObject;
    Uint8_t abyHead[SS_FIRST_BLOCK_MIN];

    // The first block stays as it is; its length says where the compressed
    // part begins.
    if (MyOSSetFilePointer(hObject, 0, SEEK_SET) != 0)
        return SS_ERR_READ;
    if (ss_read_full(hObject, abyHead, sizeof(abyHead)) != (Int64_t)sizeof(abyHead))
        return SS_ERR_READ;
    Int64_t lwSize = MyOSGetFileSize(hObject);
    Uint32_t dwFirst = kv_get_be32(abyHead);
    if (lwSize < 0 || dwFirst < SS_FIRST_BLOCK_MIN || dwFirst > SS_FIRST_BLOCK_MAX ||
        (Int64_t)dwFirst > lwSize)
        return SS_ERR_READ;
    Int64_t lwPart = lwSize - dwFirst;

    if (lwPart == 0) {
        // Nothing compressed yet: a new zlib stream begins at the end.
        return MyOSSetFilePointer(hObject, 0, SEEK_END) == lwSize ? SS_OK : SS_ERR_READ;
    }
    if (lwPart >= (Int64_t)SS_IO_BUFFER_SIZE) {
        // More than one piece was written: the stream cannot be reopened.
        return SS_ERR_COMPRESS;
    }

    // One piece: read the whole earlier stream, inflate it and feed every byte
    // into the new deflater, which then continues it.  The new stream is
    // written over the old one from the end of the first block.
    if (MyOSSetFilePointer(hObject, dwFirst, SEEK_SET) != (Int64_t)dwFirst)
        return SS_ERR_READ;
    if (ss_read_full(hObject, m_sTmpIOBuffer, (Uint32_t)lwPart) != lwPart)
        return SS_ERR_READ;
    if (MyOSSetFilePointer(hObject, dwFirst, SEEK_SET) != (Int64_t)dwFirst)
        return SS_ERR_READ;

    z_stream zIn;
    memset(&zIn, 0, sizeof(zIn));
    zIn.next_in = m_sTmpIOBuffer;
    zIn.avail_in = (uInt)lwPart;
    if (inflateInit(&zIn) != Z_OK)
        return SS_ERR_OPEN_WRITE;
    Uint32_t dwRc = SS_OK;
    for (;;) {
        zIn.next_out = m_sTmpDataBuf;
        zIn.avail_out = SS_IO_BUFFER_SIZE;
        int rc = inflate(&zIn, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            dwRc = SS_ERR_COMPRESS;
            break;
        }
        Uint32_t dwOut = SS_IO_BUFFER_SIZE - zIn.avail_out;
        if (dwOut > 0) {
            dwRc = ss_pdeflate_write(m_pDeflater, m_sTmpDataBuf, dwOut);
            if (dwRc != SS_OK)
                break;
        }
        if (rc == Z_STREAM_END)
            break;
        if (dwOut == 0 && zIn.avail_in == 0) {
            // The earlier stream is truncated.
            dwRc = SS_ERR_COMPRESS;
            break;
        }
    }
    inflateEnd(&zIn);
    // Unless a piece had to be written already (which marks the deflater
    // dirty), the file is still unchanged: a stage that then sends nothing
    // leaves it as it was.
    return dwRc;
}
