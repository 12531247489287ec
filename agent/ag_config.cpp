// Agent configuration record and the "agent.conf" file.
#include "agent/ag_config.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include "agent/ag_home.h"
#include "agent/ag_string.h"
#include "os/own_file.h"

// One built-in setting: its name, default value, comment and record field.
typedef struct tagCfgDefault {
    // Serves both as the name looked up in the loaded list and as the name written to the default
    // file, so changing it orphans the setting in existing files.
    const char *szName;
    // Must not be null, because it is passed straight to strdup when the setting is absent. A
    // table with fewer rows than AG_CFG_SETTING_COUNT would still compile and end in zero-filled
    // rows that break this rule.
    const char *szDefault;
    const char *szComment;
    // Byte position of the setting's char * inside AgentConfig, which lets one loop fill or free
    // the fields without naming them.
    size_t dwOffset;
} CfgDefault_t;

// Resolves the position from the field's name at compile time, so the order of the table and the
// order of the record are independent of each other.
#define AG_CFG_FIELD(name) offsetof(AgentConfig, name)

// The built-in settings in the order of the default file.
static const CfgDefault_t m_aCfgDefaults[AG_CFG_SETTING_COUNT] = {
    {"AG_LISTEN_PORT", "7712", "agent监听端口号，默认7712，暂不支持修改", AG_CFG_FIELD(AG_LISTEN_PORT)},
    {"AG_MAIN_PORT", "5555", "agent通信主端口号，默认5555", AG_CFG_FIELD(AG_MAIN_PORT)},
    {"DATABASE_NAME", "FZRDB", "默认数据库名，默认值FZRDB", AG_CFG_FIELD(DATABASE_NAME)},
    {"DB_LISTEN_PORT", "2003", "数据库后台监听端口号，默认2003", AG_CFG_FIELD(DB_LISTEN_PORT)},
    {"DB_CFG_BUF_DATA_BUFFER_PAGES", "8192",
     "数据缓存页面数，默认8192个，即需要64MB虚拟内存,可根据系统虚拟内存大小调整,服务器可调整至131072(1GB)"
     "以上加快恢复日志的速度",
     AG_CFG_FIELD(DB_CFG_BUF_DATA_BUFFER_PAGES)},
    {"TRAN_BUFF_SIZE", "4096", "kuvat备份恢复是一次传输的数据大小，默认4096，最大8192，单位KB,动态参数",
     AG_CFG_FIELD(TRAN_BUFF_SIZE)},
    {"TRAN_TYPE", "file", "备份文件保存类型，默认file，可选pipe/nbu", AG_CFG_FIELD(TRAN_TYPE)},
    {"COMPRESS", "FALSE", "备份是否压缩，默认FALSE", AG_CFG_FIELD(COMPRESS)},
    {"BR_CHECKSUM", "TRUE", "备份恢复是否进行数据校验，默认TRUE，改为FALSE可提高备份恢复效率",
     AG_CFG_FIELD(BR_CHECKSUM)},
    {"MANUAL_DELETE", "FALSE", "是否永久保存，默认FALSE", AG_CFG_FIELD(MANUAL_DELETE)},
    {"AUTO_ARCHIVE", "FALSE", "在联机备份非归档数据库时是否允许自动归档，默认FALSE",
     AG_CFG_FIELD(AUTO_ARCHIVE)},
    {"AUTO_REGISTER_SERVICE", "TRUE", "恢复数据库完成后是否自动注册服务，默认TRUE",
     AG_CFG_FIELD(AUTO_REGISTER_SERVICE)},
    {"HA_VT_PORT", "4449", "数据库后台连接agent端口号，需要确保服务器防火墙开放了此端口，默认4449",
     AG_CFG_FIELD(HA_VT_PORT)},
    {"HA_ENABLE", "FALSE", "是否启用agent的双机热备检测切换功能，默认FALSE", AG_CFG_FIELD(HA_ENABLE)},
    {"HA_DBNAME", "FZRDB", "双机热备要查询的数据库名称，默认FZRDB", AG_CFG_FIELD(HA_DBNAME)},
    {"HA_QUERY_TIMEOUT", "60", "双机热备切换服务器查询超时时间，单位秒，默认20秒",
     AG_CFG_FIELD(HA_QUERY_TIMEOUT)},
    {"HA_QUERY_INTEVAL", "1", "双机热备查询间隔，单位秒，默认1秒", AG_CFG_FIELD(HA_QUERY_INTEVAL)},
    {"HA_INIT_TIMEOUT", "120",
     "双机热备系统启动初始化超时时间，当HA_IS_"
     "MASTER为FALSE时，超过此时间连接不到master服务器才会切换为master,单位秒，默认120",
     AG_CFG_FIELD(HA_INIT_TIMEOUT)},
    {"HA_IS_MASTER", "FALSE",
     "本机是否作为双机热备的默认master服务器启动，FALSE:agent启动HA_INIT_TIMEOUT后才会切换为master，TRUE:"
     "agent启动HA_QUERY_"
     "TIMEOUT后就会切换为master，默认FALSE；两台服务器中有且只有一台为默认master，当争夺master权冲突时，默认m"
     "aster服务器具有优先权",
     AG_CFG_FIELD(HA_IS_MASTER)},
    {"HA_AUTO_FAILBACK", "FALSE", "当主节点从失败状态转换为正常状态后，是否重新获得资源，默认FALSE",
     AG_CFG_FIELD(HA_AUTO_FAILBACK)},
    {"HA_MASTER_STARTFAILED_MAXNUM", "3",
     "主机数据库启动失败最大次数，默认3，此参数只在HA_AUTO_FAILBACK为TRUE时有效",
     AG_CFG_FIELD(HA_MASTER_STARTFAILED_MAXNUM)},
    {"HA_GATEWAY_PINT_TIMEOUT", "1", "双机热备默认ping通网关超时时间，默认1秒",
     AG_CFG_FIELD(HA_GATEWAY_PINT_TIMEOUT)},
    {"HA_GATEWAY", "192.168.0.1", "双机热备系统对外连接的网关地址，默认192.168.0.1",
     AG_CFG_FIELD(HA_GATEWAY)},
    {"HA_MODE", "0", "双机热备模式，0:共享日志，1:共享磁盘，默认0", AG_CFG_FIELD(HA_MODE)},
    {"HA_SERVICE_NAME", "fenloeventd",
     "双机热备切换时运行服务名称，共享日志为fenloeventd，共享磁盘为fenlod，默认fenloeventd",
     AG_CFG_FIELD(HA_SERVICE_NAME)},
    {"HA_SHARE_DISC_DEVICE", "/dev/sdb1",
     "双机热备共享磁盘设备名称或UUID，默认/dev/sdb1，当HA_MODE为1时才需要设置",
     AG_CFG_FIELD(HA_SHARE_DISC_DEVICE)},
    {"HA_SHARE_DISC_MOUNT_TYPE", "0",
     "双机热备共享磁盘挂载方式，0:分区盘符挂载，1:UUID挂载，默认0，当HA_MODE为1时才需要设置",
     AG_CFG_FIELD(HA_SHARE_DISC_MOUNT_TYPE)},
    {"HA_SHARE_DISC_DIRECTORY", "/mnt/sdb1",
     "双机热备共享磁盘挂载路径，默认/mnt/sdb1，当HA_MODE为1时才需要设置",
     AG_CFG_FIELD(HA_SHARE_DISC_DIRECTORY)},
    {"HA_SHARE_DISC_FSTYPE", "ext3", "双机热备共享磁盘文件系统类型，默认ext3，当HA_MODE为1时才需要设置",
     AG_CFG_FIELD(HA_SHARE_DISC_FSTYPE)},
    {"HA_SERVER_IP_ADDRESS", "192.168.0.10", "双机热备浮动IP地址，默认192.168.0.10",
     AG_CFG_FIELD(HA_SERVER_IP_ADDRESS)},
    {"HA_SUB_MASK", "255.255.255.0", "双机热备对提供服务外子网掩码，默认255.255.255.0",
     AG_CFG_FIELD(HA_SUB_MASK)},
    {"HA_QUERY_IP_ADDRESS", "192.168.0.20", "双机热备检测IP地址，即对方的IP，默认192.168.0.20",
     AG_CFG_FIELD(HA_QUERY_IP_ADDRESS)},
    {"HA_QUERY_PORT", "4447",
     "双机热备检测端口，主从服务器需要相同，需要确保服务器防火墙开放了此端口，默认4447",
     AG_CFG_FIELD(HA_QUERY_PORT)},
    {"HA_LOCAL_NET_DEV_NAME", "eth0:1", "双机热备本机网络设备名称，默认eth0:1",
     AG_CFG_FIELD(HA_LOCAL_NET_DEV_NAME)},
    {"HA_ENABLE_RESERVE", "FALSE", "是否启用备用连接用于双机热备的检测，默认FALSE",
     AG_CFG_FIELD(HA_ENABLE_RESERVE)},
    {"HA_GATEWAY_RESERVE", "192.168.0.1", "双机热备系统备用连接的网关地址，默认192.168.0.1",
     AG_CFG_FIELD(HA_GATEWAY_RESERVE)},
    {"HA_SERVER_IP_ADDRESS_RESERVE", "192.168.1.10", "双机热备备用备用浮动IP地址，默认192.168.1.10",
     AG_CFG_FIELD(HA_SERVER_IP_ADDRESS_RESERVE)},
    {"HA_SUB_MASK_RESERVE", "255.255.255.0", "双机热备备用浮动IP子网掩码，默认255.255.255.0",
     AG_CFG_FIELD(HA_SUB_MASK_RESERVE)},
    {"HA_QUERY_IP_ADDRESS_RESERVE", "192.168.1.20", "双机热备备用检测IP地址，即对方的IP，默认192.168.1.20",
     AG_CFG_FIELD(HA_QUERY_IP_ADDRESS_RESERVE)},
    {"HA_QUERY_PORT_RESERVE", "4448",
     "双机热备备用检测端口，主从服务器需要相同，需要确保服务器防火墙开放了此端口，默认4448",
     AG_CFG_FIELD(HA_QUERY_PORT_RESERVE)},
    {"HA_LOCAL_NET_DEV_NAME_RESERVE", "eth1:1", "双机热备备用本机网络设备名称，默认eth1:1",
     AG_CFG_FIELD(HA_LOCAL_NET_DEV_NAME_RESERVE)},
    {"DBCOPY_ENABLE", "FALSE", "是否开启agent对数据库复制的支持，默认FALSE", AG_CFG_FIELD(DBCOPY_ENABLE)},
    {"DBCOPY_DBNAME", "FZRDB", "数据库复制连接的本机的主服务器上数据库名，默认FZRDB",
     AG_CFG_FIELD(DBCOPY_DBNAME)},
    {"DBCOPY_USERNAME", "sysdba", "数据库复制连接的本机的主服务器上数据库用户名，默认sysdba",
     AG_CFG_FIELD(DBCOPY_USERNAME)},
    {"DBCOPY_PASSWORD", "", "数据库复制连接的本机的主服务器上数据库用户名密码",
     AG_CFG_FIELD(DBCOPY_PASSWORD)},
    {"DBCOPY_DBPORT", "2003", "数据库复制连接的本机的主服务器上数据库监听端口号，默认2003",
     AG_CFG_FIELD(DBCOPY_DBPORT)},
    {"DBMONITOR_ENABLE", "FALSE", "是否启用agent的数据库监控功能，默认FALSE", AG_CFG_FIELD(DBMONITOR_ENABLE)},
    {"DBMONITOR_DBNAME", "FZRDB", "数据库要监控的数据库名称，多个以,分隔，默认FZRDB",
     AG_CFG_FIELD(DBMONITOR_DBNAME)},
    {"DBMONITOR_STARTFAILED_MAXNUM", "20", "数据库启动失败最大次数，默认20",
     AG_CFG_FIELD(DBMONITOR_STARTFAILED_MAXNUM)},
    {"DBMONITOR_QUERY_INTEVAL", "1", "数据库监控查询间隔，单位秒，默认1秒",
     AG_CFG_FIELD(DBMONITOR_QUERY_INTEVAL)},
    {"JOB_ENABLE", "FALSE", "是否开启agent对后台调度任务的支持，默认FALSE", AG_CFG_FIELD(JOB_ENABLE)},
    {"JOB_DBNAME", "FZRDB", "后台调度任务连接的数据库名，默认FZRDB", AG_CFG_FIELD(JOB_DBNAME)},
    {"JOB_USERNAME", "sysdba", "后台调度任务连接的数据库用户名，默认sysdba", AG_CFG_FIELD(JOB_USERNAME)},
    {"JOB_PASSWORD", "", "后台调度任务连接的数据库用户名密码", AG_CFG_FIELD(JOB_PASSWORD)},
    {"JOB_DBPORT", "2003", "后台调度任务连接的数据库监听端口号，默认2003", AG_CFG_FIELD(JOB_DBPORT)},
    {"JOB_PORT", "4446", "后台调度任务和后台数据库通讯端口，默认4446", AG_CFG_FIELD(JOB_PORT)},
    {"JOB_DBCOPY_PORT", "4445", "数据库复制端口号，默认4445", AG_CFG_FIELD(JOB_DBCOPY_PORT)},
};

