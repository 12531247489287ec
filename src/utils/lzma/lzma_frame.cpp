// LZMA framing over xz's liblzma in raw LZMA1 form.

#include "src/utils/lzma/lzma_frame.h"

#include <lzma.h>

#include <cstdlib>
#include <cstring>

#include "os/bytes.h"

// liblzma's smallest dictionary; smaller header values are raised to it, as
// every LZMA decoder does.
static constexpr uint32_t LZMA_DICT_MIN = 4096;

// Carries the coding parameters and dictionary size from Decode, which unpacks them from the frame
// header, to Decode2, which sets up the decoder from its own copy.
struct CLzmaDecState {
    lzma_options_lzma opt;
};

namespace {

void *frame_alloc_fn(void *, size_t nmemb, size_t size)
{
    // Refuses a product that would wrap around size_t; liblzma treats the null result as a failed
    // allocation. The size test also avoids dividing by zero.
    if (size != 0 && nmemb > SIZE_MAX / size)
        return nullptr;
    return g_Alloc.Alloc(&g_Alloc, nmemb * size);
}

void frame_free_fn(void *, void *address)
{
    g_Alloc.Free(&g_Alloc, address);
}

// The opaque pointer is null because both callbacks ignore it.
const lzma_allocator g_lzmaAllocator = {frame_alloc_fn, frame_free_fn, nullptr};

SRes frame_map_result(lzma_ret ret)
{
    switch (ret) {
    case LZMA_OK:
    case LZMA_STREAM_END:
        return SZ_OK;
    case LZMA_MEM_ERROR:
    case LZMA_MEMLIMIT_ERROR:
        return SZ_ERROR_MEM;
    case LZMA_OPTIONS_ERROR:
        return SZ_ERROR_UNSUPPORTED;
    case LZMA_PROG_ERROR:
        return SZ_ERROR_PARAM;
    // Covers damaged data and also LZMA_BUF_ERROR, which liblzma returns when it can make no
    // progress.
    default:
        return SZ_ERROR_DATA;
    }
}

// Holds a coder and its two work buffers; releases them on every exit.
struct LzmaCoder {
    // LZMA_STREAM_INIT puts the stream in a state that lzma_end accepts, so the destructor works
    // even if no coder was ever set up.
    lzma_stream strm = LZMA_STREAM_INIT;
    unsigned char *sIn = nullptr;
    unsigned char *sOut = nullptr;
    LzmaCoder()
    {
        // Set before any coder is initialised, because liblzma allocates and frees the coder's
        // memory through it.
        strm.allocator = &g_lzmaAllocator;
        sIn = (unsigned char *)g_Alloc.Alloc(&g_Alloc, LZMA_DECODE_BUF_SIZE);
        sOut = (unsigned char *)g_Alloc.Alloc(&g_Alloc, LZMA_DECODE_BUF_SIZE);
    }
    ~LzmaCoder()
    {
        lzma_end(&strm);
        g_Alloc.Free(&g_Alloc, sIn);
        g_Alloc.Free(&g_Alloc, sOut);
    }
    // The constructor cannot return an error, so callers must check this before using the buffers.
    bool ok() const { return sIn != nullptr && sOut != nullptr; }
    // A copy would release the same coder and buffers twice.
    LzmaCoder(const LzmaCoder &) = delete;
    LzmaCoder &operator=(const LzmaCoder &) = delete;
};

void frame_set_ext_size(lzma_options_lzma *pOpt, UInt64 dwSize)
{
    // liblzma takes the length as two 32-bit halves: 0x100000005 becomes low 5 and high 1.
    pOpt->ext_size_low = (uint32_t)dwSize;
    pOpt->ext_size_high = (uint32_t)(dwSize >> 32);
}

// Reads until size bytes arrived or the stream ends; *got is what arrived.
SRes frame_read_full(const ISeqInStream *inStream, unsigned char *buf, size_t size, size_t *got)
{
    *got = 0;
    while (*got < size) {
        size_t n = size - *got;
        // On entry n is the room left and on return the bytes delivered. A read may deliver fewer
        // than asked, hence the loop.
        SRes res = inStream->Read(inStream, buf + *got, &n);
        if (res != SZ_OK)
            return res;
        if (n == 0)
            break;
        *got += n;
    }
    // An early end of input is also SZ_OK, so the caller must compare *got with the size it
    // wanted.
    return SZ_OK;
}

// Runs the coder over the whole input stream, writing what it produces.
// srcSize, when not unknown, must equal the bytes the input delivers.
SRes frame_pump(LzmaCoder &coder, const ISeqOutStream *outStream, const ISeqInStream *inStream,
                UInt64 srcSize, bool bEncoding)
{
    bool bInputEnd = false;
    UInt64 lwRead = 0;
    for (;;) {
        // Refills only once the coder has consumed everything, since next_in points into sIn and a
        // read would overwrite unread bytes.
        if (coder.strm.avail_in == 0 && !bInputEnd) {
            size_t n = LZMA_DECODE_BUF_SIZE;
            SRes res = inStream->Read(inStream, coder.sIn, &n);
            if (res != SZ_OK)
                return res;
            if (n == 0)
                bInputEnd = true;
            lwRead += n;
            // The length checks apply to encoding only. When decoding, srcSize is the unpacked
            // length while lwRead counts packed bytes, so the two cannot be compared.
            if (bEncoding && srcSize != LZMA_SIZE_UNKNOWN && lwRead > srcSize)
                return SZ_ERROR_PARAM;
            coder.strm.next_in = coder.sIn;
            coder.strm.avail_in = n;
        }
        // Catches input that ended short of the announced length, before the encoder is told to
        // finish.
        if (bEncoding && bInputEnd && srcSize != LZMA_SIZE_UNKNOWN && lwRead != srcSize)
            return SZ_ERROR_PARAM;
        size_t dwInBefore = coder.strm.avail_in;
        coder.strm.next_out = coder.sOut;
        coder.strm.avail_out = LZMA_DECODE_BUF_SIZE;
        // Once LZMA_FINISH has been given, liblzma expects it on each further call; bInputEnd is
        // never reset, which ensures that.
        lzma_ret ret = lzma_code(&coder.strm, bInputEnd ? LZMA_FINISH : LZMA_RUN);
        size_t dwProduced = LZMA_DECODE_BUF_SIZE - coder.strm.avail_out;
        // Output is written before ret is examined, because the call that returns LZMA_STREAM_END
        // can also produce the last bytes.
        if (dwProduced != 0 && outStream->Write(outStream, coder.sOut, dwProduced) != dwProduced)
            return SZ_ERROR_WRITE;
        // Decoding stops here even if input remains; bytes after the stream's end are ignored.
        if (ret == LZMA_STREAM_END)
            return SZ_OK;
        if (ret != LZMA_OK)
            return frame_map_result(ret);
        // The input is used up and the coder moved nothing: the stream ended
        // before its length or its end marker.
        if (bInputEnd && dwProduced == 0 && dwInBefore == coder.strm.avail_in)
            return SZ_ERROR_DATA;
    }
}

} // namespace

