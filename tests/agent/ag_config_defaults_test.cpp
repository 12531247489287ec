// The default agent configuration file, whole: every setting, its default
// and its comment in file order, and every field of the record filled from
// the setting of its own name.
#include "agent/ag_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "agent/ag_dir.h"
#include "agent/ag_file.h"
#include "agent/ag_home.h"
#include "tests/agent/ag_test_home.h"

namespace {

// The tests check the agent configuration from two sides: the text written when no file exists,
// and the record filled from a file that does. One table holds each setting's name, default and
// comment in file order, and a map leads from the same name to the record member that should hold
// its value. Both tests walk the table, look the member up by name and compare, so the table and
// the map must cover the same names. The fixture supplies the configuration path, and each test
// must have the file absent or written before it asks for the record.
struct DefaultSetting {
    const char *szName;
    const char *szDefault;
    const char *szComment;
};

// The built-in settings in the order of the default file.
const DefaultSetting kDefaults[] = {
    {"AG_LISTEN_PORT", "7712", "agent监听端口号，默认7712，暂不支持修改"},
    {"AG_MAIN_PORT", "5555", "agent通信主端口号，默认5555"},
    {"DATABASE_NAME", "FZRDB", "默认数据库名，默认值FZRDB"},
    {"DB_LISTEN_PORT", "2003", "数据库后台监听端口号，默认2003"},
    {"DB_CFG_BUF_DATA_BUFFER_PAGES", "8192",
     "数据缓存页面数，默认8192个，即需要64MB虚拟内存,可根据系统虚拟内存大小调整,服务器可调整至131072(1GB)"
     "以上加快恢复日志的速度"},
    {"TRAN_BUFF_SIZE", "4096", "kuvat备份恢复是一次传输的数据大小，默认4096，最大8192，单位KB,动态参数"},
    {"TRAN_TYPE", "file", "备份文件保存类型，默认file，可选pipe/nbu"},
    {"COMPRESS", "FALSE", "备份是否压缩，默认FALSE"},
    {"BR_CHECKSUM", "TRUE", "备份恢复是否进行数据校验，默认TRUE，改为FALSE可提高备份恢复效率"},
    {"MANUAL_DELETE", "FALSE", "是否永久保存，默认FALSE"},
    {"AUTO_ARCHIVE", "FALSE", "在联机备份非归档数据库时是否允许自动归档，默认FALSE"},
    {"AUTO_REGISTER_SERVICE", "TRUE", "恢复数据库完成后是否自动注册服务，默认TRUE"},
    {"HA_VT_PORT", "4449", "数据库后台连接agent端口号，需要确保服务器防火墙开放了此端口，默认4449"},
    {"HA_ENABLE", "FALSE", "是否启用agent的双机热备检测切换功能，默认FALSE"},
    {"HA_DBNAME", "FZRDB", "双机热备要查询的数据库名称，默认FZRDB"},
    {"HA_QUERY_TIMEOUT", "60", "双机热备切换服务器查询超时时间，单位秒，默认20秒"},
    {"HA_QUERY_INTEVAL", "1", "双机热备查询间隔，单位秒，默认1秒"},
    {"HA_INIT_TIMEOUT", "120",
     "双机热备系统启动初始化超时时间，当HA_IS_"
     "MASTER为FALSE时，超过此时间连接不到master服务器才会切换为master,单位秒，默认120"},
    {"HA_IS_MASTER", "FALSE",
     "本机是否作为双机热备的默认master服务器启动，FALSE:agent启动HA_INIT_TIMEOUT后才会切换为master，TRUE:"
     "agent启动HA_QUERY_"
     "TIMEOUT后就会切换为master，默认FALSE；两台服务器中有且只有一台为默认master，当争夺master权冲突时，默认m"
     "aster服务器具有优先权"},
    {"HA_AUTO_FAILBACK", "FALSE", "当主节点从失败状态转换为正常状态后，是否重新获得资源，默认FALSE"},
    {"HA_MASTER_STARTFAILED_MAXNUM", "3",
     "主机数据库启动失败最大次数，默认3，此参数只在HA_AUTO_FAILBACK为TRUE时有效"},
    {"HA_GATEWAY_PINT_TIMEOUT", "1", "双机热备默认ping通网关超时时间，默认1秒"},
    {"HA_GATEWAY", "192.168.0.1", "双机热备系统对外连接的网关地址，默认192.168.0.1"},
    {"HA_MODE", "0", "双机热备模式，0:共享日志，1:共享磁盘，默认0"},
    {"HA_SERVICE_NAME", "fenloeventd",
     "双机热备切换时运行服务名称，共享日志为fenloeventd，共享磁盘为fenlod，默认fenloeventd"},
    {"HA_SHARE_DISC_DEVICE", "/dev/sdb1",
     "双机热备共享磁盘设备名称或UUID，默认/dev/sdb1，当HA_MODE为1时才需要设置"},
    {"HA_SHARE_DISC_MOUNT_TYPE", "0",
     "双机热备共享磁盘挂载方式，0:分区盘符挂载，1:UUID挂载，默认0，当HA_MODE为1时才需要设置"},
    {"HA_SHARE_DISC_DIRECTORY", "/mnt/sdb1",
     "双机热备共享磁盘挂载路径，默认/mnt/sdb1，当HA_MODE为1时才需要设置"},
    {"HA_SHARE_DISC_FSTYPE", "ext3", "双机热备共享磁盘文件系统类型，默认ext3，当HA_MODE为1时才需要设置"},
    {"HA_SERVER_IP_ADDRESS", "192.168.0.10", "双机热备浮动IP地址，默认192.168.0.10"},
    {"HA_SUB_MASK", "255.255.255.0", "双机热备对提供服务外子网掩码，默认255.255.255.0"},
    {"HA_QUERY_IP_ADDRESS", "192.168.0.20", "双机热备检测IP地址，即对方的IP，默认192.168.0.20"},
    {"HA_QUERY_PORT", "4447",
     "双机热备检测端口，主从服务器需要相同，需要确保服务器防火墙开放了此端口，默认4447"},
    {"HA_LOCAL_NET_DEV_NAME", "eth0:1", "双机热备本机网络设备名称，默认eth0:1"},
    {"HA_ENABLE_RESERVE", "FALSE", "是否启用备用连接用于双机热备的检测，默认FALSE"},
    {"HA_GATEWAY_RESERVE", "192.168.0.1", "双机热备系统备用连接的网关地址，默认192.168.0.1"},
    {"HA_SERVER_IP_ADDRESS_RESERVE", "192.168.1.10", "双机热备备用备用浮动IP地址，默认192.168.1.10"},
    {"HA_SUB_MASK_RESERVE", "255.255.255.0", "双机热备备用浮动IP子网掩码，默认255.255.255.0"},
    {"HA_QUERY_IP_ADDRESS_RESERVE", "192.168.1.20", "双机热备备用检测IP地址，即对方的IP，默认192.168.1.20"},
    {"HA_QUERY_PORT_RESERVE", "4448",
     "双机热备备用检测端口，主从服务器需要相同，需要确保服务器防火墙开放了此端口，默认4448"},
    {"HA_LOCAL_NET_DEV_NAME_RESERVE", "eth1:1", "双机热备备用本机网络设备名称，默认eth1:1"},
    {"DBCOPY_ENABLE", "FALSE", "是否开启agent对数据库复制的支持，默认FALSE"},
    {"DBCOPY_DBNAME", "FZRDB", "数据库复制连接的本机的主服务器上数据库名，默认FZRDB"},
    {"DBCOPY_USERNAME", "sysdba", "数据库复制连接的本机的主服务器上数据库用户名，默认sysdba"},
    {"DBCOPY_PASSWORD", "", "数据库复制连接的本机的主服务器上数据库用户名密码"},
    {"DBCOPY_DBPORT", "2003", "数据库复制连接的本机的主服务器上数据库监听端口号，默认2003"},
    {"DBMONITOR_ENABLE", "FALSE", "是否启用agent的数据库监控功能，默认FALSE"},
    {"DBMONITOR_DBNAME", "FZRDB", "数据库要监控的数据库名称，多个以,分隔，默认FZRDB"},
    {"DBMONITOR_STARTFAILED_MAXNUM", "20", "数据库启动失败最大次数，默认20"},
    {"DBMONITOR_QUERY_INTEVAL", "1", "数据库监控查询间隔，单位秒，默认1秒"},
    {"JOB_ENABLE", "FALSE", "是否开启agent对后台调度任务的支持，默认FALSE"},
    {"JOB_DBNAME", "FZRDB", "后台调度任务连接的数据库名，默认FZRDB"},
    {"JOB_USERNAME", "sysdba", "后台调度任务连接的数据库用户名，默认sysdba"},
    {"JOB_PASSWORD", "", "后台调度任务连接的数据库用户名密码"},
    {"JOB_DBPORT", "2003", "后台调度任务连接的数据库监听端口号，默认2003"},
    {"JOB_PORT", "4446", "后台调度任务和后台数据库通讯端口，默认4446"},
    {"JOB_DBCOPY_PORT", "4445", "数据库复制端口号，默认4445"},
};
// A setting added to or dropped from AG_CFG_SETTING_COUNT stops the build here until the table
// follows, which also keeps the index loops below inside the array.
static_assert(sizeof(kDefaults) / sizeof(kDefaults[0]) == AG_CFG_SETTING_COUNT);

// One token gives both the key string and the member pointer, so a key cannot be paired with a
// different member by a typing slip. FIELD(HA_MODE) becomes {"HA_MODE", &AgentConfig::HA_MODE}.
#define FIELD(n)                                                                                             \
    {                                                                                                        \
#n, &AgentConfig::n                                                                                  \
    }
// The values are pointers to char * members, applied to a record with ->*. The order of entries
// has no effect, because lookups go by name.
const std::map<std::string, char *AgentConfig::*> kFields = {
    FIELD(DATABASE_NAME),
    FIELD(AG_LISTEN_PORT),
    FIELD(AG_MAIN_PORT),
    FIELD(DB_LISTEN_PORT),
    FIELD(DB_CFG_BUF_DATA_BUFFER_PAGES),
    FIELD(TRAN_TYPE),
    FIELD(TRAN_BUFF_SIZE),
    FIELD(COMPRESS),
    FIELD(BR_CHECKSUM),
    FIELD(MANUAL_DELETE),
    FIELD(AUTO_ARCHIVE),
    FIELD(AUTO_REGISTER_SERVICE),
    FIELD(HA_LOCAL_NET_DEV_NAME),
    FIELD(HA_QUERY_IP_ADDRESS),
    FIELD(HA_QUERY_PORT),
    FIELD(HA_ENABLE_RESERVE),
    FIELD(HA_GATEWAY_RESERVE),
    FIELD(HA_LOCAL_NET_DEV_NAME_RESERVE),
    FIELD(HA_QUERY_IP_ADDRESS_RESERVE),
    FIELD(HA_QUERY_PORT_RESERVE),
    FIELD(HA_SERVER_IP_ADDRESS_RESERVE),
    FIELD(HA_SUB_MASK_RESERVE),
    FIELD(HA_SERVER_IP_ADDRESS),
    FIELD(HA_SUB_MASK),
    FIELD(HA_QUERY_INTEVAL),
    FIELD(HA_QUERY_TIMEOUT),
    FIELD(HA_DBNAME),
    FIELD(HA_GATEWAY),
    FIELD(HA_GATEWAY_PINT_TIMEOUT),
    FIELD(HA_INIT_TIMEOUT),
    FIELD(HA_IS_MASTER),
    FIELD(HA_ENABLE),
    FIELD(HA_SERVICE_NAME),
    FIELD(HA_SHARE_DISC_MOUNT_TYPE),
    FIELD(HA_MODE),
    FIELD(HA_SHARE_DISC_DEVICE),
    FIELD(HA_SHARE_DISC_DIRECTORY),
    FIELD(HA_SHARE_DISC_FSTYPE),
    FIELD(HA_VT_PORT),
    FIELD(HA_AUTO_FAILBACK),
    FIELD(HA_MASTER_STARTFAILED_MAXNUM),
    FIELD(JOB_ENABLE),
    FIELD(JOB_DBNAME),
    FIELD(JOB_USERNAME),
    FIELD(JOB_PASSWORD),
    FIELD(JOB_DBPORT),
    FIELD(JOB_DBCOPY_PORT),
    FIELD(JOB_PORT),
    FIELD(DBCOPY_ENABLE),
    FIELD(DBCOPY_DBNAME),
    FIELD(DBCOPY_USERNAME),
    FIELD(DBCOPY_PASSWORD),
    FIELD(DBCOPY_DBPORT),
    FIELD(DBMONITOR_ENABLE),
    FIELD(DBMONITOR_DBNAME),
    FIELD(DBMONITOR_QUERY_INTEVAL),
    FIELD(DBMONITOR_STARTFAILED_MAXNUM),
};
#undef FIELD

// Passes its own name to the base fixture, which provides the m_conf path both tests use.
class AgConfigDefaults : public AgConfigHome {
protected:
    AgConfigDefaults() : AgConfigHome("ag_cfgdef") {}
};

TEST_F(AgConfigDefaults, MissingFileIsWrittenByteForByteAndTheRecordTakesEveryDefault)
{
    // A name entered twice collapses to one entry in a std::map, so the size also shows duplicates
    // that a count of the FIELD lines would hide.
    ASSERT_EQ(kFields.size(), (size_t)AG_CFG_SETTING_COUNT);
    // The call has to come before the file is read below, since it is what creates the file.
    AgentConfig *cfg = cfgGetCfgAttr(TRUE);
    ASSERT_NE(cfg, nullptr);

    std::string expected;
    for (const DefaultSetting &s : kDefaults) {
        if (!expected.empty())
            expected += "\n";
        expected += std::string("#=") + s.szComment + "\n" + s.szName + "=" + s.szDefault + "\n";
    }
    const std::string written = ReadAll(m_conf);
    EXPECT_EQ(written, expected);
    // On a mismatch, name the first line that differs.
    if (written != expected) {
        // The whole texts are long and mostly not ASCII, so a line number is easier to act on than
        // the dump from EXPECT_EQ. Counting starts at 1 and follows the expected text.
        std::istringstream a(written), b(expected);
        std::string la, lb;
        for (int n = 1; std::getline(b, lb); n++) {
            std::getline(a, la);
            if (la != lb) {
                ADD_FAILURE() << "line " << n << " differs";
                break;
            }
        }
    }

    for (const DefaultSetting &s : kDefaults) {
        // The call to at() binds tighter than ->*, so the member pointer is found first and then
        // applied to cfg. A name missing from the map throws std::out_of_range, which fails the
        // test instead of skipping the setting.
        const char *szField = cfg->*kFields.at(s.szName);
        ASSERT_NE(szField, nullptr) << s.szName;
        EXPECT_STREQ(szField, s.szDefault) << s.szName;
    }
    // DATABASE_PASSWORD is in neither table, as the default file has no line for it. The field
    // must still be an empty string and not null.
    ASSERT_NE(cfg->DATABASE_PASSWORD, nullptr);
    EXPECT_STREQ(cfg->DATABASE_PASSWORD, "");
}

TEST_F(AgConfigDefaults, EveryFieldIsFilledFromTheSettingOfItsOwnName)
{
    // A distinct value for every setting, in reverse file order, so a field
    // read from a neighbour's line or a default shows.
    std::string text;
    // Many defaults are equal, such as FALSE or 2003, so the default file alone could not reveal
    // two swapped fields. Here the text starts with JOB_DBCOPY_PORT=V56 and the table part ends
    // with AG_LISTEN_PORT=V0. Reversal also puts HA_QUERY_PORT_RESERVE=V39 ahead of
    // HA_QUERY_PORT=V32, so a lookup that matched only the start of a name would return V39 for
    // the shorter one.
    for (int i = AG_CFG_SETTING_COUNT - 1; i >= 0; i--)
        text += std::string(kDefaults[i].szName) + "=V" + std::to_string(i) + "\n";
    // Added by hand because the table has no entry for it; it shows that the field is read when
    // the file does give a value.
    text += "DATABASE_PASSWORD=PW\n";
    // std::ofstream does not create directories, so the parents must exist before the file is
    // opened.
    ASSERT_TRUE(os_create_parent_dirs(m_conf.c_str(), FALSE));
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before the agent code reads it. Binary mode keeps the bytes equal to text
    // for the final comparison.
    std::ofstream(m_conf, std::ios::binary) << text;

    AgentConfig *cfg = cfgGetCfgAttr(TRUE);
    ASSERT_NE(cfg, nullptr);
    for (int i = 0; i < AG_CFG_SETTING_COUNT; i++) {
        const char *szField = cfg->*kFields.at(kDefaults[i].szName);
        // Stops here on null, because building a std::string from a null pointer on the next line
        // is undefined.
        ASSERT_NE(szField, nullptr) << kDefaults[i].szName;
        EXPECT_EQ(std::string(szField), "V" + std::to_string(i)) << kDefaults[i].szName;
    }
    EXPECT_STREQ(cfg->DATABASE_PASSWORD, "PW");
    EXPECT_EQ(ReadAll(m_conf), text); // an existing file is never rewritten
}

} // namespace
