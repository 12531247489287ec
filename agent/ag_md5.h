// MD5 message digest (RFC 1321) and its test driver.
//
// The digest is used by the identifier generator (agent/ag_uuid.h).  The
// context is owned by the caller, usually on its stack; MD5Final clears it.
// The test driver functions (MDString ... MDFilter) print on standard output
// and are not called by the program.
#pragma once

#include "os/types.h"

#define MD5_DIGEST_LEN 16

typedef struct tagMD5Ctx {
    Uint32_t adwState[4];  // A, B, C, D
    Uint32_t adwCount[2];  // number of input bits, low word first
    Uint8_t abyBuffer[64]; // input not yet transformed
} MD5_CTX;

void MD5Init(MD5_CTX *pCtx);
void MD5Update(MD5_CTX *pCtx, const Uint8_t *pInput, Uint32_t dwInputLen);
void MD5Final(Uint8_t abyDigest[MD5_DIGEST_LEN], MD5_CTX *pCtx);

// Test driver.
void MDString(const char *szText);
void MDTestSuite(void);
void MDTimeTrial(void);
void MDFile(const char *szFileName);
void MDFilter(void);
void MDPrint(const Uint8_t abyDigest[MD5_DIGEST_LEN]);
