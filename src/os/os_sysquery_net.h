// Socket readiness waits and the ICMP echo test.
#pragma once

#include "os/types.h"

// Waits with poll until the socket is readable (bRead; urgent data counts)
// or writable (out-of-band space counts), or the time ends.  An interrupted
// wait is restarted.  Answers the poll result: above 0 ready, 0 time-out,
// below 0 error.
Int_t OSSocketWaitMS(int nSocket, Bool_t bRead, Int_t nMilliseconds);
Int_t OSSocketWait(int nSocket, Bool_t bRead, Int_t nSeconds);

// ICMP echo test of an IPv4 address: up to nAttempts echo requests, each
// waiting nMilliseconds for the matching reply.  TRUE when an attempt got
// its reply; FALSE for 0 attempts.  Needs a raw socket (privilege); the
// failures are printed on standard error.
Bool_t OSPing(const char *szAddress, Int_t nMilliseconds, Int_t nAttempts);

// The Internet checksum (RFC 1071) of nLen bytes: 16-bit words in host order,
// a trailing odd byte as a word whose other byte is 0, carries folded twice,
// complemented.
Uint16_t icmp_cksum(const void *pData, Size_t nLen);