// The one record of the process, which owns its strings. A successful reload keeps the struct at
// the same address but frees and replaces its strings, so field pointers must not be kept across a
// load.
static AgentConfig *m_agent_config_attr = nullptr;

// The step through char * makes the offset count bytes. With 8-byte pointers, AG_LISTEN_PORT is
// the second field and sits at offset 8. The cast to char ** holds only while each field named in
// the table is a char *.
static char **cfg_field(AgentConfig *pCfg, size_t dwOffset)
{
    return reinterpret_cast<char **>(reinterpret_cast<char *>(pCfg) + dwOffset);
}

static void cfg_clear_fields(AgentConfig *pCfg)
{
    // Fields of a fresh record are null and free ignores null, so this works on new, partly filled
    // and already cleared records alike.
    for (const CfgDefault_t &d : m_aCfgDefaults) {
        char **f = cfg_field(pCfg, d.dwOffset);
        free(*f);
        *f = nullptr;
    }
    // This field has no table row, which keeps it out of the default file, so it must be released
    // by hand.
    free(pCfg->DATABASE_PASSWORD);
    pCfg->DATABASE_PASSWORD = nullptr;
}

// Invalidates the pointers cfgGetCfgAttr has returned. Calling it again is harmless, because the
// record pointer is reset to null.
void free_agcfg()
{
    if (m_agent_config_attr == nullptr) {
        return;
    }
    cfg_clear_fields(m_agent_config_attr);
    free(m_agent_config_attr);
    m_agent_config_attr = nullptr;
}

