// The length caps of what arrives from outside, checked for what only the
// cap produces: a restore block one page longer than the transfer buffer,
// whole in the object, is refused before a byte of it is read; an agent
// frame longer than its cap is refused with EMSGSIZE before anything is
// allocated for it.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/ag_error.h"
#include "agent/ag_protocol.h"
#include "agent/ag_socket.h"
#include "os/bytes.h"
#include "src/bkinfo/bk_stream.h"
#include "src/control/ctrl_cancel.h"
#include "src/control/ctrl_transfer.h"
#include "tests/support/raises.h"
#include "tests/support/temp_home.h"

namespace {

std::vector<std::string> g_vBlocks;

Handle_t cons_begin(const RsPara_t *)
{
    return (Handle_t)1;
}
void cons_imp(Handle_t, Uint8_t *sBlock, Bool32_t *)
{
    g_vBlocks.emplace_back((const char *)sBlock, kv_get_be32(sBlock));
}
void cons_end(Handle_t) {}
const CtrlRestoreConsumer_t kConsumer = {cons_begin, cons_imp, cons_end};

std::string data_block(Uint32_t dwLen)
{
    std::string b(dwLen, 'd');
    BKWriteBlockHeader((Uint8_t *)b.data(), dwLen, BK_BLOCK_DFDATA, 1);
    return b;
}

} // namespace

TEST(TransferCaps, ABlockLongerThanTheBufferIsRefusedBeforeItIsRead)
{
    TempHome home("caps");
    const std::string strFile = home.Join("db1.fzrbk");
    RsPara_t rs{};
    rs.szDatabaseName = "DB1";
    rs.szBackupFile = strFile.c_str();
    rs.nTransType = AG_SSTYPE_FILE;
    rs.nBufferBytes = 4 << 20;
    g_nBRIsCancle.store(0);

    // The largest block passes whole; one page more is refused, although the
    // object holds every byte of it, and nothing reaches the consumer.
    const struct {
        Uint32_t dwLen;
        Uint32_t dwCode;
        size_t nBlocks;
    } aCases[] = {
        {CTRL_TRANSFER_BUFFER_SIZE, 0, 1},
        {CTRL_TRANSFER_BUFFER_SIZE + 512, ERR_SS_GET_DATA_FAILURE, 0},
    };
    for (const auto &c : aCases) {
        home.Write("db1.fzrbk", data_block(c.dwLen));
        g_vBlocks.clear();
        EXPECT_EQ(KvRaisedCode([&] { ctrl_restore_transfer(&rs, &kConsumer); }), c.dwCode) << c.dwLen;
        EXPECT_EQ(g_vBlocks.size() > 0 ? 1u : 0u, c.nBlocks) << c.dwLen;
    }
}

TEST(FrameCaps, AFrameOverItsCapIsRefusedWithEmsgsize)
{
    // One payload byte over the cap: without the cap the receiver would take
    // 64 MiB and fail later on the closed peer, with another error.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const Uint32_t dwHeader = htonl(AG_FRAME_MAX_PAYLOAD + AG_FRAME_HEADER_LEN + 1);
    ASSERT_EQ(write(sv[1], &dwHeader, sizeof dwHeader), (ssize_t)sizeof dwHeader);
    close(sv[1]);
    char *p = nullptr;
    Uint32_t dwLen = 0;
    EXPECT_EQ(KvRaisedCode([&] { RecvDataFromClient(&p, &dwLen, sv[0]); }), ERR_OS_SOCKET_FAILURE);
    EXPECT_NE(std::string(AGGetLastErrorInfo()).find(std::to_string(EMSGSIZE)), std::string::npos)
        << AGGetLastErrorInfo();
    EXPECT_EQ(p, nullptr);
    close(sv[0]);
}
