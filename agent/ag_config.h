// Agent configuration record and the "agent.conf" file.
//
// "agent.conf" lives in the agent folder of the product home: one
// NAME=VALUE line per setting, each preceded by a comment line "#=" and its
// description (Chinese, GB18030), an empty line before every comment but the
// first.  When the file is missing or empty the 57 built-in settings are
// written to it (mode 0600) and used; a file that exists but cannot be read
// (a folder, a pipe or a device in its place, more than 1 MiB) is never
// replaced, and a load from it fails.  A missing product home fails the load
// too: no run lays out a new home.  A last line without a line end counts.
//
// DATABASE_PASSWORD is read (last line wins, any case) but never written.
#pragma once

#include "os/types.h"
#include "agent/ag_attrlist.h"

// The agent configuration file, relative to the product home.
#define AG_CFG_FILE_NAME "agent/agent.conf"
// Longest path of the configuration file (longer is refused, not cut).
#define AG_CFG_PATH_MAX 257
#define AG_CFG_SETTING_COUNT 57

// The agent settings, each an owned text holding the setting's value.
typedef struct tagAgentConfig {
    char *DATABASE_NAME;
    char *AG_LISTEN_PORT;
    char *AG_MAIN_PORT;
    char *DB_LISTEN_PORT;
    char *DB_CFG_BUF_DATA_BUFFER_PAGES;
    char *TRAN_TYPE;
    char *TRAN_BUFF_SIZE;
    char *COMPRESS;
    char *BR_CHECKSUM;
    char *MANUAL_DELETE;
    char *AUTO_ARCHIVE;
    char *AUTO_REGISTER_SERVICE;
    char *HA_LOCAL_NET_DEV_NAME;
    char *HA_QUERY_IP_ADDRESS;
    char *HA_QUERY_PORT;
    char *HA_ENABLE_RESERVE;
    char *HA_GATEWAY_RESERVE;
    char *HA_LOCAL_NET_DEV_NAME_RESERVE;
    char *HA_QUERY_IP_ADDRESS_RESERVE;
    char *HA_QUERY_PORT_RESERVE;
    char *HA_SERVER_IP_ADDRESS_RESERVE;
    char *HA_SUB_MASK_RESERVE;
    char *HA_SERVER_IP_ADDRESS;
    char *HA_SUB_MASK;
    char *HA_QUERY_INTEVAL;
    char *HA_QUERY_TIMEOUT;
    char *HA_DBNAME;
    char *HA_GATEWAY;
    char *HA_GATEWAY_PINT_TIMEOUT;
    char *HA_INIT_TIMEOUT;
    char *HA_IS_MASTER;
    char *HA_ENABLE;
    char *HA_SERVICE_NAME;
    char *HA_SHARE_DISC_MOUNT_TYPE;
    char *HA_MODE;
    char *HA_SHARE_DISC_DEVICE;
    char *HA_SHARE_DISC_DIRECTORY;
    char *HA_SHARE_DISC_FSTYPE;
    char *HA_VT_PORT;
    char *HA_AUTO_FAILBACK;
    char *HA_MASTER_STARTFAILED_MAXNUM;
    char *JOB_ENABLE;
    char *JOB_DBNAME;
    char *JOB_USERNAME;
    char *JOB_PASSWORD;
    char *JOB_DBPORT;
    char *JOB_DBCOPY_PORT;
    char *JOB_PORT;
    char *DBCOPY_ENABLE;
    char *DBCOPY_DBNAME;
    char *DBCOPY_USERNAME;
    char *DBCOPY_PASSWORD;
    char *DBCOPY_DBPORT;
    char *DBMONITOR_ENABLE;
    char *DBMONITOR_DBNAME;
    char *DBMONITOR_QUERY_INTEVAL;
    char *DBMONITOR_STARTFAILED_MAXNUM;
    char *DATABASE_PASSWORD; // read only; never written to the default file
} AgentConfig, AgentConfig_t, *AgentConfigP_t;

// The record, loaded on first use and whenever bReload is TRUE; null when no
// load has succeeded.  Not locked: load it on the main thread first.
AgentConfig *cfgGetCfgAttr(Bool_t bReload);
// Loads the file into the record (writing the defaults when it is missing).
// The product home must be an existing folder.
Bool_t cfg_init();
// After a failed load: the path and the reason ("<path>: <reason>"), for the
// caller's error text; empty after a load that succeeded.
const char *cfgLastFailure();
// Adds the built-in settings and their comments to *ppList, in file order.
Bool_t cfg_get_default_cfg_attrlist(AttrNode **ppList);
// Fills the record from a list; absent settings take their built-in value.
Bool_t cfg_exp_cfg_from_attrlist(const AttrNode *pList);
// Releases the record.
void free_agcfg();
// The path of the configuration file under szHome ("%s%s" when the home ends
// with a slash, else "%s/%s"); FALSE when it would exceed AG_CFG_PATH_MAX.
Bool_t cfg_get_cfg_path(const char *szHome, char *szOut, Size_t dwOutSize);