// Names the settings whose value goes through GetCurrentDbname instead of being copied as it
// stands. The argument is the table's spelling, not the file's, so an exact comparison is enough.
// DATABASE_NAME and DBMONITOR_DBNAME are not among them and stay unchanged.
static bool cfg_is_dbname_setting(const char *szName)
{
    return strcmp(szName, "JOB_DBNAME") == 0 || strcmp(szName, "DBCOPY_DBNAME") == 0 ||
           strcmp(szName, "HA_DBNAME") == 0;
}

Bool_t cfg_exp_cfg_from_attrlist(const AttrNode *pList)
{
    // A null list is refused before the record is touched, so an earlier configuration survives.
    if (pList == nullptr) {
        return FALSE;
    }
    if (m_agent_config_attr == nullptr) {
        m_agent_config_attr = (AgentConfig *)calloc(1, sizeof(AgentConfig));
        if (m_agent_config_attr == nullptr) {
            return FALSE;
        }
    }
    AgentConfig *cfg = m_agent_config_attr;
    // The old strings go first, so a later failure cannot fall back to them; the error paths below
    // drop the whole record rather than leave null fields in it.
    cfg_clear_fields(cfg);
    for (const CfgDefault_t &d : m_aCfgDefaults) {
        const char *v = cfgGetAttrVal(pList, d.szName);
        char *copy;
        // Only an absent setting takes the default. A line such as "HA_GATEWAY=" is present with
        // an empty value, and the field becomes an empty string.
        if (v == nullptr) {
            copy = strdup(d.szDefault);
        } else if (cfg_is_dbname_setting(d.szName)) {
            // The record takes ownership of the result and later releases it with free, just like
            // the strdup copies.
            copy = GetCurrentDbname(v);
        } else {
            copy = strdup(v);
        }
        if (copy == nullptr) {
            free_agcfg();
            return FALSE;
        }
        *cfg_field(cfg, d.dwOffset) = copy;
    }
    // Handled outside the loop for want of a table row; when absent it becomes an empty string, so
    // after success no field of the record is null.
    const char *pw = cfgGetAttrVal(pList, "DATABASE_PASSWORD");
    cfg->DATABASE_PASSWORD = strdup(pw != nullptr ? pw : "");
    if (cfg->DATABASE_PASSWORD == nullptr) {
        free_agcfg();
        return FALSE;
    }
    return TRUE;
}

