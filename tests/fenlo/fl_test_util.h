// Shared fixture of the database-file tests: a started platform layer, the
// engine messages, a temporary home and a database made by the maker.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "agent/ag_error.h"
#include "src/fenlo/fl_dbfiles.h"
#include "src/os/os_elog.h"
#include "src/os/os_init.h"
#include "tests/support/db_maker.h"
#include "tests/support/temp_home.h"
#include "tests/support/raises.h"

class FlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        elog_registry_reset();
        ASSERT_TRUE(ELOGRegisterError(KV_BINARY_DIR "/admin/errormessage.txt"));
        ASSERT_TRUE(OSInitialize());
        m_spec.strHome = m_home.Path();
        m_spec.strName = "DB1";
    }
    void TearDown() override { OSDestroy(); }

    void make(const std::function<void(DbMakerSpec &)> &fnAdjust = nullptr)
    {
        if (fnAdjust)
            fnAdjust(m_spec);
        std::string strError;
        ASSERT_TRUE(DbMakeDatabase(m_spec, &m_db, &strError)) << strError;
    }

    TempHome m_home{"fl"};
    DbMakerSpec m_spec;
    DbMakerResult m_db;
};
