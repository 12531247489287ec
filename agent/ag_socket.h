// Length-framed messages over TCP and the agent's server sockets.
//
// Frame (both directions):
//
//   offset  size         field
//   0       4            frame length, unsigned 32-bit big-endian: the whole
//                        frame with these 4 bytes (payload length + 4)
//   4       length - 4   payload
//
// The framing operations raise agent errors (ERROR level: run them inside a
// try frame) and free what they hold before the error passes on.  Sends and
// receives loop until the whole header or payload has moved, since TCP may
// split either.  A frame announced by the peer may carry at most
// AG_FRAME_MAX_PAYLOAD bytes; a longer one is refused before anything is
// allocated.  Sends never raise SIGPIPE: a closed peer is an ordinary send
// failure.
//
// The server-socket operations raise nothing and return -1 on failure.
// Sockets are plain descriptors, -1 for none.  No state is kept: one
// connection is used by one thread at a time.
#pragma once

#include "os/types.h"

#define AG_FRAME_HEADER_LEN 4
// Largest payload accepted from a peer (64 MiB).
#define AG_FRAME_MAX_PAYLOAD (64u * 1024u * 1024u)
// Listen backlog of MakeTcpServer.
#define AG_TCP_BACKLOG 10

// Sends one frame of dwLen payload bytes.  Raises ERR_INT_INVALID_PARA for a
// null payload, a length below 1 or socket -1, and ERR_OS_SOCKET_FAILURE
// ("发送数据失败", errno) when a send fails.
void SendDataToClient(const char *pData, Int32_t dwLen, Int32_t hSock);
// Receives one frame: *ppData is a new malloc'ed buffer of *pdwLen + 1 bytes
// with a zero byte after the payload (free it with free()).  Raises
// ERR_INT_INVALID_PARA for a null out argument or socket -1,
// ERR_OS_SOCKET_FAILURE ("接收数据失败", errno) when the header or payload
// cannot be received completely (a peer that closes early gives errno 0), the
// header is below 4, or the payload exceeds AG_FRAME_MAX_PAYLOAD (EMSGSIZE),
// and ERR_OS_MEMORY_FAILURE when the buffer cannot be allocated.
void RecvDataFromClient(char **ppData, Uint32_t *pdwLen, Int32_t hSock);

// A listening TCP socket (SO_REUSEADDR, backlog AG_TCP_BACKLOG,
// close-on-exec) bound to szAddr (dotted IPv4, or null for any address) and
// wPort; -1 when a step fails (the socket is closed then).
Int32_t MakeTcpServer(Uint16_t wPort, const char *szAddr);
// A UDP socket bound to any address and wPort, close-on-exec; -1 when a step
// fails.
Int32_t MakeUdpServer(Uint16_t wPort);
// accept(); the new socket or -1.  The peer's address is not kept.
Int32_t AcceptTcpSock(Int32_t hListen);
