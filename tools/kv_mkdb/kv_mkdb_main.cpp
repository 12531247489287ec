// kv_mkdb: lays out a product home with a database in it (see
// tests/support/db_maker.h).
//
//   kv_mkdb --home DIR [--name NAME] [--archive [DIR]] [--offline-scn N]
//           [--ctrl PATH] [--restart-lsn N] [--no-register]
//
// Prints the control file's path and the verify code; the exit status is 0
// on success and 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/db_maker.h"

namespace {

void mkdb_usage()
{
    fputs("usage: kv_mkdb --home DIR [--name NAME] [--archive [DIR]] [--offline-scn N] [--ctrl PATH]\n"
          "               [--restart-lsn N] [--no-register]\n",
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

} // namespace

int main(int argc, char **argv)
{
    DbMakerSpec plan;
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
        } else if (a == "--restart-lsn" && mkdb_number(szNext, &lw)) {
            plan.lsnRestartLSN = lw;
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
    printf("control file: %s\nverify code: %lld\n", r.strCtrlFile.c_str(), (long long)r.dbDesc.lwVerifyCode);
    return 0;
}