Bool_t cfg_get_default_cfg_attrlist(AttrNode **ppList)
{
    if (ppList == nullptr) {
        return FALSE;
    }
    // Nodes enter at the head, so the table is walked backwards and each setting goes in before
    // its comment. The last round, i = 0, leaves "#" and then AG_LISTEN_PORT at the front, which
    // is the order the file is written in.
    for (int i = AG_CFG_SETTING_COUNT - 1; i >= 0; i--) {
        const CfgDefault_t &d = m_aCfgDefaults[i];
        // Settings are inserted without force, so one already in the list is reset to its default
        // in place. Comments need force, because they all share the name "#" and would otherwise
        // overwrite one another.
        if (!cfgInsAttr(ppList, d.szName, d.szDefault, FALSE) ||
            !cfgInsAttr(ppList, "#", d.szComment, TRUE)) {
            return FALSE;
        }
    }
    return TRUE;
}

Bool_t cfg_get_cfg_path(const char *szHome, char *szOut, Size_t dwOutSize)
{
    if (szHome == nullptr || szOut == nullptr) {
        return FALSE;
    }
    // Avoids a double slash: "/opt/x" and "/opt/x/" both give "/opt/x/agent/agent.conf".
    const char *fmt = (szHome[0] != '\0' && szHome[strlen(szHome) - 1] == '/') ? "%s%s" : "%s/%s";
    int n = snprintf(szOut, dwOutSize, fmt, szHome, AG_CFG_FILE_NAME);
    // snprintf returns the length it needed, so a value of dwOutSize or more means the text was
    // cut. The file name has 16 characters, so a home without a trailing slash may have up to 240:
    // 240 + 1 + 16 = 257.
    if (n < 0 || (Size_t)n >= dwOutSize || n > AG_CFG_PATH_MAX) {
        return FALSE;
    }
    return TRUE;
}

