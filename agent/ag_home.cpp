// The product home directory and the version and build texts.
#include "agent/ag_home.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/ag_string.h"

// Keeps two static caches, the home path and the build text, and fills them on first successful
// use. The home getter looks at the environment first and at the working directory second; the
// setter frees and replaces the same cached pointer, so a pointer handed out earlier must not be
// used after it runs. The build text comes from the compile date through the date parser, with a
// constant to fall back on.
static char *m_szFenloHome = nullptr;
static char m_szBuildVersion[20];

const char *GetFenloHome()
{
    if (m_szFenloHome != nullptr) {
        return m_szFenloHome;
    }
    const char *env = getenv("VJ_FENLO_HOME");
    if (env != nullptr && env[0] != '\0') {
        m_szFenloHome = strdup(env);
        return m_szFenloHome;
    }
    char *cwd = (char *)malloc(AG_HOME_CWD_BUF);
    if (cwd == nullptr) {
        printf("malloc failure when get fenlo home");
        fflush(stdout);
        return nullptr;
    }
    if (getcwd(cwd, AG_HOME_CWD_BUF) == nullptr) {
        printf("getcwd failure when get fenlo home");
        fflush(stdout);
        free(cwd);
        return nullptr;
    }
    char *slash = strrchr(cwd, '/');
    char *back = strrchr(cwd, '\\');
    // Takes whichever separator comes later, so "/opt/fenlo/bin64" is cut to "/opt/fenlo", while a
    // last component not starting with "bin" stays.
    char *sep = (back != nullptr && (slash == nullptr || back > slash)) ? back : slash;
    if (sep != nullptr && strncmp(sep + 1, "bin", 3) == 0) {
        *sep = '\0';
    }
    m_szFenloHome = cwd;
    return m_szFenloHome;
}

const char *DBAGetFenloHome()
{
    return GetFenloHome();
}

const char *SetFenloHome(const char *szPath)
{
    free(m_szFenloHome);
    // A null path empties the cache, and the next GetFenloHome call searches again.
    m_szFenloHome = szPath != nullptr ? strdup(szPath) : nullptr;
    return m_szFenloHome;
}

const char *GetFenloVersion()
{
    return "kuvat Version: 1.2.0 (64bit)(build " AG_BUILD_FALLBACK ")";
}

Bool_t ag_build_version_from_date(const char *szDate, char *szOut, Size_t dwOutSize)
{
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (szDate == nullptr || szOut == nullptr) {
        return FALSE;
    }
    // strtok_r writes into its input, hence the copy; it also skips runs of blanks, so the two
    // spaces in "Mar  5 2021" give no empty piece.
    char buf[64];
    snprintf(buf, sizeof(buf), "%s", szDate);
    int month = 0, day = 0, year = 0, piece = 0;
    char *save = nullptr;
    for (char *tok = strtok_r(buf, " ", &save); tok != nullptr; tok = strtok_r(nullptr, " ", &save)) {
        if (piece == 0) {
            for (int i = 0; i < 12; i++) {
                if (strcmp(tok, months[i]) == 0) {
                    month = i + 1;
                }
            }
        } else if (piece == 1) {
            day = OSatoi(tok);
        } else if (piece == 2) {
            year = OSatoi(tok);
        }
        piece++;
    }
    // Zero still standing means the piece was absent or the month name matched no table entry.
    if (day == 0 || month == 0 || year == 0) {
        return FALSE;
    }
    // "Mar  5 2021" gives 15, 13 and 31, so "hba151331".
    int n = snprintf(szOut, dwOutSize, "hba%d%d%d", day + 10, month + 10, year % 100 + 10);
    return (n > 0 && (Size_t)n < dwOutSize) ? TRUE : FALSE;
}

const char *GetAgentBuildVersion()
{
    if (m_szBuildVersion[0] != '\0') {
        return m_szBuildVersion;
    }
    char tmp[sizeof(m_szBuildVersion)];
    if (!ag_build_version_from_date(__DATE__, tmp, sizeof(tmp)) || strlen(tmp) > 10) {
        return AG_BUILD_FALLBACK;
    }
    memcpy(m_szBuildVersion, tmp, sizeof(tmp));
    return m_szBuildVersion;
}
