// The pages an incremental or differential backup copies whatever the
// page-skip test answers: every data-file page that a redo record from the
// base backup's LSN to the end of the log changed.
//
// The page-skip test reads only a page's transaction slots, so it can call
// a page settled and older than the base although the page changed after
// the base (a rollback through a reused slot, a logged clean-out, a slot
// expansion, a page formatted again, a load stamped with an older change
// number). Such a page left out of the backup would restore as the base's
// image. The log names every changed page, so the backup collects those
// pages before it reads the data files, and leaves a page out only when
// both the skip test and the log agree that it did not change.
//
// When the log of the range cannot be read whole (its start is neither in
// the online logs nor in the archive files, a gap, a damaged record, a data
// file created or dropped in the range), the collection says so and every
// page is copied: a page is never left out on a guess.
//
// A running server holds the online logs; an online backup does not read
// them and copies every page.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "os/types.h"

// A set of (file id, page number), memory-bounded: per file a sorted run of
// distinct page numbers and a pending run of new ones, merged into the
// sorted run whenever the pending run grows as long as the sorted run (and
// at least kMergeAt); so it holds at most about twice the distinct pages
// added, plus one pending run per file.
class FzrPageSet {
public:
    static constexpr size_t kMergeAt = 65536;

    void Add(Uint16_t wFile, Uint32_t dwPage);
    // Merges every pending run; Has and Count need it first.
    void Seal();
    bool Has(Uint16_t wFile, Uint32_t dwPage) const;
    Uint64_t Count() const;

private:
    struct File {
        std::vector<Uint32_t> vSorted;
        std::vector<Uint32_t> vPending;
    };
    static void merge(File *pFile);
    std::unordered_map<Uint16_t, File> m_files;
    bool m_bSealed = true;
};

// The outcome of one collection.
typedef struct tagFzrIncrPages {
    bool bCopyAll = false;  // the range was not read whole: every page is copied
    std::string strWhy;     // why, when bCopyAll
    FzrPageSet set;         // the changed pages (sealed once collected)
    Lsn_t lsnFrom = 0;      // the range read: from the base backup's LSN
    Lsn_t lsnTo = 0;        // to where the log ended
    Uint64_t lwRecords = 0; // records read
    double dSeconds = 0;    // time the log scan took
} FzrIncrPages_t, *FzrIncrPagesP_t;

// Adds the pages one transaction redo record (as the log scan expands it)
// changes. FALSE, with nothing known about the record, when its vectors do
// not lie inside it; a record that creates or drops a data file sets
// bCopyAll, since the pages of that file are not named one by one.
bool fzr_incr_note_record(FzrIncrPages_t *p, const Uint8_t *sRecord, Size32_t dwSize);

// Collects the pages changed from lsnFrom to the end of the log of the
// stopped database whose control file is szCtrlFile, through the control
// file and redo log modules alone, before instance recovery: the records
// recovery is about to replay are among those read. A scan that ends
// before the control file's restart LSN has met a gap. The archive files of the database's archive folder
// serve the part of the range the online logs no longer hold. Never raises for the log: a range it cannot
// read whole gives bCopyAll with the reason. The result belongs to the caller (fzr_incr_free).
FzrIncrPagesP_t fzr_incr_collect(const char *szCtrlFile, Lsn_t lsnFrom);

// A result that copies every page, with the reason.
FzrIncrPagesP_t fzr_incr_copy_all(const char *szWhy);

// TRUE when the page must be copied whatever the page-skip test answers:
// no collection, a collection that copies all, or a page the log changed.
bool fzr_incr_must_copy(const FzrIncrPages_t *p, Uint16_t wFile, Uint32_t dwPage);

// One line for the run's log: the range, the records, the pages, the scan
// time, or why every page is copied.
std::string fzr_incr_log_line(const FzrIncrPages_t *p);

void fzr_incr_free(FzrIncrPagesP_t p);
