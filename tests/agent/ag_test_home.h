// Helpers of the agent library's tests: a whole file read back, and a
// fixture that gives each test a product home of its own in /tmp with the
// agent's configuration file path, the home set for the library and
// removed afterwards with the configuration record freed.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "agent/ag_config.h"
#include "agent/ag_dir.h"
#include "agent/ag_home.h"

// The file's bytes (empty when it cannot be read).
inline std::string ReadAll(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class AgConfigHome : public ::testing::Test {
protected:
    // The home is /tmp/<szPrefix>_XXXXXX.
    explicit AgConfigHome(const char *szPrefix) : m_prefix(szPrefix) {}

    void SetUp() override
    {
        std::string strTemplate = "/tmp/" + m_prefix + "_XXXXXX";
        ASSERT_NE(mkdtemp(strTemplate.data()), nullptr);
        m_home = strTemplate;
        m_conf = m_home + "/agent/agent.conf";
        SetFenloHome(m_home.c_str());
    }
    void TearDown() override
    {
        free_agcfg();
        SetFenloHome(nullptr);
        MyOSRemoveDirectory(m_home.c_str(), TRUE, TRUE);
    }
    std::string m_prefix;
    std::string m_home;
    std::string m_conf;
};
