// The typed connection object: sockets (plain or under TLS), standard input
// and output, named-pipe ends, a serial port and a memory buffer, with
// full-length timed socket reads and writes, a stop request and an abort
// check, line readers, opening by URL and the network library's start/end.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

#include "libpal/comm/verr.h"
#include "libpal/network/ipaddr.h"
#include "libpal/network/socket.h"

struct net_conn;
struct sock_tcp_opts;
struct ssl_session;

// Connection types.
enum : uint32_t {
    NET_SOCK_TYPE = 0,
    NET_SOCK_ALT_TYPE = 1,
    NET_STDIO_TYPE = 2,
    NET_PIPE_SRV_TYPE = 3,
    NET_PIPE_CLI_TYPE = 4,
    NET_SERIAL_TYPE = 5,
    NET_MEM_TYPE = 6,
};

// Status codes of this layer.
enum : int32_t {
    NET_ERR_STOPPED = VERR_OPERATION_CANCELLED,      // stop request or abort check
    NET_ERR_PEER_CLOSED = VERR_NET_CONNECTION_RESET, // the peer closed the stream earlier
    NET_ERR_REFUSED = VERR_NET_CONNECTION_REFUSED,
};

// Owned by the caller; consulted between the waits of socket reads and of
// connects. A non-zero cancelled flag, or a non-zero result of check(user,
// timeout), aborts.
struct net_abort_check {
    uint32_t cancelled; // set by other threads: pl_atomic_store
    int32_t (*check)(void *user, int32_t timeout_ms);
    void *user;
};

using net_read_proc = int32_t (*)(net_conn *nc, void *buf, size_t len);
using net_write_proc = int32_t (*)(net_conn *nc, const void *buf, size_t len);
// Sends len bytes of the open file fd from offset (< 0: the file's
// position, which advances) as net_sock_sendfile does.
using net_sendfile_proc = int32_t (*)(net_conn *nc, int fd, int64_t offset, size_t len);

// Embedded by its users and zeroed before first use.
struct net_conn {
    uint32_t type;
    intptr_t handle;  // socket, pipe object, serial descriptor or memory buffer
    ssl_session *ssl; // TLS session on a socket, or NULL
    int32_t timeout;  // ms; 0 in a fresh object: net_open3 takes it from the URL; < 0: none
    int32_t bsize;    // piece size of net_read_all2 / net_write_all2
    errp err;         // the last failure of this connection
    uint8_t peer_closed;
    // 0 none; any other value makes blocked socket I/O fail with -70. Other
    // threads store it (net_set_req_stop or pl_atomic_store).
    uint32_t req_stop;
    net_abort_check *abort;
    net_read_proc ssl_read;
    net_write_proc ssl_write;
    // Installed by the TLS layer when the session's records are made by the
    // kernel, so that file data can go from the page cache to the socket.
    net_sendfile_proc ssl_sendfile;
    // Set by net_sock_wait_in_kernel: the socket blocks, each receive and
    // send waiting in the kernel for at most the slice in rcv_slice_ms /
    // snd_slice_ms (the values its timeouts are set to now).
    uint8_t kernel_waits;
    int32_t rcv_slice_ms;
    int32_t snd_slice_ms;
};

// The one opener of client connections (the number is part of its name, not
// a variant of another). Opens a client connection from a URL ("net://mem", or tcp, tcps, http,
// https, yxp, yxps, nbd with host and port). opts may be NULL: the query's
// connect_timeout and proxy keys are used. 0, or -1 (or the proxy lookup's
// negative result) with the cause in e, which must be given.
int32_t net_open3(net_conn *nc, const char *url, sock_tcp_opts *opts, errp *e);

// The read timeout (ms) a fresh connection takes from a URL's query:
// "read_timeout" in seconds, default 15, 2..600 (else 15 with a warning).
int32_t net_url_read_timeout(const char *url);
// The options net_open3 makes when the caller gives none: a zeroed record
// whose connect timeout is "connect_timeout" in seconds (default 6, 1..600)
// in ms and whose abort check is abort.
void net_url_tcp_opts(const char *url, sock_tcp_opts *opts, net_abort_check *abort);

