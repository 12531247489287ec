// Identifiers: 32 lowercase hexadecimal digits, the MD5 of what tells this
// process, this moment and this call apart.
//
// Digest input, in this order (byte widths exact):
//
//   width  content
//   128    host-address block: reserved for the interface addresses, all zero
//   12     process id as decimal text, zero-padded to 12 bytes
//   8      time(): seconds since the epoch, signed 64-bit, host byte order
//   8      clock(): processor time used, signed 64-bit, host byte order
//   4      the process-wide call counter after its atomic increment (it
//          starts at 1, so the first identifier hashes 2), host byte order
//
// Calls from several threads at once get different counter values, so
// identifiers made within one second by one process still differ; different
// processes differ through the process id.
#pragma once

#include "os/types.h"

#define UUID_HOST_BLOCK_SIZE 128
#define UUID_PID_BLOCK_SIZE 12
#define UUID_TIME_BLOCK_SIZE 16
#define UUID_TEXT_LEN 32

// A new identifier text (free with free()); raises ERR_OS_MEMORY_FAILURE
// when it cannot be allocated.
char *UUIDGen(void);

// Leaves the 128-byte block as it is (all zero; no addresses are gathered);
// raises ERR_INT_INVALID_PARA for a null block.
void get_mac_list(Uint8_t *pBlock);
// The process id in decimal, at most dwSize - 2 characters and a terminator;
// raises ERR_INT_INVALID_PARA for a null buffer.
void get_process_id(char *szBuffer, Uint32_t dwSize);
// time() then clock(), 8 bytes each; raises ERR_INT_INVALID_PARA for a null
// buffer or one shorter than 16 bytes.
void get_time_info(Uint8_t *pBuffer, Uint32_t dwSize);