SRes Encode(const ISeqOutStream *outStream, const ISeqInStream *inStream, UInt64 srcSize, char *,
            Count32_t dwLevel)
{
    LzmaCoder coder;
    if (!coder.ok())
        return SZ_ERROR_MEM;

    lzma_options_lzma opt;
    memset(&opt, 0, sizeof(opt));
    // lzma_lzma_preset returns true on failure, so either condition rejects the level.
    if (dwLevel > LZMA_LEVEL_MAX || lzma_lzma_preset(&opt, dwLevel))
        return SZ_ERROR_PARAM;
    // With a known length the header tells the decoder where to stop and no end marker is written;
    // otherwise the marker has to end the data.
    opt.ext_flags = srcSize == LZMA_SIZE_UNKNOWN ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
    frame_set_ext_size(&opt, LZMA_SIZE_UNKNOWN);
    // liblzma finds the end of a filter chain by the LZMA_VLI_UNKNOWN entry.
    lzma_filter aFilters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    // A raw encoder emits no container header, which is why the frame header is built by hand
    // below.
    lzma_ret ret = lzma_raw_encoder(&coder.strm, aFilters);
    if (ret != LZMA_OK)
        return frame_map_result(ret);

    unsigned char aHeader[LZMA_FRAME_HEADER_SIZE];
    // Packs three parameters into one byte: pb 2, lp 0 and lc 3 give (2 * 5 + 0) * 9 + 3 = 93.
    // Decode reverses this.
    aHeader[0] = (unsigned char)((opt.pb * 5 + opt.lp) * 9 + opt.lc);
    kv_put_le32(aHeader + 1, opt.dict_size);
    kv_put_le64(aHeader + LZMA_PROPS_SIZE, srcSize);
    // The header goes out only after the encoder accepted its options, so a rejected level leaves
    // the output empty.
    if (outStream->Write(outStream, aHeader, sizeof(aHeader)) != sizeof(aHeader))
        return SZ_ERROR_WRITE;

    return frame_pump(coder, outStream, inStream, srcSize, true);
}

SRes Decode2(CLzmaDecState *state, const ISeqOutStream *outStream, const ISeqInStream *inStream,
             UInt64 unpackSize)
{
    LzmaCoder coder;
    if (!coder.ok())
        return SZ_ERROR_MEM;
    // Works on a copy, so the length and dictionary changes below do not reach the caller's state.
    lzma_options_lzma opt = state->opt;
    // A known length bounds the data: the decoder must stop there (an end
    // marker right after it is accepted); an unknown one needs the marker.
    opt.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    frame_set_ext_size(&opt, unpackSize);
    // The dictionary is allocated at once; one larger than the data is never
    // used, so a damaged header cannot make the decoder ask for gigabytes.
    if (unpackSize != LZMA_SIZE_UNKNOWN && opt.dict_size > unpackSize)
        opt.dict_size = unpackSize < LZMA_DICT_MIN ? LZMA_DICT_MIN : (uint32_t)unpackSize;
    lzma_filter aFilters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_ret ret = lzma_raw_decoder(&coder.strm, aFilters);
    if (ret != LZMA_OK)
        return frame_map_result(ret);
    // Empty data needs no decoding and the input after the header is not read. The decoder was
    // still set up first, so unsupported parameters are reported even for a length of 0.
    if (unpackSize == 0)
        return SZ_OK;
    return frame_pump(coder, outStream, inStream, unpackSize, false);
}

