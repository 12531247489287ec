// The parallel log scan (log_parallel.cpp): records in LSN order with their
// change-vector headers, read by several reader threads.  One scan at a time.
//
// Protocol for the consumer: call LOGParallelScanReadNext until it returns
// FALSE (size 0: the end of the log; size 1: an error); pass the bytes of the
// last record fully applied to LOGParallelScanFreeMem whenever convenient.
// When a read fails with LOGERR_PARALLEL_WAIT the readers wait for memory:
// free up to a record the consumer is done with and read again (the failed
// call did not move the scan on).
#pragma once

#include "os/types.h"
#include "storage/log_type.h"

Handle_t LOGOpenParallelScan(Lsn_t lsnStart);
Bool_t LOGParallelScanReadNext(Handle_t hScan, Caddr_t *psBuffer, Size32_t *pdwSize, Lsn_t *plsnScan,
                               Handle_t *phChangeVectors, Count32_t *pdwCount);
void LOGParallelScanFreeMem(Handle_t hScan, Caddr_t sBuffer);
void LOGCloseParallelScan(Handle_t hScan);
