// Helpers of the tests that run the built kuvat through the agent stand-in
// on database DB1 of a temporary home: the run's options, a database made
// by hand, and the file and text checks the tests make on what it leaves.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/agent_standin.h"
#include "tests/support/db_maker.h"
#include "tests/support/temp_home.h"

namespace kvrun {

// Database DB1, a run of at most 30 seconds.
inline StandinOptions_t db1()
{
    StandinOptions_t o;
    o.strDatabase = "DB1";
    o.nTimeoutMs = 30000;
    return o;
}

inline bool contains(const std::string &strHay, const std::string &strNeedle)
{
    return strHay.find(strNeedle) != std::string::npos;
}

inline bool is_fifo(const std::string &strPath)
{
    struct stat st;
    return lstat(strPath.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

inline bool exists(const std::string &strPath)
{
    struct stat st;
    return lstat(strPath.c_str(), &st) == 0;
}

// Database strName laid down by hand in the home (the maker's defaults).
inline DbMakerResult make_db(const TempHome &home, const std::string &strName)
{
    DbMakerResult r;
    std::string strError;
    DbMakerSpec plan;
    plan.strHome = home.Path();
    plan.strName = strName;
    EXPECT_TRUE(DbMakeDatabase(plan, &r, &strError)) << strError;
    return r;
}

// The exit status a result code gives.
inline int status_of(Uint32_t dwCode)
{
    return (int)(dwCode & 0xFF);
}

} // namespace kvrun