// A count (possibly short: timeout, peer closed, failed wait), or -1.
int32_t net_read(net_conn *nc, void *buf, size_t len);
int32_t net_write(net_conn *nc, const void *buf, size_t len);
int32_t net_close(net_conn *nc);
// Moves a live connection into another record: to takes it as it stands (a
// TLS session with it, which then works on to) and from is left zeroed. A
// connection that to held is not closed: to must hold none.
void net_conn_move(net_conn *to, net_conn *from);
void net_clear_flags(net_conn *nc);
void net_set_req_stop(net_conn *nc);
const char *net_errstr(const net_conn *nc);
int32_t net_shutdown(net_conn *nc, int32_t how);

// Full-length socket I/O bounded by the connection's timeout; also the
// transport of the TLS layer.
int32_t net_sock_read(net_conn *nc, void *buf, size_t len);
int32_t net_sock_write(net_conn *nc, const void *buf, size_t len);
// As net_sock_write on a plain socket, telling the kernel that more of the
// same message follows (the bytes may wait for it to form full segments).
int32_t net_sock_write_more(net_conn *nc, const void *buf, size_t len);
// Sends len bytes of the open file fd from offset (< 0: from the file's
// position, which advances) on a socket without copying them through user
// memory: a plain socket, or one under TLS whose records the kernel makes
// (the TLS layer's procedure). The count sent: short on a timeout, a closed
// peer, or when the file ends first (the connection's error VERR_EOF); -1
// on an error, a stop request, or a connection that cannot
// (VERR_NOT_SUPPORTED; see net_sock_can_sendfile).
int32_t net_sock_sendfile(net_conn *nc, int fd, int64_t offset, size_t len);
// Whether net_sock_sendfile works on this connection.
bool net_sock_can_sendfile(const net_conn *nc);
// Sends the first len bytes waiting in the pipe pipe_read_fd (its reading
// end) on a plain socket without copying them through user memory (the
// pipe may hold pages of the page cache, spliced into it); more tells the
// kernel that more of the same message follows. The pipe must hold the
// len bytes: one that holds fewer makes the send wait for them. The count
// sent: short on a timeout, a closed peer, or a pipe whose writers closed
// it empty (VERR_EOF); -1 on an error, a stop request, or a connection that
// cannot (VERR_NOT_SUPPORTED; see net_sock_can_splice).
int32_t net_sock_splice(net_conn *nc, int pipe_read_fd, size_t len, bool more);
// Whether net_sock_splice works on this connection: a plain socket, not TLS.
bool net_sock_can_splice(const net_conn *nc);
// The descriptor of a socket connection (plain or under TLS), -1 for
// another kind or none.
int net_sock_fd(const net_conn *nc);
// The two ends of a TCP connection (IPv4 or IPv6), named as the kernel's
// socket table knows them, so that its stream can be looked up later by any
// thread, also after the connection's descriptor was closed or its number
// reused (net_sock_stream_of).
struct net_sock_ends {
    sockaddr_storage local, peer;
    bool known;
};
// The ends of a socket connection (plain or under TLS). 0, or -1 (ends.known
// false) for another kind of connection or a socket that has no peer.
int32_t net_sock_ends_of(const net_conn *nc, net_sock_ends *ends);
// Where the stream from local to peer stands, as this host sees it. The
// running counts have the kernel's origins, one for each end: compare a
// count only with the same count taken earlier. A connection's end (FIN)
// is no data: the counts of bytes left do not hold it.
struct net_sock_stream {
    bool own;          // the local socket is in the table (also after its close, while it sends)
    bool peer;         // the peer is a socket of this host (a loopback connection)
    uint64_t acked;    // own: running count of bytes the peer acknowledged
    uint64_t unacked;  // own: bytes handed to it and not acknowledged yet
    uint64_t received; // peer: running count of bytes it received
    uint64_t read;     // peer: running count of those its program has read
    uint64_t unread;   // peer: bytes received that its program has not read yet
};
// 0, or -1 when the kernel's socket table cannot be asked (no
// NETLINK_SOCK_DIAG, or a kernel without the counts).
int32_t net_sock_stream_of(const net_sock_ends *ends, net_sock_stream *st);
// Lets the socket I/O of a plain socket connection wait in the kernel: the
// socket blocks, with receive and send timeouts of one wait slice, so that
// a receive that finds nothing yet is one call that returns with the data,
// rather than a receive, a wait and another receive. Stop requests, the
// abort check and the connection's timeout are honoured as before, slice by
// slice. For a connection that one thread at a time uses and whose socket
// no one else waits on. A TLS session keeps its own waits, and other kinds
// of connection have no socket: -1 (VERR_NOT_SUPPORTED). 0, or -1 with the
// cause in the connection's error record.
int32_t net_sock_wait_in_kernel(net_conn *nc);
// At least min bytes (up to max, as many as each receive gives) on a plain
// socket, so that what is already queued arrives in one call; other
// connections read exactly min. A count (short on timeout or a closed
// peer), or -1, as net_read.
int32_t net_read_min(net_conn *nc, void *buf, size_t min, size_t max);

