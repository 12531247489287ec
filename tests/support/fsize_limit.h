// A file size limit for the tests of writes that fail part way: while a
// FileSizeLimit lives, this process may not write at or past lwBytes of any
// file (such writes fail with EFBIG, in flight too, and SIGXFSZ is
// ignored); its end puts the limit and the signal back.
#pragma once

#include <signal.h>
#include <sys/resource.h>

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t lwBytes)
    {
        struct sigaction saIgnore {};
        saIgnore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &saIgnore, &m_saOld);
        getrlimit(RLIMIT_FSIZE, &m_rlOld);
        struct rlimit rl = m_rlOld;
        rl.rlim_cur = lwBytes;
        m_bSet = setrlimit(RLIMIT_FSIZE, &rl) == 0;
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_rlOld);
        sigaction(SIGXFSZ, &m_saOld, nullptr);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

    // The limit is in force.
    bool Set() const { return m_bSet; }

private:
    struct sigaction m_saOld {};
    struct rlimit m_rlOld {};
    bool m_bSet = false;
};
