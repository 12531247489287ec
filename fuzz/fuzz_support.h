// Shared helpers of the fuzz targets: a scratch file the input is written
// to, and a try frame that settles every agent error (a raise is an
// expected answer to bad input; a crash, a hang or a sanitizer report is
// not).
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "agent/ag_error.h"

namespace fuzz {

// The scratch file, made once per process under $TMPDIR (or /tmp).
inline const std::string &ScratchPath()
{
    static std::string s_path = [] {
        const char *szTmp = getenv("TMPDIR");
        std::string strTemplate = std::string(szTmp && *szTmp ? szTmp : "/tmp") + "/kv_fuzz_XXXXXX";
        int fd = mkstemp(strTemplate.data());
        if (fd >= 0)
            close(fd);
        return strTemplate;
    }();
    static const bool s_bCleanup = [] {
        atexit([] { unlink(ScratchPath().c_str()); });
        return true;
    }();
    (void)s_bCleanup;
    return s_path;
}

// Replaces the scratch file's content with the bytes.
inline bool WriteScratch(const uint8_t *pData, size_t nSize)
{
    int fd = open(ScratchPath().c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0)
        return false;
    size_t nDone = 0;
    while (nDone < nSize) {
        ssize_t n = write(fd, pData + nDone, nSize - nDone);
        if (n <= 0)
            break;
        nDone += (size_t)n;
    }
    close(fd);
    return nDone == nSize;
}

// Runs fn; an agent error it raises is settled here.
template <typename F>
inline void Settle(F fn)
{
    AGTryFrame([&] { fn(); }, [] {}, nullptr);
}

} // namespace fuzz
