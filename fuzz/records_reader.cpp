// Fuzz target: the backup records reader ("lastlsn.dat").
//
// The input is a records file.  The parser either refuses it whole or
// takes every line; a text it takes is written back and read again to the
// same records (nothing lost, order kept).  The same bytes are then read as
// the records file of a product home by the base look-up and by a deletion
// that matches nothing, which must leave the file byte for byte.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "src/bkinfo/bk_records.h"

namespace {

// A product home with an agent folder, made once per process.
const std::string &FuzzHome()
{
    static std::string s_home = [] {
        std::string strHome = fuzz::ScratchPath() + ".home";
        mkdir(strHome.c_str(), 0700);
        mkdir((strHome + "/agent").c_str(), 0700);
        atexit([] {
            const std::string h = fuzz::ScratchPath() + ".home";
            unlink((h + "/agent/lastlsn.dat").c_str());
            rmdir((h + "/agent").c_str());
            rmdir(h.c_str());
        });
        return strHome;
    }();
    return s_home;
}

std::string ReadBack(const std::string &strPath)
{
    std::string s;
    FILE *f = fopen(strPath.c_str(), "rb");
    if (f == nullptr)
        return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    if (nSize > (1u << 20))
        return 0;
    BkRecords_t records;
    std::string strWhy;
    if (BKRecordsParse((const char *)pData, nSize, &records, &strWhy)) {
        const std::string strText = BKRecordsText(records);
        BkRecords_t again;
        if (!BKRecordsParse(strText.data(), strText.size(), &again, &strWhy) ||
            BKRecordsText(again) != strText)
            abort();
        for (const BkRecord_t &r : records)
            if (BKRecordsGet(records, r.strName) == nullptr)
                abort();
    } else if (strWhy.empty() || !records.empty()) {
        abort();
    }

    const std::string strFile = FuzzHome() + "/agent/lastlsn.dat";
    FILE *f = fopen(strFile.c_str(), "wb");
    if (f == nullptr)
        return 0;
    fwrite(pData, 1, nSize, f);
    fclose(f);
    const std::string strBefore(reinterpret_cast<const char *>(pData), nSize);
    fuzz::Settle([&] { (void)fzr_get_base_lsn(FuzzHome().c_str(), "DB", BK_MODE_INCR); });
    fuzz::Settle([&] { fzr_update_base_lsn_id(FuzzHome().c_str(), "NO SUCH DATABASE", "no such id"); });
    if (ReadBack(strFile) != strBefore)
        abort();
    return 0;
}
