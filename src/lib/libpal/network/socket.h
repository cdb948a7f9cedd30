// Sockets: creation from a portable type code, option control, connect,
// bind, listen, accept, transfers, a readiness wait and connected UDP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/uio.h>
#include <utility>

#include "libpal/network/ipaddr.h"

// The operating system descriptor plus one; 0 is no socket.
using os_socket = intptr_t;

// Type codes: the high byte the kind, the low byte the protocol.
enum : int32_t {
    OS_SOCKET_KIND_STREAM = 0x100,
    OS_SOCKET_KIND_DGRAM = 0x200,
    OS_SOCKET_KIND_RAW = 0x300,
    OS_SOCKET_PROTO_TCP = 0x01,
    OS_SOCKET_PROTO_UDP = 0x02,
    OS_SOCKET_PROTO_ICMP = 0x03,
    OS_SOCKET_TCP = 0x101,
    OS_SOCKET_UDP = 0x202,
};

// Readiness flags of os_socket_wait.
enum : int32_t {
    OS_SOCKET_READ = 0x01,
    OS_SOCKET_WRITE = 0x02,
};

// Control codes of os_socket_ctrl; the argument's type follows the code.
enum : unsigned long {
    OS_SOCKET_CTRL_SET_BLOCK = 0,           // bool
    OS_SOCKET_CTRL_GET_BLOCK = 1,           // bool *
    OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE = 2,  // int
    OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE = 3,  // int *
    OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE = 4,  // int
    OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE = 5,  // int *
    OS_SOCKET_CTRL_SET_TCP_NODELAY = 6,     // int
    OS_SOCKET_CTRL_GET_TCP_NODELAY = 7,     // bool *
    OS_SOCKET_CTRL_SET_KEEPALIVE_INTVL = 8, // int, seconds
    OS_SOCKET_CTRL_SET_KEEPALIVE = 9,       // int
    OS_SOCKET_CTRL_SET_NOSIGPIPE = 10,      // int; not available on Linux
    OS_SOCKET_CTRL_SET_KEEPALIVE_IDLE = 11, // int, seconds
    OS_SOCKET_CTRL_SET_KEEPALIVE_CNT = 12,  // int
    OS_SOCKET_CTRL_ADD_MEMBERSHIP = 13,     // const char *, dotted IPv4 group
};

// Every socket made here is non-blocking (except os_udp_open's) and
// close-on-exec. family: OS_IPADDR_FAMILY_*.
os_socket os_socket_init(int32_t type, int32_t family);
bool os_socket_pair(int32_t type, os_socket pair[2]);
bool os_socket_ctrl(os_socket sock, unsigned long code, intptr_t arg);
// 1 connected, 0 in progress (wait for writability), -1 failed.
int32_t os_socket_connect(os_socket sock, const os_ipaddr *addr);
void os_socket_reuse_addr_port(os_socket sock);
bool os_socket_bind(os_socket sock, const os_ipaddr *addr);
bool os_socket_listen(os_socket sock, int32_t backlog);
// The new socket (non-blocking, TCP_NODELAY), or 0 when none is pending.
os_socket os_socket_accept(os_socket sock, os_ipaddr *peer);
bool os_socket_local(os_socket sock, os_ipaddr *addr);
bool os_socket_peer(os_socket sock, os_ipaddr *addr);
// how: 0 receiving side, 1 sending side, anything else both.
bool os_socket_kill(os_socket sock, int32_t how);
bool os_socket_exit(os_socket sock);

// A socket owned by scope: os_socket_exit when the owner goes unless
// release() handed it on; moved, never copied. 0 is none.
class os_unique_socket
{
  public:
    os_unique_socket() = default;
    explicit os_unique_socket(os_socket s) : s_(s) {}
    os_unique_socket(os_unique_socket &&o) noexcept : s_(o.release()) {}
    os_unique_socket &operator=(os_unique_socket &&o) noexcept
    {
        if (this != &o) reset(o.release());
        return *this;
    }
    os_unique_socket(const os_unique_socket &) = delete;
    os_unique_socket &operator=(const os_unique_socket &) = delete;
    ~os_unique_socket() { reset(); }

    os_socket get() const { return s_; }
    explicit operator bool() const { return s_ != 0; }
    // Hands the socket on; the owner then holds none.
    os_socket release() { return std::exchange(s_, 0); }
    // Closes what is held (its result has nowhere to go) and takes s.
    void reset(os_socket s = 0)
    {
        const os_socket old = std::exchange(s_, s);
        if (old) os_socket_exit(old);
    }

  private:
    os_socket s_ = 0;
};

// Transfers: bytes moved; 0 for length 0, EINTR, would-block and (receiving)
// end of stream; -1 on other errors, errno as the system set it.
int32_t os_socket_recv(os_socket sock, void *data, size_t len);
int32_t os_socket_send(os_socket sock, const void *data, size_t len);
int32_t os_socket_urecv(os_socket sock, os_ipaddr *from, void *data, size_t len);
int32_t os_socket_usend(os_socket sock, const os_ipaddr *addr, const void *data, size_t len);
int32_t os_socket_recvv(os_socket sock, const struct iovec *list, int32_t size);
int32_t os_socket_sendv(os_socket sock, const struct iovec *list, int32_t size);
int32_t os_socket_urecvv(os_socket sock, os_ipaddr *from, const struct iovec *list, int32_t size);
int32_t os_socket_usendv(os_socket sock, const os_ipaddr *addr, const struct iovec *list,
                         int32_t size);

// Waits for OS_SOCKET_READ / OS_SOCKET_WRITE; timeout_ms 0 does not wait, a
// negative one waits without limit. The ready flags, 0 on timeout, -1 on a
// failure or a pending socket error (errno ECONNREFUSED for a refused connect).
int32_t os_socket_wait(os_socket sock, int32_t flags, int32_t timeout_ms);
int32_t os_socket_wait_impl(os_socket sock, int32_t flags, int32_t timeout_ms);
// Exactly len bytes, waiting without limit between partial transfers.
bool os_socket_recv_all(os_socket sock, void *data, size_t len);
bool os_socket_send_all(os_socket sock, const void *data, size_t len);

// A blocking UDP socket connected to host:port, or 0.
os_socket os_udp_open(const char *host, int32_t port);
void os_udp_close(os_socket sock);
int32_t os_udp_send(os_socket sock, const void *data, size_t len);
