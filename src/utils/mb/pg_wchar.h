// Encoding numbers, names and per-encoding character rules.
//
// A database's character encoding is a small number (pg_enc).  Each number
// has a canonical name (pg_enc2name_tbl), any number of aliases
// (pg_encname_tbl, matched after cleaning the name to lower-case letters and
// digits), a rule for the length of a character from its first byte(s), a
// converter to 32-bit wide characters and a verifier.  The tables are
// constant; the per-thread database and client encodings point into
// pg_enc2name_tbl from the thread's variable block.
#pragma once

#include "os/types.h"

typedef unsigned int pg_wchar;

typedef enum pg_enc : Int32_t {
    PG_SQL_ASCII = 0,
    PG_EUC_JP = 1,
    PG_EUC_CN = 2,
    PG_EUC_KR = 3,
    PG_EUC_TW = 4,
    PG_JOHAB = 5,
    PG_UTF8 = 6,
    PG_MULE_INTERNAL = 7,
    PG_LATIN1 = 8,
    PG_LATIN2 = 9,
    PG_LATIN3 = 10,
    PG_LATIN4 = 11,
    PG_LATIN5 = 12,
    PG_LATIN6 = 13,
    PG_LATIN7 = 14,
    PG_LATIN8 = 15,
    PG_LATIN9 = 16,
    PG_LATIN10 = 17,
    PG_WIN1256 = 18,
    PG_TCVN = 19,
    PG_WIN874 = 20,
    PG_KOI8R = 21,
    PG_WIN1251 = 22,
    PG_ALT = 23,
    PG_ISO_8859_5 = 24,
    PG_ISO_8859_6 = 25,
    PG_ISO_8859_7 = 26,
    PG_ISO_8859_8 = 27,
    PG_SJIS = 28,
    PG_BIG5 = 29,
    PG_GBK = 30,
    PG_UHC = 31,
    PG_WIN1250 = 32,
    PG_GB18030 = 33,
    PG_UNICODE = 34,
    _PG_LAST_ENCODING_ = 35 /* the count, not an encoding */
} pg_enc;

static_assert(sizeof(pg_enc) == 4, "pg_enc is a 32-bit enumeration");

// Encodings 0 to 33 have character rules; UNICODE (34) has only a verifier.
#define PG_WCHAR_TABLE_SIZE 34
#define PG_VALID_ENCODING(e) ((e) >= 0 && (e) < _PG_LAST_ENCODING_)

// Longest encoding name accepted by the alias look-up.
#define PG_ENCNAME_MAX_LEN 128

// Canonical name of an encoding number (index == encoding).
typedef struct pg_enc2name {
    const char *name;
    pg_enc encoding;
} pg_enc2name;

// One alias: a cleaned name and its encoding.
typedef struct pg_encname {
    const char *name;
    pg_enc encoding;
} pg_encname;

typedef int (*mb2wchar_with_len_converter)(const unsigned char *from, pg_wchar *to, int len);
typedef int (*mblen_converter)(const unsigned char *mbstr);
typedef int (*mbverifier)(const unsigned char *mbstr, int len);

typedef struct pg_wchar_tbl {
    mb2wchar_with_len_converter mb2wchar_with_len; /* bytes to wide characters */
    mblen_converter mblen;                         /* length of the first character */
    Int_t maxmblen;                                /* longest character in bytes */
} pg_wchar_tbl;

typedef struct pg_wchar_verify_tbl {
    mbverifier mbverify; /* length of the first character, or -1 */
} pg_wchar_verify_tbl;

extern const pg_enc2name pg_enc2name_tbl[_PG_LAST_ENCODING_];
extern const pg_encname pg_encname_tbl[];
extern const Uint64_t pg_encname_tbl_sz;
extern const pg_wchar_tbl pg_wchar_table[PG_WCHAR_TABLE_SIZE];
extern const pg_wchar_verify_tbl pg_wchar_verify_table[_PG_LAST_ENCODING_];

// Process-wide current encoding; SQL_ASCII, and nothing in this program
// changes it.  The functions whose names end in "__" read it.
extern pg_enc g_CurEncoding;

