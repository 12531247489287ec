// Full-width forms of ASCII punctuation, in UTF-8 and in GBK.  Exported for
// the engine's text functions; the bytes are written as escapes so that the
// compiler's execution character set leaves them alone.  For '^', '`' and
// '~' the UTF-8 and GBK columns hold different characters (U+FE3F, U+2018,
// U+223C against the GBK full-width forms A3DE, A3E0, A3FE).
#include "src/utils/mb/pg_wchar.h"

const char *const g_full_width_char_table[FULL_WIDTH_CHAR_ROWS][3] = {
    {" ", "\xE3\x80\x80", "\xA1\xA1"}, /* U+3000 */
    {"!", "\xEF\xBC\x81", "\xA3\xA1"}, /* U+FF01 */
    {"#", "\xEF\xBC\x83", "\xA3\xA3"}, /* U+FF03 */
    {"%", "\xEF\xBC\x85", "\xA3\xA5"}, /* U+FF05 */
    {"&", "\xEF\xBC\x86", "\xA3\xA6"}, /* U+FF06 */
    {"(", "\xEF\xBC\x88", "\xA3\xA8"}, /* U+FF08 */
    {")", "\xEF\xBC\x89", "\xA3\xA9"}, /* U+FF09 */
    {"*", "\xEF\xBC\x8A", "\xA3\xAA"}, /* U+FF0A */
    {"+", "\xEF\xBC\x8B", "\xA3\xAB"}, /* U+FF0B */
    {",", "\xEF\xBC\x8C", "\xA3\xAC"}, /* U+FF0C */
    {"-", "\xEF\xBC\x8D", "\xA3\xAD"}, /* U+FF0D */
    {"/", "\xEF\xBC\x8F", "\xA3\xAF"}, /* U+FF0F */
    {":", "\xEF\xBC\x9A", "\xA3\xBA"}, /* U+FF1A */
    {";", "\xEF\xBC\x9B", "\xA3\xBB"}, /* U+FF1B */
    {"<", "\xEF\xBC\x9C", "\xA3\xBC"}, /* U+FF1C */
    {"=", "\xEF\xBC\x9D", "\xA3\xBD"}, /* U+FF1D */
    {">", "\xEF\xBC\x9E", "\xA3\xBE"}, /* U+FF1E */
    {"?", "\xEF\xBC\x9F", "\xA3\xBF"}, /* U+FF1F */
    {"@", "\xEF\xBC\xA0", "\xA3\xC0"}, /* U+FF20 */
    {"[", "\xEF\xBC\xBB", "\xA3\xDB"}, /* U+FF3B */
    {"]", "\xEF\xBC\xBD", "\xA3\xDD"}, /* U+FF3D */
    {"^", "\xEF\xB8\xBF", "\xA3\xDE"}, /* U+FE3F */
    {"`", "\xE2\x80\x98", "\xA3\xE0"}, /* U+2018 */
    {"|", "\xEF\xBD\x9C", "\xA3\xFC"}, /* U+FF5C */
    {"~", "\xE2\x88\xBC", "\xA3\xFE"}  /* U+223C */
};
