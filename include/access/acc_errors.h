// Engine codes of the row codec and the index pages.
//
// | Code       | Level   | Meaning                                              |
// |------------|---------|------------------------------------------------------|
// | 0x2BF0005A | WARNING | value of 8192 bytes or more, or a row image above    |
// |            |         | its shape's maximum (argument: the limit)            |
// | 0x03F00063 | DEBUG   | no room on an index page (recorded without message)  |
// | 0x2BF0007F | WARNING | a concurrent change forbids the operation (text,     |
// |            |         | file id, page number, segment id)                    |
// | 0x2BF0005C | WARNING | duplicate key (no message)                           |
// | 0x2BF00081 | WARNING | a commit known only as a bound above the snapshot    |
// | 0x0BF000A6 | LOG     | a leaf page's slot array grew (file id, page number) |
// | 0x2BF000C8 | WARNING | stored bytes contradict their own layout: the one    |
// |            |         | corruption report of src/os/os_corrupt.h (unit       |
// |            |         | "record", the check that failed); the read stops     |
// |            |         | before it passes the end                             |
#pragma once

#include "src/os/os_corrupt.h"
#include "src/os/os_elog.h"

#define ACC_ERR_TOO_LONG ELOG_CODE(ELOG_L_WARNING, ELOG_M_TRELM, 0x5A)
#define ACC_ERR_NO_ROOM ELOG_CODE(ELOG_L_DEBUG, ELOG_M_TRELM, 0x63)
#define ACC_ERR_CONCURRENT ELOG_CODE(ELOG_L_WARNING, ELOG_M_TRELM, 0x7F)
#define ACC_ERR_DUP_KEY ELOG_CODE(ELOG_L_WARNING, ELOG_M_TRELM, 0x5C)
#define ACC_ERR_UPPER_BOUND ELOG_CODE(ELOG_L_WARNING, ELOG_M_TRELM, 0x81)
#define ACC_LOG_ITS_EXPANDED ELOG_CODE(ELOG_L_LOG, ELOG_M_TRELM, 0xA6)
#define ACC_ERR_CORRUPT OSERR_CORRUPT

static_assert(ACC_ERR_TOO_LONG == 0x2BF0005Au && ACC_ERR_NO_ROOM == 0x03F00063u &&
                  ACC_ERR_CONCURRENT == 0x2BF0007Fu && ACC_ERR_DUP_KEY == 0x2BF0005Cu &&
                  ACC_ERR_UPPER_BOUND == 0x2BF00081u && ACC_LOG_ITS_EXPANDED == 0x0BF000A6u,
              "engine codes callers test");

// Reports stored bytes found wrong, through the one corruption reporter:
// ACC_ERR_CORRUPT with the check that failed.
void acc_report_corrupt(const char *szWhat);