void net_set_ssl_procs(net_conn *nc, net_read_proc rd, net_write_proc wr);
// Installs (or, with NULL, removes) the TLS session's file sender.
void net_set_ssl_sendfile_proc(net_conn *nc, net_sendfile_proc proc);
void net_ssl_set_global_procs(net_read_proc rd, net_write_proc wr);
int32_t net_ssl_read_proc(net_conn *nc, void *buf, size_t len);
int32_t net_ssl_write_proc(net_conn *nc, const void *buf, size_t len);

// The TLS layer sits above this library: it fills this table before main in
// every program that links it (libssl). Without it a TLS URL (tcps, https,
// yxps) fails to open and libnet_init/libnet_exit leave TLS alone.
struct net_tls_procs {
    // Client handshake on the connected socket connection nc, verifying the
    // server as host; installs the session's read and write procedures on
    // nc. The session, or NULL with *err set: VERR_TRY_AGAIN when the peer
    // ended the stream during the handshake (worth one more try), else -1.
    ssl_session *(*connect)(net_conn *nc, const char *host, int32_t timeout, int32_t *err);
    // Ends and frees a session (net_close); 0.
    int32_t (*free)(ssl_session *ses);
    // Points the session at the record that now holds its connection
    // (net_conn_move); cannot fail.
    void (*rebind)(ssl_session *ses, net_conn *nc);
    // The TLS library's start and end (libnet_init, libnet_exit); 0.
    int32_t (*init)();
    int32_t (*exit)();
};
// Installs the table (NULL removes it); every slot must be set.
void net_set_tls_procs(const net_tls_procs *procs);

// The byte (0..255) with *got 1; 0 with *got 0 when nothing came; -1.
int32_t net_getc(net_conn *nc, int32_t *got);
// A line without CR and LF: its length; 1 with "" for a lone LF or NUL; 0
// when nothing came; -1 on error or when the line did not fit (the rest of
// the line is read and dropped).
int32_t net_gets(net_conn *nc, char *buf, size_t size);
int32_t net_read_until_nul(net_conn *nc, char *buf, size_t size);
// The first byte with the connection's timeout, then what arrives within
// short_timeout_ms.
int32_t net_read_some(net_conn *nc, void *buf, size_t len, int32_t short_timeout_ms);
int32_t net_read_all(net_conn *nc, void *buf, size_t len, size_t piece);
int32_t net_write_all(net_conn *nc, const void *buf, size_t len, size_t piece);
int32_t net_read_all2(net_conn *nc, void *buf, size_t len);
int32_t net_write_all2(net_conn *nc, const void *buf, size_t len);
int32_t net_put_nul(net_conn *nc);
int32_t net_printf(net_conn *nc, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

int32_t npipe_read(net_conn *nc, void *buf, size_t len);
int32_t npipe_write(net_conn *nc, const void *buf, size_t len);

// The memory buffer of NET_MEM_TYPE: one request-then-reply exchange at a
// time (a write after reading has begun first empties it).
struct net_mem;
net_mem *net_mem_new();
int32_t net_mem_read(net_mem *m, void *buf, size_t len);
int32_t net_mem_write(net_mem *m, const void *buf, size_t len);
int32_t net_mem_free(net_mem *m);
// From now on what is written is dropped (counted as sent), so that a
// session that reads its requests and writes its replies on the buffer
// reads only the requests written before, never its own replies. The end
// of the requests reads as a closed peer.
void net_mem_split(net_mem *m);

char *net_ipaddr_cstr(const os_ipaddr *addr, char *buf, size_t size);
char *net_ipaddr_host_cstr(const os_ipaddr *addr, char *buf, size_t size);
void net_ipaddr_copy(os_ipaddr *dst, const os_ipaddr *src);

// Start and end of the network library; both may be called more than once.
int32_t libnet_init();
int32_t libnet_exit();
