// Read-ahead along the log for redo: a thread that scans the log ahead of
// the appliers and starts asynchronous reads of the pages the coming
// records change, so the appliers find them in the pool instead of reading
// each one synchronously.
//
// The thread keeps its own serial scan of the online logs. It stays at most
// `DB_CFG_TM_REDO_READAHEAD_KB` of log ahead of the slowest applier and
// holds at most `DB_CFG_TM_REDO_READAHEAD_HOLD_PCT` of the pool in frames
// it read that no applier has latched yet, so what it reads is still
// buffered when it is needed. A page is asked for once while it is in that
// window; pages the pool holds (they get a touch instead, and count for
// nothing), pages at or past their file's end, pages of files not open and
// changes older than their file's incarnation are not asked for. Nothing it does
// decides the replay: a scan that stops or a read that fails only means the
// applier reads the page itself, as it would without read-ahead.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "os/types.h"
#include "storage/log_type.h"
#include "storage/page.h"

// Log bytes the read-ahead may be ahead of the appliers; 0 switches it off.
extern Count_t DB_CFG_TM_REDO_READAHEAD_KB;
// Percent of the pool the read-ahead may hold in frames read and not yet
// latched by an applier.
extern Count_t DB_CFG_TM_REDO_READAHEAD_HOLD_PCT;

// Pages the read-ahead has asked the pool for since the process started.
extern std::atomic<Uint64_t> TM_g_lwRedoReadAheadPages;

// A data-file creation, size change, drop or growth: the changes that the
// appliers make to the files themselves.
bool tm_is_file_change(Uint32_t dwType);
// Whether a record holds such a change (a record whose vectors run past it
// answers false: the replay refuses it on its own).
bool tm_record_changes_files(const Uint8_t *sRec, Size32_t dwSize);

struct TMReadAheadState;

// Whether the replay latches the page for a change at lsn (the pages it
// would skip are not read ahead).
typedef Bool_t (*TMReadAheadFilterFn_t)(PageIdPart_t pipPage, Lsn_t lsn);

class TMReadAhead {
public:
    TMReadAhead();
    TMReadAhead(const TMReadAhead &) = delete;
    TMReadAhead &operator=(const TMReadAhead &) = delete;
    ~TMReadAhead();

    // Starts the thread at lsnStart for dwAppliers appliers (each reports
    // its progress in its own slot); pfnFilter, when given, picks the pages
    // the replay latches; with bArchive the scan reads the archive file set
    // for reading first, as media recovery's replay of it does, and ends at
    // its end. False when it is switched off or could not start, and the
    // redo goes on without it.
    bool Start(Lsn_t lsnStart, Count_t dwAppliers, TMReadAheadFilterFn_t pfnFilter = nullptr,
               bool bArchive = false);
    // Applier dwSlot has applied everything before lsn (its records up to
    // there, or everything handed to it).
    void Progress(Count_t dwSlot, Lsn_t lsn);
    // Ends the thread (also when it was never started).
    void Stop();

    // Held by an applier around a file change, so the thread never looks
    // at a file's handle or size while the file is being created, resized
    // or dropped.
    class FileChange {
    public:
        explicit FileChange(TMReadAhead *p);
        ~FileChange();
        FileChange(const FileChange &) = delete;
        FileChange &operator=(const FileChange &) = delete;

    private:
        TMReadAheadState *m_p;
    };

private:
    std::unique_ptr<TMReadAheadState> m_p;
};
