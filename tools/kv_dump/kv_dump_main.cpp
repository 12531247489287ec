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
#include <vector>

#include "agent/ag_md5.h"
#include "os/bytes.h"
#include "tools/kv_load/kvl_db.h"
#include "tools/kv_load/kvl_table.h"

namespace {

struct RowSum {
    size_t nLen = 0;
    std::string strMd5;
};

std::string hex(const Uint8_t *d, size_t n)
{
    std::string r;
    char sz[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(sz, sizeof sz, "%02x", d[i]);
        r += sz;
    }
    return r;
}

// Length and MD5 of column VAL of the current row of a table scan: a text,
// or a large object read through its descriptor.
bool value_sum(const kvl::Table &t, Handle_t h, AcXid_t a, RowSum *pr, std::string *pstrError)
{
    MD5_CTX ctx;
    MD5Init(&ctx);
    pr->nLen = 0;
    Caddr_t sVal = HOTGetTupleAttr(h, 1);
    if (sVal == nullptr && ELOGGetLastError() != HEAP_ERR_ATTR_NULL) {
        *pstrError = kvl::EngineFailure("value");
        return false;
    }
    if (sVal != nullptr && !t.bLob) {
        const Uint32_t L = kv_get_le32(sVal) & 0x3FFFFFFFu;
        pr->nLen = L >= 4 ? L - 4 : 0;
        MD5Update(&ctx, (const Uint8_t *)sVal + 4, (Uint32_t)pr->nLen);
    } else if (sVal != nullptr) {
        LobIn_t lob;
        if (!kvl::LoadLob(t, a, HOTGetSnapshot(h), sVal, &lob, pstrError) ||
            !kvl::ReadLob(
                &lob,
                [&](const Uint8_t *s, size_t n) {
                    MD5Update(&ctx, s, (Uint32_t)n);
                    pr->nLen += n;
                },
                pstrError))
            return false;
    }
    Uint8_t d[MD5_DIGEST_LEN];
    MD5Final(d, &ctx);
    pr->strMd5 = hex(d, sizeof d);
    return true;
}

// Every row of the table through a range scan of transaction a's snapshot.
bool read_table(const kvl::Table &t, AcXid_t a, std::map<Int64_t, RowSum> *pm, std::string *pstrError)
{
    Handle_t h =
        HOTBeginTableScan(a.dwQuadPart, TMGetSnapshotDesc(a), t.ptb, t.segs.get(), nullptr, nullptr, FALSE);
    bool bOk = h != nullptr;
    if (!bOk)
        *pstrError = kvl::EngineFailure("scan");
    while (bOk && HOTFetchNext(h, 1)) {
        Caddr_t sId = HOTGetTupleAttr(h, 0);
        if (sId == nullptr) {
            *pstrError = "row without an id";
            bOk = false;
            break;
        }
        const Int64_t id = (Int64_t)kv_get_le64(sId);
        RowSum r;
        if (!value_sum(t, h, a, &r, pstrError)) {
            *pstrError = "row " + std::to_string(id) + ": " + *pstrError;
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
        *pstrError = kvl::EngineFailure("scan");
        bOk = false;
    }
    if (h != nullptr)
        HOTEndScan(h);
    return bOk;
}

// The table read through its index: every entry names a row of the same
// id whose value the table scan read, and every row has one entry.
bool check_index(const kvl::Table &t, AcXid_t a, const std::map<Int64_t, RowSum> &rows,
                 std::string *pstrError)
{
    Handle_t hi = HSIBeginFullScan(a, TMGetSnapshotDesc(a), t.pidx, t.idxSegs.get(), nullptr, nullptr, FALSE);
    Handle_t ht =
        HOTBeginTupIdScan(a.dwQuadPart, TMGetSnapshotDesc(a), t.ptb, t.segs.get(), nullptr, nullptr);
    bool bOk = hi != nullptr && ht != nullptr;
    if (!bOk)
        *pstrError = kvl::EngineFailure("index scan");
    size_t nEntries = 0;
    bool bFirst = true;
    Int64_t prev = 0;
    while (bOk && HSIFetchNext(hi, 1)) {
        Caddr_t sKey = HSIGetTupleAttr(hi, 0);
        const TupId_t r = HSIGetTupId(hi);
        if (sKey == nullptr) {
            *pstrError = "index entry without a key";
            bOk = false;
            break;
        }
        const Int64_t id = (Int64_t)kv_get_le64(sKey);
        const std::string strAt = "index entry " + std::to_string(id) + ": ";
        auto it = rows.find(id);
        RowSum sum;
        if (!bFirst && id <= prev) {
            *pstrError = strAt + "out of order after " + std::to_string(prev);
            bOk = false;
        } else if (it == rows.end()) {
            *pstrError = strAt + "the table has no such row";
            bOk = false;
        } else if (!HOTFetchByTupleId(ht, r)) {
            *pstrError = strAt + kvl::EngineFailure("fetch of its row");
            bOk = false;
        } else if (Caddr_t s = HOTGetTupleAttr(ht, 0); s == nullptr || (Int64_t)kv_get_le64(s) != id) {
            *pstrError = strAt + "its row has another id";
            bOk = false;
        } else if (!value_sum(t, ht, a, &sum, pstrError)) {
            *pstrError = strAt + *pstrError;
            bOk = false;
        } else if (sum.nLen != it->second.nLen || sum.strMd5 != it->second.strMd5) {
            *pstrError = strAt + "its row's value differs from the table scan's";
            bOk = false;
        }
        bFirst = false;
        prev = id;
        nEntries++;
    }
    if (bOk && ELOGGetLastError() != BT_ERR_NO_MORE) {
        *pstrError = kvl::EngineFailure("index scan");
        bOk = false;
    }
    if (bOk && nEntries != rows.size()) {
        *pstrError = "the index has " + std::to_string(nEntries) + " entries, the table " +
                     std::to_string(rows.size()) + " rows";
        bOk = false;
    }
    if (hi != nullptr)
        HSIEndScan(hi);
    if (ht != nullptr)
        HOTEndScan(ht);
    return bOk;
}

// Every table kv_load made, in byte order of its name, as the dump prints
// it.
bool dump(std::string *pstrOut, std::string *pstrError)
{
    AcXid_t a = kvl::Begin();
    if (a.dwQuadPart == INVALID_ACXID) {
        *pstrError = kvl::EngineFailure("transaction");
        return false;
    }
    std::vector<std::string> names;
    bool bOk = kvl::ListTables(a.dwQuadPart, &names, pstrError);
    for (size_t i = 0; bOk && i < names.size(); i++) {
        const std::string &strTable = names[i];
        kvl::Table t;
        std::map<Int64_t, RowSum> rows;
        bOk = kvl::FindTable(a, strTable, &t, pstrError) && read_table(t, a, &rows, pstrError) &&
              (t.pidx == nullptr || check_index(t, a, rows, pstrError));
        if (!bOk) {
            *pstrError = "table " + strTable + ": " + *pstrError;
            break;
        }
        *pstrOut += "table " + strTable + " rows " + std::to_string(rows.size()) + "\n";
        for (const auto &[id, r] : rows)
            *pstrOut += std::to_string(id) + " " + std::to_string(r.nLen) + " " + r.strMd5 + "\n";
    }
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
    if (!kvl::Start()) {
        fputs("kv_dump: platform start failed\n", stderr);
        return 1;
    }
    std::string strCtrl, strError, strOut;
    int rc = 0;
    if (!kvl::FindCtrl(strHome, strName, &strCtrl, &strError) || !kvl::Open(strCtrl, &strError) ||
        !dump(&strOut, &strError))
        rc = 1;
    kvl::Stop();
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
