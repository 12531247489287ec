// Shared fixture of the log tests: a database made by the maker (control
// file and log files), the engine's control-file and log modules started on
// it with small settings, and an independent walker of the log files written
// from the block and piece layout alone (it never calls the log module).
#pragma once

#include <gtest/gtest.h>
#include <lzo/lzo1c.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "os/bytes.h"
#include "src/os/os_elog.h"
#include "src/os/os_init.h"
#include "src/storage/ctrlfile/crf.h"
#include "src/storage/log/log.h"
#include "src/storage/log/log_internal.h"
#include "tests/support/db_maker.h"
#include "tests/support/temp_home.h"

// ---- raw file reading

inline std::vector<uint8_t> lt_raw_file(const std::string &strPath)
{
    std::vector<uint8_t> v;
    int fd = open(strPath.c_str(), O_RDONLY);
    if (fd < 0)
        return v;
    uint8_t buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        v.insert(v.end(), buf, buf + n);
    close(fd);
    return v;
}

// The check word of a 512-byte block: XOR of the following 64-bit words,
// top bit set (a stored 0 always passes).
inline bool lt_check_word_ok(const uint8_t *b)
{
    uint64_t x = 0;
    for (size_t off = 8; off < 512; off += 8)
        x ^= kv_get_le64(b + off);
    uint64_t stored = kv_get_le64(b);
    return stored == 0 || stored == (x | 0x8000000000000000ull);
}

// ---- the independent walker

struct LtSegment {
    uint64_t lwHeadBlock = 0;
    uint64_t lsnStart = 0;
    uint64_t lsnEnd = 0;
    uint64_t lwBlocks = 0;
    uint32_t dwType = 0;
    bool bForBWR = false;
};

struct LtFile {
    std::vector<uint8_t> bytes;
    uint64_t lwRealBlocks = 0;
    std::vector<LtSegment> vSegs;
};

// Reads a log file: its head and the chain of segment heads.
inline bool lt_read_file(const std::string &strPath, LtFile *pf, std::string *pstrWhy)
{
    pf->bytes = lt_raw_file(strPath);
    if (pf->bytes.size() < 512 || pf->bytes.size() % 512 != 0) {
        *pstrWhy = "file size " + std::to_string(pf->bytes.size());
        return false;
    }
    pf->lwRealBlocks = kv_get_le64(pf->bytes.data() + 40);
    uint64_t lwBlocksOnDisk = pf->bytes.size() / 512;
    if (pf->lwRealBlocks > lwBlocksOnDisk) {
        *pstrWhy = "head says more blocks than the file has";
        return false;
    }
    uint64_t b = 1;
    while (b < pf->lwRealBlocks) {
        const uint8_t *h = pf->bytes.data() + b * 512;
        if (!lt_check_word_ok(h)) {
            *pstrWhy = "bad check word on segment head " + std::to_string(b);
            return false;
        }
        LtSegment s;
        s.lwHeadBlock = b;
        s.lsnStart = kv_get_le64(h + 8);
        s.lsnEnd = kv_get_le64(h + 16);
        s.lwBlocks = kv_get_le64(h + 32);
        s.dwType = kv_get_le32(h + 40);
        s.bForBWR = kv_get_le16(h + 44) != 0;
        if (s.lwBlocks == 0 || b + 1 + s.lwBlocks > pf->lwRealBlocks) {
            *pstrWhy = "segment head at " + std::to_string(b) + " does not tile the file";
            return false;
        }
        pf->vSegs.push_back(s);
        b += 1 + s.lwBlocks;
    }
    if (b != pf->lwRealBlocks) {
        *pstrWhy = "segments do not end at the file's end";
        return false;
    }
    return true;
}

struct LtRecord {
    uint64_t lsn = 0;
    std::vector<uint8_t> data; // expanded
};

// Expands a stored record: the 8-byte length, then LZO1C data.
inline bool lt_expand(const std::vector<uint8_t> &in, std::vector<uint8_t> *pout)
{
    if (in.size() < 8)
        return false;
    uint64_t n = kv_get_le64(in.data());
    if (n > (1u << 20))
        return false;
    pout->assign(n, 0);
    lzo_uint out = n;
    int r = lzo1c_decompress_safe(in.data() + 8, in.size() - 8, pout->data(), &out, nullptr);
    return r == LZO_E_OK && out == n;
}

