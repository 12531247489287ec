// "delete_backup" and "query_bkinfo" as operations (called directly; the
// end-to-end runs through kuvat are in ctrl_ops_e2e_test.cpp).
#include <gtest/gtest.h>

#include <string>

#include "agent/ag_error.h"
#include "agent/ag_home.h"
#include "src/bkinfo/bk_records.h"
#include "src/control/ctrl_ops.h"
#include "tests/support/temp_home.h"
#include "tests/support/raises.h"

// Calls the delete and query operations in this process and checks the code each one raises, 0
// standing for none. The deletion works on records written just before, found through the home
// setting, which is cleared again at the end.
TEST(CtrlOps, DeleteBackupEditsTheRecordsOfItsDatabase)
{
    TempHome home("ops");
    SetFenloHome(home.Path().c_str());
    fzr_set_base_lsn_id_scn(home.Path().c_str(), "DB1", 1, 100, "F1", 10);
    fzr_set_base_lsn_id_scn(home.Path().c_str(), "DB1", 2, 200, "I1", 20);
    DelPara_t del{"DB1", "I1"};
    EXPECT_RAISES(0, ctrl_delete_backup(&del));
    // Kind 2 held 200; with I1 gone it reads 100, the value of F1.
    EXPECT_EQ(fzr_get_base_lsn(home.Path().c_str(), "DB1", 2), 100u);
    DelPara_t noid{"DB1", nullptr};
    EXPECT_RAISES(ERR_INT_INVALID_PARA, ctrl_delete_backup(&noid));
    EXPECT_RAISES(ERR_INT_INVALID_PARA, ctrl_delete_backup(nullptr));
    EXPECT_RAISES(ERR_INT_INVALID_PARA, ctrl_query_bkinfo(nullptr));
    QuePara_t que{"DB1", nullptr};
    EXPECT_RAISES(ERR_INT_INVALID_PARA, ctrl_query_bkinfo(&que));
    SetFenloHome(nullptr);
}
