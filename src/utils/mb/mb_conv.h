// Conversion of text between encodings.
//
// Whole-string conversion goes through the C library's iconv, naming each
// encoding number by its CS_Table name; the result lives in the calling
// thread's current memory context.  Conversion between a local encoding
// and UTF-8 through code maps supplied by the caller, and between
// single-byte encodings and the MULE internal form, need no library.
// Failures of whole-string conversion are results (-1, or the input
// returned unchanged); only the code-map conversions record engine errors.
#pragma once

#include "os/types.h"
#include "src/utils/mb/pg_wchar.h"
#include "src/utils/mmgr/mcxt.h"

// Converter name of an encoding number.
typedef struct tagCharacterSet {
    const char *pstrCodeName;
    Int16_t swCharacterCode;
} CharacterSet_t;

// Numbers 0-34 in order, then the closing entry "OTHER" (-1).
#define CS_TABLE_SIZE 36
extern const CharacterSet_t CS_Table[CS_TABLE_SIZE];

typedef struct tagEncodedString {
    Int16_t swCharacterCode;
    char *pstrEncodedString;
    Int32_t sdwPos; /* -1 when not positioned */
    Int16_t swStatus;
} EncodedString_t, *EncodedStringP_t;

// Code-map entries (8 bytes each), sorted by their first field.  A
// multibyte character is keyed by its bytes read as one big-endian number.
typedef struct {
    Uint32_t code; /* local character */
    Uint32_t utf;  /* its UTF-8 bytes */
} pg_local_to_utf;

typedef struct {
    Uint32_t utf;  /* UTF-8 bytes */
    Uint32_t code; /* the local character */
} pg_utf_to_local;

static_assert(sizeof(pg_local_to_utf) == 8 && sizeof(pg_utf_to_local) == 8);

/* Character-set names */
const char *fzr_get_character_code_name(Int16_t swCharacterCode);
Int16_t fzr_get_character_code(const char *pstrCodeName);
void fzr_make_encoded_string(EncodedStringP_t pString, Int16_t swCharacterCode, char *pstrText);

// The local encoding from LANG: 30 for "gbk"/"GBK", 6 for "utf"/"UTF", 29
// for "big5"/"BIG5", 33 for "gb18030"/"GB18030" (first hit in that order),
// else 0.
int fzr_get_local_encoding(void);

/* Whole-string conversion */

// Converts `len` bytes of `src` into a new buffer of 3 x (len + 1) bytes in
// the current memory context, zero-filled (so the result is terminated),
// stored in *ppResult.  Returns the bytes written, 0 for a zero length (the
// result is then left untouched), -1 on failure (nothing stored).
Int32_t fzr_convert_encoding(Int16_t swSrcCode, const char *src, Int32_t len, Int16_t swDstCode,
                             char **ppResult);
// 0 with the result (and its length when asked), or -1.
Int32_t fzr_string_encoding_convert(Int16_t swSrcCode, const char *src, Int32_t len, Int16_t swDstCode,
                                    char **ppResult, Int32_t *pResultLen);
// A GBK text converted into the destination encoding, or the text itself
// for destinations 0, 30 and 34 or when the conversion fails.  The length
// argument is not used: the text is converted up to its terminator.
char *get_server_enconding_string(Int16_t swDstCode, char *text, Int32_t len);
// A GBK error text converted into g_CurEncoding inside `context`, or the
// text itself (null text or context, current encoding 0, 30 or 34, failure,
// empty result).
char *elog_encoding_convert(char *text, MemoryContext context);
// A path converted from the local encoding into g_CurEncoding; "" for a
// null or empty path, the path itself when nothing is to be converted or
// the conversion fails.
const char *convert_path_string_to_server_encoding(const char *path);
// Code point of the first character of `len` bytes of g_CurEncoding text;
// 0 when the text cannot be converted or is empty.
pg_wchar sqlchar_to_unicode(const char *text, Int32_t len);

/* Code-map conversion; the output buffer is the caller's */
int compare1(const void *p1, const void *p2);
int compare2(const void *p1, const void *p2);
void LocalToUtf(const unsigned char *iso, unsigned char *utf, const pg_local_to_utf *map, int size,
                int encoding, int len);
void UtfToLocal(const unsigned char *utf, unsigned char *iso, const pg_utf_to_local *map, int size, int len);

/* MULE internal form; each ends its output with a zero byte */
void latin2mic(const unsigned char *l, unsigned char *p, int len, int lc);
void mic2latin(const unsigned char *mic, unsigned char *p, int len, int lc);
void pg_ascii2mic(const unsigned char *l, unsigned char *p, int len);
void pg_mic2ascii(const unsigned char *mic, unsigned char *p, int len);
void latin2mic_with_table(const unsigned char *l, unsigned char *p, int len, int lc,
                          const unsigned char *tab);
void mic2latin_with_table(const unsigned char *mic, unsigned char *p, int len, int lc,
                          const unsigned char *tab);
void pg_print_bogus_char(const unsigned char **mic, unsigned char **p);
