// Fuzz target: the path configuration reader ("admin/system.conf").
//
// The input is a path configuration file.  Whatever it holds, a record is
// never made of a line taken in part: every text of every record loaded is
// shorter than its field.  A file that loads is written back and loads
// again to the same records.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "src/os/os_init.h"
#include "src/utils/util/pathcfg.h"

namespace {

std::string Dump()
{
    std::string s;
    for (PathInfoP_t p = PathList; p != nullptr; p = p->next) {
        s += p->db_name;
        s += '\n';
        s += p->db_encoding;
        s += '\n';
        s += p->ctl_fname;
        s += '\n';
        s += p->cfg_fname;
        s += '\n';
    }
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    static const bool s_bStarted = OSInitialize() != FALSE;
    if (!s_bStarted)
        abort();
    if (nSize > (1u << 20) || !fuzz::WriteScratch(pData, nSize))
        return 0;
    const Bool_t bLoaded = CFGInitialize(fuzz::ScratchPath().c_str());
    for (PathInfoP_t p = PathList; p != nullptr; p = p->next)
        if (strlen(p->db_name) + 3 > CFG_LINE_SIZE - 1 ||
            strlen(p->db_encoding) + 1 > CFG_ENC_LINE_SIZE - 1 ||
            strlen(p->ctl_fname) + 1 > CFG_LINE_SIZE - 1 || strlen(p->cfg_fname) + 1 > CFG_LINE_SIZE - 1)
            abort();
    if (bLoaded && PathList != nullptr) {
        const std::string strFirst = Dump();
        const std::string strCopy = fuzz::ScratchPath() + ".copy";
        if (update_list_to_file(strCopy.c_str(), PathList)) {
            if (!CFGInitialize(strCopy.c_str()) || Dump() != strFirst)
                abort();
            remove(strCopy.c_str());
        }
    }
    CFGFinalize();
    return 0;
}
