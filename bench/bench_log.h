// The start of the benchmarks that write on the redo log alone (no data
// files): a folder, a control file and two log files made anew, the log
// mounted for the benchmark to open.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "src/os/os_elog.h"
#include "src/os/os_file.h"
#include "src/os/os_init.h"
#include "src/storage/ctrlfile/crf.h"
#include "src/storage/log/log.h"

// Registers the error texts, starts the platform, makes folder strDir,
// the control file strDir/szCtrl of database szName and two log files of
// lwBlocks blocks (16 segments each) anew, and starts and mounts the
// control file and the log; the log files' paths. Says what failed and
// ends the program with status 1 when a step fails.
inline std::vector<std::string> BenchLogStart(const std::string &strDir, const char *szCtrl,
                                              const char *szName, Uint64_t lwBlocks)
{
    ELOGRegisterError(KV_BINARY_DIR "/admin/errormessage.txt");
    if (!OSInitialize() || !OSCreateDirectory((strDir + "/x").c_str(), FALSE)) {
        fprintf(stderr, "cannot start in %s\n", strDir.c_str());
        exit(1);
    }
    const std::string strCtrl = strDir + "/" + szCtrl;
    OSDeleteFile(strCtrl.c_str());
    DatabaseDesc_t db{};
    snprintf(db.szName, sizeof db.szName, "%s", szName);
    if (!CRFCreateCtrlFile(strCtrl.c_str(), &db) || !CRFStartup() || !CRFMount(strCtrl.c_str()) ||
        !LOGStartup() || !LOGMount()) {
        fprintf(stderr, "cannot make the database: %s\n", ELOGGetLastErrorMsg());
        exit(1);
    }
    std::vector<std::string> vPaths;
    for (int i = 0; i < 2; ++i) {
        LogFileDesc_t d{};
        const std::string p = strDir + "/log" + std::to_string(i) + ".log";
        OSDeleteFile(p.c_str());
        snprintf(d.szPath, sizeof d.szPath, "%s", p.c_str());
        d.lwInitBlocks = lwBlocks;
        d.dwSegInitNum = 16;
        if (!LOGCreateLogFile(&d)) {
            fprintf(stderr, "cannot create %s: %s\n", p.c_str(), ELOGGetLastErrorMsg());
            exit(1);
        }
        vPaths.push_back(p);
    }
    return vPaths;
}
