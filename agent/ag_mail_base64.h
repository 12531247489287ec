// Base64 encoder of the mailer (RFC 4648 alphabet, "=" padding).
//
// Base64_Encode breaks its output into lines of LineWidth (76) characters:
// after every 19 groups of 4 characters it writes "\r\n", also when no
// further group follows.  A final short group (1 or 2 input bytes, written as
// 2 or 3 characters and padding) counts as a group like the others, so
// Base64EncodeSize is exactly the number of characters written.
#pragma once

#include "os/types.h"

#define LineWidth 76

// Writes the Base64 text of dwLen bytes into szOut (Base64EncodeSize(dwLen)
// characters, no terminator) and returns that count; writes nothing and
// returns 0 for a null input or output or a length below 1.
Int32_t Base64_Encode(const Uint8_t *pIn, Int32_t dwLen, char *szOut);
// 4 x ceil(len / 3) + 2 x floor(4 x ceil(len / 3) / 76); 0 below 1, -1 when
// the size exceeds the 32-bit range.
Int32_t Base64EncodeSize(Int32_t dwLen);
// 3 x floor((len + 3) / 4): an upper bound of the decoded size; 0 below 1,
// -1 when it exceeds the 32-bit range.
Int32_t Base64DecodeSize(Int32_t dwLen);

// The same text on one line, without any line break (4 x ceil(len / 3)
// characters, no terminator); used where the text must be a single protocol
// line, such as credentials.  Returns the count; 0 as Base64_Encode does.
Int32_t ag_base64_encode_line(const Uint8_t *pIn, Int32_t dwLen, char *szOut);
