// Client encodings: the client library's own numbering (34 encodings, 0 to
// 33, "UNICODE" 6), apart from the platform layer's.  Names, aliases, the
// length of a character, and conversions of byte strings to 32-bit codes.
//
// Two forms of the length: zq_encoding_mblen follows the first byte (and,
// for GB18030, the second) of a NUL-terminated text; zq_encoding_mblen_n is
// told how many bytes remain and never reads or answers past them.
#pragma once

#include <cstddef>

#include "os/types.h"

#define ZQ_ENC_SQL_ASCII 0
#define ZQ_ENC_UNICODE 6
#define ZQ_ENC_GB18030 33
#define ZQ_ENC_LAST_SERVER 27
#define ZQ_ENC_COUNT 34
#define ZQ_ENCNAME_MAXLEN 64

typedef struct tagZqEncName {
    const char *name;
    Int32_t encoding;
} ZqEncName_t;

typedef Uint32_t zq_wchar;

extern const ZqEncName_t zq_encname_tbl[];
extern const Uint32_t zq_encname_tbl_sz;

Int32_t zq_char_to_encoding(const char *name);
const ZqEncName_t *zq_char_to_encname_struct(const char *name);
char *zq_clean_encoding_name(const char *key, char *newkey);
const char *zq_encoding_to_char(Int32_t encoding);
Int32_t zq_valid_client_encoding(const char *name);
Int32_t zq_valid_server_encoding(const char *name);
Int32_t zq_encoding_mblen(Int32_t encoding, const Uint8_t *mbstr);
// The character's length, at most `left` (which must be above 0).
Int32_t zq_encoding_mblen_n(Int32_t encoding, const Uint8_t *mbstr, size_t left);
Int32_t zq_encoding_max_length(Int32_t encoding);
// Codes written to `to` (followed by a 0 code), or -1 for an encoding
// without a conversion.  `to` needs room for len + 1 codes.
Int32_t zq_mb2wchar_with_len(Int32_t encoding, const Uint8_t *from, zq_wchar *to, Int32_t len);
Int32_t FLQmblen(const Uint8_t *s, Int32_t encoding);
Int32_t FLQenv2encoding(void);
