// The service and transaction scopes that both transfer loops run their
// object scope in (see ctrl_transfer.h).
#include <functional>

#include "agent/ag_error.h"
#include "src/control/ctrl_transfer.h"
#include "src/control/ss/ss_service.h"

// Wraps the caller's object work in two nested frames, the service outside and the transaction
// inside. The inner cleanup runs first, so the transaction ends before the service terminates. An
// error leaves through both frames and reaches the caller.
void ctrl_storage_session(Int32_t nTransType, const std::function<void(void *pContext)> &fnObject,
                          const std::function<void()> &fnOnFailure)
{
    char acContext[SS_CONTEXT_SIZE] = {0};
    Uint32_t dwContextSize = sizeof(acContext);
    bool bInitialized = false;
    AGTryFrame(
        [&] {
            Uint32_t dwRc = SSInitialize(nTransType, acContext, &dwContextSize);
            if (dwRc != SS_OK)
                AG_RAISE(ERR_SS_INITIALIZE_FAILURE, dwRc);
            bInitialized = true;

            Int32_t nStatus = SS_TXN_SUCCESS;
            bool bTxn = false;
            AGTryFrame(
                [&] {
                    dwRc = SSBeginTxn(acContext);
                    if (dwRc != SS_OK)
                        AG_RAISE(ERR_SS_BEGIN_TXN_FAILURE, dwRc);
                    // Set only after the begin succeeded, so the cleanup never ends a transaction
                    // that was not begun.
                    bTxn = true;
                    fnObject(acContext);
                },
                [&] {
                    // Set before fnOnFailure runs, so the cleanup below ends the transaction as
                    // failed. fnOnFailure also runs when SSBeginTxn itself failed.
                    nStatus = SS_TXN_FAILURE;
                    if (fnOnFailure)
                        fnOnFailure();
                    AG_RERAISE();
                },
                [&] {
                    if (bTxn)
                        SSEndTxn(acContext, nStatus);
                });
        },
        nullptr,
        [&] {
            if (bInitialized)
                SSTerminate();
        });
}