// Walks the redo blocks of every online log file in LSN order from the
// lowest segment start and rebuilds the records.  Checks every block it
// uses: check word, LSN matching its place, pieces that tile the block.  The
// walk ends at the first block that does not carry its LSN.
struct LtWalk {
    std::vector<LtRecord> vRecords;
    std::string strError; // empty when the log is well formed
    uint64_t lsnEnd = 0;  // where the walk stopped
};

inline LtWalk lt_walk_logs(const std::vector<std::string> &vPaths, uint64_t lsnFrom = 0)
{
    LtWalk w;
    std::vector<LtFile> vFiles(vPaths.size());
    // Block LSN -> pointer to the block.
    std::map<uint64_t, const uint8_t *> blocks;
    std::map<uint64_t, std::pair<size_t, size_t>> segs; // start -> (file, seg)
    for (size_t i = 0; i < vPaths.size(); ++i) {
        if (!lt_read_file(vPaths[i], &vFiles[i], &w.strError))
            return w;
        for (size_t j = 0; j < vFiles[i].vSegs.size(); ++j) {
            const LtSegment &s = vFiles[i].vSegs[j];
            if (s.lsnStart != 0 && !s.bForBWR)
                segs[s.lsnStart] = {i, j};
        }
    }
    if (segs.empty())
        return w;
    // Each segment's blocks that carry their own LSN.
    for (auto &kv : segs) {
        const LtFile &f = vFiles[kv.second.first];
        const LtSegment &s = f.vSegs[kv.second.second];
        for (uint64_t k = 0; k < s.lwBlocks; ++k) {
            const uint8_t *b = f.bytes.data() + (s.lwHeadBlock + 1 + k) * 512;
            uint64_t lsn = s.lsnStart + k * 512;
            if (kv_get_le64(b + 8) != lsn)
                break;
            if (!lt_check_word_ok(b)) {
                w.strError = "bad check word at LSN " + std::to_string(lsn);
                return w;
            }
            blocks[lsn] = b;
        }
    }
    uint64_t lsn = lsnFrom != 0 ? lsnFrom & ~511ull : segs.begin()->first;
    bool bInSplit = false, bComp = false;
    bool bLeading = lsnFrom != 0 || segs.begin()->first > 512;
    LtRecord cur;
    std::vector<uint8_t> stored;
    while (true) {
        auto it = blocks.find(lsn);
        if (it == blocks.end())
            break;
        const uint8_t *b = it->second;
        uint32_t off = 16;
        while (off < 512) {
            if (512 - off < 3) {
                break; // one or two bytes left: the block is closed
            }
            uint32_t t = b[off] & 127;
            uint32_t len = (b[off] >> 7) + 2u * b[off + 1];
            if (t == 5) // block end
                break;
            if (t == 7)
                len = 0;
            if (2 + len > 512 - off) {
                w.strError = "piece runs past its block at " + std::to_string(lsn + off);
                return w;
            }
            const uint8_t *d = b + off + 2;
            // A walk that begins in the middle of the log may begin inside
            // a record whose head lies before it: its remaining pieces are
            // passed over, and only there.
            if ((t == 2 || t == 3) && !bInSplit && off == 16 && bLeading) {
                bLeading = t == 2;
                off += 2 + len;
                continue;
            }
            bLeading = false;
            bool bStart = t == 0 || t == 1 || t == 7 || t == 8 || t == 9;
            if (bStart && bInSplit) {
                w.strError = "record without its tail before " + std::to_string(lsn + off);
                return w;
            }
            if ((t == 2 || t == 3) && (!bInSplit || off != 16)) {
                w.strError = "piece without its head at " + std::to_string(lsn + off);
                return w;
            }
            if (!bStart && t != 2 && t != 3) {
                w.strError = "piece type " + std::to_string(t) + " at " + std::to_string(lsn + off);
                return w;
            }
            if (bStart) {
                cur = LtRecord();
                cur.lsn = lsn + off;
                stored.clear();
                bComp = t == 0 || t == 1;
            }
            stored.insert(stored.end(), d, d + len);
            bool bEnds = t == 0 || t == 8 || t == 7 || t == 3;
            if (t == 1 || t == 9) {
                if (2 + len != 512 - off) {
                    w.strError = "first piece does not fill its block";
                    return w;
                }
                bInSplit = true;
            }
            if (t == 2 && len != 494) {
                w.strError = "middle piece of " + std::to_string(len) + " bytes";
                return w;
            }
            if (bEnds) {
                bInSplit = false;
                if (bComp) {
                    if (!lt_expand(stored, &cur.data)) {
                        w.strError = "record at " + std::to_string(cur.lsn) + " does not expand";
                        return w;
                    }
                } else {
                    cur.data = stored;
                }
                if (lsnFrom == 0 || cur.lsn >= lsnFrom)
                    w.vRecords.push_back(cur);
            }
            off += 2 + len;
        }
        lsn += 512;
    }
    w.lsnEnd = lsn;
    return w;
}

