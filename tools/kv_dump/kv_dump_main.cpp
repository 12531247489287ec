// kv_dump: prints the tables kv_load made (see README.md).
//
//   kv_dump --home H --name N
//
// For each table, in byte order of its name: "table T rows R", then one line
// per row in numeric id order: "ID LEN MD5" (LEN bytes of val, MD5 of them
// in lowercase hex). Exit 0 when everything was read, 1 with a message on
// standard error otherwise.
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "agent/ag_md5.h"
#include "os/bytes.h"
#include "tools/kv_load/kvl_db.h"

namespace {

struct RowSum {
    size_t nLen = 0;
    std::string strMd5;
};

std::string md5_hex(const Uint8_t *s, size_t n)
{
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, s, (Uint32_t)n);
    Uint8_t d[MD5_DIGEST_LEN];
    MD5Final(d, &ctx);
    std::string r;
    char sz[3];
    for (Uint8_t b : d) {
        snprintf(sz, sizeof sz, "%02x", b);
        r += sz;
    }
    return r;
}

// Every row of the table through a range scan of a fresh snapshot.
bool read_table(const kvl::Table &t, std::map<Int64_t, RowSum> *pm, std::string *pstrError)
{
    kvl::TableShape sh;
    kvl::MakeShape(&sh, t.segId, (Id16_t)t.uTs, t.toastId);
    AcXid_t a = kvl::Begin();
    if (a.dwQuadPart == INVALID_ACXID) {
        *pstrError = "cannot start a transaction";
        return false;
    }
    Handle_t h =
        HOTBeginTableScan(a.dwQuadPart, TMGetSnapshotDesc(a), sh.ptb, &sh.seg, nullptr, nullptr, FALSE);
    bool bOk = h != nullptr;
    while (bOk && HOTFetchNext(h, 1)) {
        Caddr_t sId = HOTGetTupleAttr(h, 0);
        if (sId == nullptr) {
            *pstrError = "row without an id";
            bOk = false;
            break;
        }
        const Int64_t id = (Int64_t)kv_get_le64(sId);
        RowSum r;
        Caddr_t sVal = HOTGetTupleAttr(h, 1);
        if (sVal != nullptr) {
            const Uint32_t L = kv_get_le32(sVal) & 0x3FFFFFFFu;
            r.nLen = L >= 4 ? L - 4 : 0;
            r.strMd5 = md5_hex((const Uint8_t *)sVal + 4, r.nLen);
        } else if (ELOGGetLastError() == HEAP_ERR_ATTR_NULL) {
            r.strMd5 = md5_hex(nullptr, 0);
        } else {
            *pstrError = "row " + std::to_string(id) + ": " + ELOGGetLastErrorMsg();
            bOk = false;
            break;
        }
        if (pm->count(id) != 0) {
            *pstrError = "id " + std::to_string(id) + " twice";
            bOk = false;
            break;
        }
        (*pm)[id] = r;
    }
    if (bOk && ELOGGetLastError() != HEAP_ERR_SCAN_END) {
        char sz[16];
        snprintf(sz, sizeof sz, "%08x", (unsigned)ELOGGetLastError());
        *pstrError = std::string("scan failed: ") + sz + " " + ELOGGetLastErrorMsg();
        bOk = false;
    }
    if (h != nullptr)
        HOTEndScan(h);
    (void)TMCommitTransactionFunc(a);
    return bOk;
}

} // namespace

int main(int argc, char **argv)
{
    std::string strHome, strName;
    if (!kvl::ParseArgs(argc, argv, {{"--home", &strHome}, {"--name", &strName}}) || strHome.empty() ||
        strName.empty()) {
        fputs("usage: kv_dump --home H --name N\n", stderr);
        return 1;
    }
    // The engine's own progress lines (instance recovery) go to standard
    // error: standard output carries the dump alone.
    fflush(stdout);
    const int fdOut = dup(1);
    dup2(2, 1);
    if (!OSInitialize()) {
        fputs("kv_dump: platform start failed\n", stderr);
        return 1;
    }
    std::string strCtrl, strError;
    std::map<std::string, kvl::Table> tables;
    int rc = 0;
    if (!kvl::FindCtrl(strHome, strName, &strCtrl, &strError) || !kvl::Open(strCtrl, &strError) ||
        !kvl::ReadTables(strCtrl, &tables, &strError)) {
        rc = 1;
    }
    std::string strOut;
    for (const auto &[strTable, t] : rc == 0 ? tables : std::map<std::string, kvl::Table>{}) {
        std::map<Int64_t, RowSum> rows;
        if (!read_table(t, &rows, &strError)) {
            strError = "table " + strTable + ": " + strError;
            rc = 1;
            break;
        }
        strOut += "table " + strTable + " rows " + std::to_string(rows.size()) + "\n";
        for (const auto &[id, r] : rows)
            strOut += std::to_string(id) + " " + std::to_string(r.nLen) + " " + r.strMd5 + "\n";
    }
    kvl::Close();
    OSDestroy();
    fflush(stdout);
    dup2(fdOut, 1);
    close(fdOut);
    if (rc != 0) {
        fprintf(stderr, "kv_dump: %s\n", strError.c_str());
        return rc;
    }
    fputs(strOut.c_str(), stdout);
    return 0;
}
