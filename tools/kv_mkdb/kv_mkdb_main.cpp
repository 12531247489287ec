// kv_mkdb: makes a database through the engine in a product home (see
// tests/support/db_maker.h).
//
//   kv_mkdb --home DIR [--name NAME] [--archive [DIR]] [--offline-scn N]
//           [--ctrl PATH] [--no-register] [--datafiles N] [--data-mb N]
//           [--log-groups N] [--log-mb N]
//
// Prints the control file's path, the verify code and the offline change
// number; the exit status is 0 on success and 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/db_maker.h"

namespace {

void mkdb_usage()
{
    fputs("usage: kv_mkdb --home DIR [--name NAME] [--archive [DIR]] [--offline-scn N] [--ctrl PATH]\n"
          "               [--no-register] [--datafiles N] [--data-mb N] [--log-groups N] [--log-mb N]\n",
          stderr);
}

bool mkdb_number(const char *sz, uint64_t *plw)
{
    if (sz == nullptr || *sz == '\0')
        return false;
    char *pEnd = nullptr;
    *plw = strtoull(sz, &pEnd, 0);
    return pEnd != nullptr && *pEnd == '\0';
}

// A count option: a number from dwMin to dwMax.
bool mkdb_count(const char *sz, uint32_t dwMin, uint32_t dwMax, uint32_t *pdw)
{
    uint64_t lw = 0;
    if (!mkdb_number(sz, &lw) || lw < dwMin || lw > dwMax)
        return false;
    *pdw = (uint32_t)lw;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    DbMakerSpec plan;
    plan.bEngine = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char *szNext = i + 1 < argc ? argv[i + 1] : nullptr;
        uint64_t lw = 0;
        if (a == "--home" && szNext != nullptr) {
            plan.strHome = argv[++i];
        } else if (a == "--name" && szNext != nullptr) {
            plan.strName = argv[++i];
        } else if (a == "--archive") {
            plan.bArchive = true;
            if (szNext != nullptr && strncmp(szNext, "--", 2) != 0)
                plan.strArchivePath = argv[++i];
        } else if (a == "--offline-scn" && mkdb_number(szNext, &lw)) {
            plan.lwOfflineScn = lw;
            ++i;
        } else if (a == "--datafiles" && mkdb_count(szNext, 2, 1000, &plan.dwDataFiles)) {
            ++i;
        } else if (a == "--data-mb" && mkdb_count(szNext, 1, 65536, &plan.dwDataMb)) {
            ++i;
        } else if (a == "--log-groups" && mkdb_count(szNext, 2, 255, &plan.dwLogGroups)) {
            ++i;
        } else if (a == "--log-mb" && mkdb_count(szNext, 1, 65536, &plan.dwLogMb)) {
            ++i;
        } else if (a == "--ctrl" && szNext != nullptr) {
            plan.strCtrlFile = argv[++i];
        } else if (a == "--no-register") {
            plan.bRegister = false;
        } else {
            mkdb_usage();
            return 1;
        }
    }
    if (plan.strHome.empty()) {
        mkdb_usage();
        return 1;
    }
    DbMakerResult r;
    std::string strError;
    if (!DbMakeDatabase(plan, &r, &strError)) {
        fprintf(stderr, "kv_mkdb: %s\n", strError.c_str());
        return 1;
    }
    printf("control file: %s\nverify code: %lld\noffline scn: %llu\n", r.strCtrlFile.c_str(),
           (long long)r.dbDesc.lwVerifyCode, (unsigned long long)r.lwOfflineScn);
    return 0;
}
