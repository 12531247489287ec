// Cancel flag and cancel listener (see ctrl_cancel.h).
#include "src/control/ctrl_cancel.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "agent/ag_elog.h"
#include "agent/ag_error.h"
#include "agent/ag_fifo.h"
#include "agent/ag_file.h"
#include "agent/ag_home.h"
#include "agent/ag_string.h"
#include "agent/ag_thread.h"

std::atomic<Int32_t> g_nBRIsCancle{0};

namespace {

constexpr int BR_MAX_LISTENERS = 4;
constexpr size_t BR_LISTENER_STACK = 6291456;

// One started listener.  A slot is taken by the begin and given back by the
// end once its thread has been joined; a listener left blocked after a
// failed run keeps its slot until the process ends.
struct BRListener {
    bool bInUse = false;
    pthread_t tid{};
    std::atomic<bool> bDone{false};
    char szDatabaseName[256] = {0};
};

BRListener m_aListeners[BR_MAX_LISTENERS];
pthread_mutex_t m_mtxListeners = PTHREAD_MUTEX_INITIALIZER;

// Marks the listener done on every way out of its body, the thread's
// cancellation included (which unwinds the stack).
struct BRDoneMark {
    std::atomic<bool> *pbDone;
    ~BRDoneMark()
    {
        if (pbDone != nullptr)
            pbDone->store(true);
    }
};

// Closes the pipe descriptor on every way out, cancellation included.
struct BRFifoHolder {
    Int64_t hFifo = -1;
    ~BRFifoHolder()
    {
        if (hFifo != -1)
            MyOSCloseFifo(hFifo);
    }
};

void *br_listener_main(void *pArg)
{
    BRListener *pSlot = (BRListener *)pArg;
    BRDoneMark mark{&pSlot->bDone};
    BRSigReciever(pSlot->szDatabaseName);
    return nullptr;
}

Bool_t br_valid_handle(BRThreadId_t threadId)
{
    return threadId >= 0 && threadId < BR_MAX_LISTENERS && m_aListeners[threadId].bInUse;
}

// Writes the 4-byte zero that releases the listener.
void br_release_listener(const char *szDatabaseName, BRThreadId_t threadId)
{
    char szPath[BR_CANCEL_PATH_MAXLEN + 2];
    Int64_t hFifo = -1;
    if (BRFormatCancelPath(szDatabaseName, szPath, sizeof(szPath))) {
        // Opened without blocking: a listener that is not (or no longer)
        // waiting on the pipe must not hold the end of the run.  A listener
        // still on its way to the pipe gets bounded retries.
        for (int i = 0; i < BR_RELEASE_TRIES; i++) {
            hFifo = MyOSOpenFifo(szPath, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
            if (hFifo != -1)
                break;
            if (errno != ENXIO && errno != ENOENT)
                break;
            if (!BRListenerRunning(threadId))
                break;
            MyOSSleep(BR_RELEASE_RETRY_MS);
        }
    }
    // Only a named pipe receives the release: a file put at the path is
    // never written.
    struct stat st;
    if (hFifo != -1 && (fstat((int)hFifo, &st) != 0 || !S_ISFIFO(st.st_mode))) {
        MyOSCloseFifo(hFifo);
        hFifo = -1;
    }
    if (hFifo == -1) {
        AGWriteElogFile("备份恢复取消管道文件打开失败");
        return;
    }
    int nFlags = fcntl((int)hFifo, F_GETFL);
    if (nFlags != -1)
        fcntl((int)hFifo, F_SETFL, nFlags & ~O_NONBLOCK);
    Int32_t nValue = 0;
    if (MyOSWriteFile(hFifo, &nValue, sizeof(nValue)) != (Int64_t)sizeof(nValue))
        AGWriteElogFile("向备份恢复取消管道发送信号失败！");
    MyOSCloseFifo(hFifo);
}

} // namespace

Bool_t BRIsNeedCancel(void)
{
    return g_nBRIsCancle.load() == 1;
}

Bool_t BRFormatCancelPath(const char *szDatabaseName, char *szOut, Uint32_t dwOutSize)
{
    const char *szHome = GetFenloHome();
    if (szHome == nullptr || szDatabaseName == nullptr || szOut == nullptr || dwOutSize == 0)
        return FALSE;
    int n = snprintf(szOut, dwOutSize, OSEndSlash(szHome) ? "%sagent/%s_BR" : "%s/agent/%s_BR", szHome,
                     szDatabaseName);
    if (n < 0 || n > BR_CANCEL_PATH_MAXLEN || (Uint32_t)n >= dwOutSize) {
        szOut[0] = '\0';
        return FALSE;
    }
    return TRUE;
}

Bool_t BRListenerRunning(BRThreadId_t threadId)
{
    return br_valid_handle(threadId) && !m_aListeners[threadId].bDone.load();
}

void BRSigReciever(const char *szDatabaseName)
{
    char szPath[BR_CANCEL_PATH_MAXLEN + 2];
    BRFifoHolder fifo;
    if (!BRFormatCancelPath(szDatabaseName, szPath, sizeof(szPath))) {
        AGWriteElogFile("创建备份恢复取消信号管道失败");
        return;
    }
    // A pipe an earlier run left is removed; anything else at the path (a
    // file, a folder, a link: never a cancel pipe of this command) stays, and
    // the run goes on without a listener.
    struct stat stOld;
    if (lstat(szPath, &stOld) == 0) {
        if (!S_ISFIFO(stOld.st_mode)) {
            AGWriteElogFile("创建备份恢复取消信号管道失败");
            return;
        }
        MyOSDeleteFifo(szPath);
    }
    fifo.hFifo = MyOSCreateFifo(szPath, O_RDONLY | O_NOFOLLOW);
    if (fifo.hFifo == -1) {
        AGWriteElogFile("创建备份恢复取消信号管道失败");
        return;
    }
    struct stat stOwn;
    if (fstat((int)fifo.hFifo, &stOwn) != 0 || !S_ISFIFO(stOwn.st_mode)) {
        AGWriteElogFile("创建备份恢复取消信号管道失败");
        return;
    }
    Int32_t nValue = 0;
    Uint32_t dwGot = 0;
    while (dwGot < sizeof(nValue)) {
        Int64_t n = MyOSReadFile(fifo.hFifo, (Uint8_t *)&nValue + dwGot, sizeof(nValue) - dwGot);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        dwGot += (Uint32_t)n;
    }
    if (dwGot < sizeof(nValue)) {
        AGWriteElogFile("读取备份恢复取消信号失败");
        return; // the pipe stays; the next run's listener removes it
    }
    // Only 1 cancels; the flag never goes back, whatever else arrives.
    if (nValue == 1)
        g_nBRIsCancle.store(1);
    MyOSCloseFifo(fifo.hFifo);
    fifo.hFifo = -1;
    // Only the pipe this listener made is removed.
    struct stat stNow;
    if (lstat(szPath, &stNow) == 0 && S_ISFIFO(stNow.st_mode) && stNow.st_dev == stOwn.st_dev &&
        stNow.st_ino == stOwn.st_ino)
        MyOSDeleteFifo(szPath);
}

void ctrl_brcancel_thread_begin(BRThreadId_t *pThreadId, const char *szDatabaseName)
{
    if (pThreadId != nullptr)
        *pThreadId = BR_THREAD_NONE;
    if (szDatabaseName == nullptr || pThreadId == nullptr)
        return;

    pthread_mutex_lock(&m_mtxListeners);
    BRThreadId_t slot = BR_THREAD_NONE;
    for (int i = 0; i < BR_MAX_LISTENERS; i++)
        if (!m_aListeners[i].bInUse) {
            slot = i;
            break;
        }
    if (slot != BR_THREAD_NONE) {
        BRListener *p = &m_aListeners[slot];
        snprintf(p->szDatabaseName, sizeof(p->szDatabaseName), "%s", szDatabaseName);
        p->bDone.store(false);
        pthread_attr_t attr;
        bool bStarted = false;
        if (pthread_attr_init(&attr) == 0) {
            if (pthread_attr_setstacksize(&attr, BR_LISTENER_STACK) == 0 &&
                pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE) == 0)
                bStarted = pthread_create(&p->tid, &attr, br_listener_main, p) == 0;
            pthread_attr_destroy(&attr);
        }
        if (bStarted) {
            p->bInUse = true;
            *pThreadId = slot;
        }
    }
    pthread_mutex_unlock(&m_mtxListeners);
    if (*pThreadId == BR_THREAD_NONE)
        AGWriteElogFile("备份恢复取消子线程创建失败");
}

void ctrl_brcancel_thread_end(BRThreadId_t threadId, const char *szDatabaseName)
{
    if (!BRIsNeedCancel())
        AGTryFrame([&] { br_release_listener(szDatabaseName, threadId); }, [] {}, nullptr);

    if (!br_valid_handle(threadId))
        return;
    BRListener *p = &m_aListeners[threadId];
    struct timespec tsLimit;
    clock_gettime(CLOCK_REALTIME, &tsLimit);
    tsLimit.tv_sec += BR_LISTENER_WAIT_MS / 1000;
    if (pthread_timedjoin_np(p->tid, nullptr, &tsLimit) != 0) {
        // Still waiting on its pipe: it is cancelled, then joined.
        pthread_cancel(p->tid);
        pthread_join(p->tid, nullptr);
    }
    pthread_mutex_lock(&m_mtxListeners);
    p->bInUse = false;
    pthread_mutex_unlock(&m_mtxListeners);
}