SRes Decode(const ISeqOutStream *outStream, const ISeqInStream *inStream)
{
    unsigned char aHeader[LZMA_FRAME_HEADER_SIZE];
    size_t dwGot = 0;
    SRes res = frame_read_full(inStream, aHeader, sizeof(aHeader), &dwGot);
    if (res != SZ_OK)
        return res;
    if (dwGot != sizeof(aHeader))
        return SZ_ERROR_INPUT_EOF;

    CLzmaDecState *state = (CLzmaDecState *)g_Alloc.Alloc(&g_Alloc, sizeof(CLzmaDecState));
    if (state == nullptr)
        return SZ_ERROR_MEM;
    // Fields the header does not supply must be zero; among them is the preset dictionary pointer,
    // where null means none.
    memset(state, 0, sizeof(*state));
    unsigned d = aHeader[0];
    // lc is below 9 and lp and pb are below 5, so the largest valid byte is 224.
    if (d >= 9 * 5 * 5) {
        g_Alloc.Free(&g_Alloc, state);
        return SZ_ERROR_UNSUPPORTED;
    }
    // Undoes the packing in Encode: 93 % 9 gives lc 3, then 93 / 9 = 10 gives lp 10 % 5 = 0 and pb
    // 10 / 5 = 2.
    state->opt.lc = d % 9;
    d /= 9;
    state->opt.lp = d % 5;
    state->opt.pb = d / 5;
    state->opt.dict_size = kv_get_le32(aHeader + 1);
    if (state->opt.dict_size < LZMA_DICT_MIN)
        state->opt.dict_size = LZMA_DICT_MIN;

    // The result is held so that the state is freed on success and failure alike.
    res = Decode2(state, outStream, inStream, kv_get_le64(aHeader + LZMA_PROPS_SIZE));
    g_Alloc.Free(&g_Alloc, state);
    return res;
}

Bool_t LZMAEncode(const Caddr_t sOrig, Size32_t dwOrigSize, Caddr_t *asFinal, Size32P_t pdwFinalSize,
                  Count32_t dwCompLevel)
{
    if (asFinal == nullptr || pdwFinalSize == nullptr || (sOrig == nullptr && dwOrigSize != 0))
        return FALSE;
    CMemSeqInStream in;
    MemSeqInStream_Init(&in, sOrig, dwOrigSize);
    CMemOutStream out;
    unsigned char *sBuf = (unsigned char *)malloc(LZMA_MEM_STEP);
    if (sBuf == nullptr)
        return FALSE;
    MemOutStream_Init(&out, sBuf, LZMA_MEM_STEP);

    // The size is known here, so it is stored in the header and the frame carries no end marker.
    // Zero bytes of input still give a valid frame.
    SRes res = Encode(&out.s, &in.s, dwOrigSize, nullptr, dwCompLevel);
    if (res != SZ_OK) {
        // Freed through the stream's own pointer, the same one that is handed over on success.
        // After a failure the caller's outputs are untouched; after success the caller owns the
        // buffer.
        free(out.smem.mem);
        return FALSE;
    }
    *asFinal = out.smem.mem;
    *pdwFinalSize = (Size32_t)out.smem.pos;
    return TRUE;
}

Bool_t LZMADecode(const Caddr_t sOrig, Size32_t dwOrigSize, Caddr_t *asFinal, Size32P_t pdwFinalSize)
{
    if (asFinal == nullptr || pdwFinalSize == nullptr || (sOrig == nullptr && dwOrigSize != 0))
        return FALSE;
    CMemSeqInStream in;
    MemSeqInStream_Init(&in, sOrig, dwOrigSize);
    CMemOutStream out;
    unsigned char *sBuf = (unsigned char *)malloc(LZMA_MEM_STEP);
    if (sBuf == nullptr)
        return FALSE;
    MemOutStream_Init(&out, sBuf, LZMA_MEM_STEP);

    // Unlike in LZMAEncode, empty input fails here, because Decode cannot read a complete header.
    // The unpacked size comes from the frame, not from the caller.
    SRes res = Decode(&out.s, &in.s);
    if (res != SZ_OK) {
        free(out.smem.mem);
        return FALSE;
    }
    *asFinal = out.smem.mem;
    *pdwFinalSize = (Size32_t)out.smem.pos;
    return TRUE;
}
