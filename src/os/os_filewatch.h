// File watcher: notices when a database file the engine has open is deleted
// or moved away underneath it.
//
// The control file, the online redo logs and the data files are registered
// with Linux inotify, together with their directory and every directory
// above it; a watcher thread ("InotifyRun") marks a file missing when its
// watch reports it, and the engine asks before it uses a file whether it
// has gone missing (InotifyFileIsMissing records the error naming it).
//
//   the file itself and every directory above its own directory
//                                      IN_MOVE_SELF (0x800)
//   the file's own directory           IN_MOVE_SELF | IN_DELETE (0xA00)
//
// Each directory is watched once however many entries below it rely on it
// (dwFileCount); removing the last entry below a directory removes the
// directory's watch, and so on upwards.  A registration that fails at any
// level takes back everything it made.
//
// Everything is governed by g_bEnableFileInotify, off by default: then every
// operation returns at once with its neutral result (InotifyFileIsMissing
// FALSE, the others TRUE).
//
// Locking: the list, the entries, the descriptor and the stop flag are
// guarded by g_InotifyInfo.spinMutex (exclusive), taken by every operation
// and by the watcher thread for each event it handles; the thread waits and
// reads without it.  g_byFileMissing changes only under the lock.
#pragma once

#include "os/types.h"
#include "src/os/os_mutex.h"
#include "src/utils/support/list.h"

// File types of the watch entries.
constexpr Mode8_t INOTIFY_FILE_CONTROL = 1;
constexpr Mode8_t INOTIFY_FILE_LOG = 2;
constexpr Mode8_t INOTIFY_FILE_DATA = 4;
constexpr Mode8_t INOTIFY_FILE_DIRECTORY = 128;

constexpr Mode32_t INOTIFY_MASK_MOVE = 0x800;    // IN_MOVE_SELF
constexpr Mode32_t INOTIFY_MASK_OWN_DIR = 0xA00; // IN_MOVE_SELF | IN_DELETE
constexpr Size_t INOTIFY_PATH_LEN = 256;
constexpr Count_t INOTIFY_WAIT_MS = 3000;
constexpr Size_t INOTIFY_READ_SIZE = 272; // one event with a 256-byte name

// Engine codes (level WARNING, module TRELM); a watch that cannot be made
// is 0x2BF0000D (path, errno) of the file layer.
constexpr Uint32_t OSERR_INOTIFY_CONTROL_MISSING = 0x2BF0003C; // (path)
constexpr Uint32_t OSERR_INOTIFY_LOG_MISSING = 0x2BF0003D;     // (path, file id)
constexpr Uint32_t OSERR_INOTIFY_DATA_MISSING = 0x2BF0003E;    // (path, file id)

typedef struct tagWDInfo {
    Int_t wd;
    Id16_t wFileId;      // for a directory: the file that first caused the watch
    Bool8_t byIsMissing; // never cleared
    Mode8_t byFileType;
    Int_t dwFileCount; // directories: entries below that rely on it
    Mode32_t dwMask;
    Char_t *szPath;  // "/" runs collapsed; a 256-byte buffer after the record
    Dlelem *pParent; // the directory entry that counts this one, or NULL
} WDInfo_t, *WDInfoP_t;

typedef struct tagInotifyInfo {
    Int_t fd;
    SpinLock_t spinMutex;
    Bool_t bStopInotify;
    Dllist dllWDInfo; // newest first
} InotifyInfo_t;

// File watching on (default FALSE).  Read by every thread; change it only
// while the watcher is dismounted.
extern Bool_t g_bEnableFileInotify;
// OR of the types of every file found missing so far.
extern Uint8_t g_byFileMissing;
extern InotifyInfo_t g_InotifyInfo;

Bool_t InotifyStartup(void);
Bool_t InotifyShutdown(void);
Bool_t InotifyMount(void);
Bool_t InotifyDisMount(void);
Bool_t InotifyAddWatch(Id16_t wFileId, const Char_t *szPath, Mode8_t byFileType);
Bool_t InotifyRemoveWatch(Id16_t wFileId, Mode8_t byFileType, Bool_t bSpecifiedFileId);
Bool_t InotifyFileIsMissing(Id16_t wFileId, Mode8_t byFileType, Bool_t bSpecifiedFileId);

// Internal (exposed for the tests).
void inotify_shrink_path(const Char_t *szPath, Char_t *szShrinkedPath);
Bool_t inotify_get_dirpath(const Char_t *szPath, Char_t *szDirPath);
Bool_t inotify_same_file_path(const Char_t *szDirPath, const Char_t *szFileName, const Char_t *szFullPath);
WDInfoP_t inotify_search_WDInfo(const Char_t *szDirPath, const Char_t *szFileName);
void inotify_remove_watch(Dlelem *pdle);
void *inotify_run(void *pArg);