// Full-width punctuation: ASCII character, UTF-8 form, GBK form.
#define FULL_WIDTH_CHAR_ROWS 25
extern const char *const g_full_width_char_table[FULL_WIDTH_CHAR_ROWS][3];

/* Names and look-ups */
const char *pg_encoding_to_char(int encoding);
char *clean_encoding_name(const char *key, char *newkey);
const pg_encname *pg_char_to_encname_struct(const char *name);
int pg_char_to_encoding(const char *name);
int pg_valid_client_encoding(const char *name);
int pg_valid_server_encoding(const char *name);
Bool_t fzr_be_valid_encoding(Uint16_t encoding);

/* Per-thread encodings */
int GetDatabaseEncoding(void);
const char *GetDatabaseEncodingName(void);
void SetDatabaseEncoding(int encoding);
void SetDefaultClientEncoding(void);
int GetDatabaseEncoding__(void);

/* Character rules */
int pg_encoding_mblen(int encoding, const char *mbstr);
int pg_encoding_max_length(int encoding);
int pg_database_encoding_max_length(void);
int pg_database_encoding_max_length__(void);

int pg_ascii_mblen(const unsigned char *s);
int pg_euc_mblen(const unsigned char *s);
int pg_eucjp_mblen(const unsigned char *s);
int pg_euckr_mblen(const unsigned char *s);
int pg_johab_mblen(const unsigned char *s);
int pg_euccn_mblen(const unsigned char *s);
int pg_euctw_mblen(const unsigned char *s);
int pg_utf_mblen(const unsigned char *s);
int pg_mule_mblen(const unsigned char *s);
int pg_mic_mblen(const unsigned char *s);
int pg_latin1_mblen(const unsigned char *s);
int pg_sjis_mblen(const unsigned char *s);
int pg_big5_mblen(const unsigned char *s);
int pg_gbk_mblen(const unsigned char *s);
int pg_uhc_mblen(const unsigned char *s);
int pg_gb18030_mblen(const unsigned char *s);

// Converters: one wide character per input character, then a closing 0;
// `to` must hold one more element than the input has characters.
int pg_ascii2wchar_with_len(const unsigned char *from, pg_wchar *to, int len);
int pg_latin12wchar_with_len(const unsigned char *from, pg_wchar *to, int len);
int pg_euc2wchar_with_len(const unsigned char *from, pg_wchar *to, int len);
int pg_eucjp2wchar_with_len(const unsigned char *from, pg_wchar *to, int len);
int pg_euckr2wchar_with_len(const unsigned char *from, pg_wchar *to, int len);
int pg_johab2wchar_with_len(const unsigned char *from, pg_wchar *to, int len);
int pg_euccn2wchar_with_len(const unsigned char *from, pg_wchar *to, int len);
int pg_euctw2wchar_with_len(const unsigned char *from, pg_wchar *to, int len);
int pg_utf2wchar_with_len(const unsigned char *from, pg_wchar *to, int len);
int pg_mule2wchar_with_len(const unsigned char *from, pg_wchar *to, int len);
int pg_gbk2wchar_with_len(const unsigned char *from, pg_wchar *to, int len);

Bool_t pg_utf8_islegal(const unsigned char *source, int length);

int pg_ascii_verifier(const unsigned char *s, int len);
int pg_utf8_verifier(const unsigned char *s, int len);
int pg_big5_verifier(const unsigned char *s, int len);
int pg_gbk_verifier(const unsigned char *s, int len);
int pg_gb18030_verifier(const unsigned char *s, int len);

int pg_verify_mbstr_len(int encoding, const char *mbstr, int len);
Bool_t pg_verifymbstr(const char *mbstr, int len);
int pg_getvalid_mbstr_len(const char *mbstr, int len);
int pg_detect_mbstr_encoding(const char *mbstr, int len);

unsigned char *unicode_to_utf8(pg_wchar c, unsigned char *utf8string);

/* Wide-character strings (ended by 0) */
Size_t pg_wchar_strlen(const pg_wchar *s);
Int_t pg_wchar_strncmp(const pg_wchar *s1, const pg_wchar *s2, Size_t n);
Int_t pg_char_and_wchar_strncmp(const char *s1, const pg_wchar *s2, Size_t n);
Int_t pg_char_and_wchar_strcmp(const char *s1, const pg_wchar *s2);