// ---- the fixture

// Deterministic record contents: length and bytes from a seed.
inline std::vector<uint8_t> lt_record(uint64_t seed, size_t n, bool bCompressible)
{
    std::vector<uint8_t> v(n);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v[i] = bCompressible ? (uint8_t)("redo record "[i % 12] + (seed % 3)) : (uint8_t)x;
    }
    return v;
}

// Small buffers and default switches, for tests that start the log.
inline void lt_small_settings()
{
    LOG_m_dwMinBufferPages = 4096;
    DB_CFG_LOG_WRITE_BUFFER_PAGES = 4096;
    DB_CFG_LOG_READ_BUFFER_PAGES = 4096;
    DB_CFG_LOG_IO_PAGE_NUM = 256;
    DB_CFG_LOG_COMPRESS_ENABLED = 1;
    DB_CFG_LOG_FLUSH_INTERVAL = 3000;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        elog_registry_reset();
        ASSERT_TRUE(ELOGRegisterError(KV_BINARY_DIR "/admin/errormessage.txt"));
        ASSERT_TRUE(OSInitialize());
        small_settings();
    }
    void TearDown() override
    {
        stop();
        OSDestroy();
    }

    static void small_settings() { lt_small_settings(); }

    // Makes the database: nGroups log files of lwBlocks blocks each.
    void make(int nGroups = 2, uint64_t lwBlocks = 4097, uint32_t dwSegInit = 1, bool bArchive = false)
    {
        DbMakerSpec s;
        s.strHome = m_home.Path();
        s.strName = "LOGDB";
        s.bArchive = bArchive;
        s.vLogGroups.resize(nGroups);
        for (int i = 0; i < nGroups; ++i) {
            s.vLogGroups[i].wGroupId = (uint16_t)i;
            s.vLogGroups[i].lwBlocks = lwBlocks;
            s.vLogGroups[i].dwSegInitNum = dwSegInit;
        }
        std::string strErr;
        ASSERT_TRUE(DbMakeDatabase(s, &m_db, &strErr)) << strErr;
        for (auto &g : m_db.vLogGroups)
            m_vLogPaths.push_back(g.strPath);
    }

    // Starts the control file and the log on the database, opens the log and
    // (with bReset) positions it at lsnReset.
    bool start(bool bReset = true, Lsn_t lsnReset = 0, Bool_t bRecovery = FALSE)
    {
        if (!CRFStartup() || !CRFMount(m_db.strCtrlFile.c_str()))
            return false;
        m_bCrf = true;
        if (!LOGStartup())
            return false;
        m_bLog = true;
        if (!LOGMount() || !LOGOpen(bRecovery))
            return false;
        m_bOpen = true;
        return !bReset || LOGReset(lsnReset, FALSE);
    }

    void stop()
    {
        if (m_bOpen)
            LOGClose();
        if (m_bLog) {
            LOGDismount();
            LOGShutdown();
        }
        if (m_bCrf) {
            CRFDismount();
            CRFShutdown();
        }
        m_bOpen = m_bLog = m_bCrf = false;
    }

    // Restarts on the same files: closes everything and starts again,
    // positioning the log after the last record that the files hold.
    bool reopen_after_last()
    {
        stop();
        LtWalk w = lt_walk_logs(m_vLogPaths);
        Lsn_t last = w.vRecords.empty() ? 0 : w.vRecords.back().lsn;
        return start(true, last);
    }

    TempHome m_home{"log"};
    DbMakerResult m_db;
    std::vector<std::string> m_vLogPaths;
    bool m_bCrf = false, m_bLog = false, m_bOpen = false;
};