// Why the last load failed: the path and the reason, for the caller's
// error text.
static std::string m_strCfgFailure;

const char *cfgLastFailure()
{
    // The pointer belongs to the static string and holds only until the next load clears or
    // rewrites it, so copy the text if it must last longer.
    return m_strCfgFailure.c_str();
}

// Returning FALSE lets callers record the failure and set their own result in a single statement.
static Bool_t cfg_fail(const std::string &strWhat, const char *szReason)
{
    m_strCfgFailure = strWhat + ": " + szReason;
    return FALSE;
}

// TRUE when the file is missing (ENOENT) or holds nothing but blanks and line
// ends: only such a file may be replaced by the defaults.
static bool cfg_file_is_missing_or_empty(const char *szPath)
{
    std::string text;
    int nReason = KvReadOwnFile(szPath, AG_ATTR_FILE_MAX, &text);
    if (nReason != 0) {
        // Any other reason means something is there that could not be read, and it must not be
        // overwritten.
        return nReason == ENOENT;
    }
    // Needed because an empty list alone does not prove an empty file: one holding only comments
    // or lines without '=' also loads as an empty list, and its text must survive.
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// Runs in fixed stages: find the home, build the path, read the file, fall back to the defaults,
// fill the record. Failures up to and including the read leave an earlier record in place, while
// one during filling discards it.
Bool_t cfg_init()
{
    m_strCfgFailure.clear();
    const char *home = GetFenloHome();
    if (home == nullptr) {
        return cfg_fail("VJ_FENLO_HOME", "no product home");
    }
    // The home must exist: a run never lays out a new product home.
    struct stat st;
    // stat follows symbolic links, so a home that is a link to a folder is accepted.
    if (stat(home, &st) != 0) {
        return cfg_fail(home, strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        return cfg_fail(home, strerror(ENOTDIR));
    }
    char path[AG_CFG_PATH_MAX + 1];
    if (!cfg_get_cfg_path(home, path, sizeof(path))) {
        return cfg_fail(home, strerror(ENAMETOOLONG));
    }
    AttrNode *list = nullptr;
    int nReason = 0;
    if (!cfgImpFromFileEx(&list, path, '=', '\n', &nReason)) {
        // Returning without freeing loses nothing, since the reader leaves the list null when it
        // fails.
        return cfg_fail(path, KvOwnFileReason(nReason));
    }
    Bool_t ok = TRUE;
    // Null covers a missing file, an empty one and one without a usable line. The defaults are
    // used in all three cases, but the file is written only in the first two.
    if (list == nullptr) {
        if (!cfg_get_default_cfg_attrlist(&list)) {
            ok = cfg_fail(path, strerror(ENOMEM));
        } else if (cfg_file_is_missing_or_empty(path)) {
            // A failed write of the default file is not fatal: the defaults
            // are used all the same.
            (void)cfgExpToFile(list, path, '=', '\n');
        }
    }
    if (ok && !cfg_exp_cfg_from_attrlist(list)) {
        ok = cfg_fail(path, strerror(ENOMEM));
    }
    if (ok && m_agent_config_attr == nullptr) {
        ok = cfg_fail(path, strerror(ENOMEM));
    }
    // The record holds its own copies, so the list can go whether or not filling worked; this also
    // releases a default list that was only partly built.
    cfgFreeList(list);
    return ok;
}

// The first call, or any call with bReload, reads the file and may create it. After a failed
// reload the result can still be the earlier record, so a non-null pointer does not show that the
// reload worked; cfgLastFailure does.
AgentConfig *cfgGetCfgAttr(Bool_t bReload)
{
    if (!bReload && m_agent_config_attr != nullptr) {
        return m_agent_config_attr;
    }
    (void)cfg_init();
    return m_agent_config_attr;
}
