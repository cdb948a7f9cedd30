// A client of the NBD protocol: the fixed-newstyle handshake with
// NBD_OPT_GO, then reads, writes, flushes and trims with simple replies, one
// request at a time. Every reply must carry the magic and the handle of its
// request; a reply out of step, a short transfer or a timeout ends the
// connection, so that no later call can take leftover bytes for its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnet/net_conn.h"
#include "libpal/comm/verr.h"

struct nbdcli {
    char *host;   // "127.0.0.1" when the URL has none
    int32_t port; // 10809 when the URL has none
    char *export_name;
    net_conn conn;
    int32_t connected;
    uint64_t size;
    uint16_t flags; // transmission flags
    uint16_t spare;
    int32_t read_only; // bit 0 of the open flags, or the export's read-only flag
    uint32_t min_block, pref_block, max_block; // as the server reported them (0: none)
    uint32_t io_size;
    uint8_t *io_buf;
    uint64_t next_handle; // of the next request
    int32_t conn_open;    // conn holds an open connection
};

// Transmission flags.
enum : uint16_t {
    NBD_FLAG_HAS_FLAGS = 0x1,
    NBD_FLAG_READ_ONLY = 0x2,
    NBD_FLAG_SEND_FLUSH = 0x4,
    NBD_FLAG_SEND_TRIM = 0x20,
    NBD_FLAG_SEND_WRITE_ZEROES = 0x40,
};

// Opens the export that an "nbd://host:port/name" URL names (the path "/"
// is the default export); bit 0 of flags asks for read-only. The handle, or
// NULL with e set ("NBD negotiation failed" when the server refused).
nbdcli *nbdcli_connect(const char *url, uint32_t flags, errp *e);
// length, or -1 with e set.
int32_t nbdcli_read(nbdcli *c, void *buf, size_t len, uint64_t offset, errp *e);
int32_t nbdcli_write(nbdcli *c, const void *buf, size_t len, uint64_t offset, errp *e);
// 0 or -1. A flush without the export's flush flag answers 0; a trim
// without its flag -1.
int32_t nbdcli_flush(nbdcli *c);
int32_t nbdcli_trim(nbdcli *c, uint64_t offset, uint32_t len);
int32_t nbdcli_write_zeroes(nbdcli *c, uint64_t offset, uint32_t len);
// Sends NBD_CMD_DISC and drops the connected flag; -1 when not connected.
int32_t nbdcli_disconnect(nbdcli *c);
// Disconnects when connected and frees everything; -1 for none.
int32_t nbdcli_close(nbdcli *c);
uint64_t nbdcli_size(const nbdcli *c);
int32_t nbdcli_is_read_only(const nbdcli *c);
// 512: the device's block size, whatever the server reported.
uint32_t nbdcli_block_size(const nbdcli *c);
// The largest request sent: the server's maximum (or 32 MiB when it stated
// none), a multiple of its minimum.
uint32_t nbdcli_max_request(const nbdcli *c);

// Lists the server's exports into out (size bytes) as "name\tsize\t ro\n"
// lines ("name\t?\t?\n" when an export could not be queried); 0 or -1.
int32_t nbdcli_list(const char *host, int32_t port, char *out, size_t size, errp *e);

// The negotiation of nbdcli_connect on a connection the caller opened
// (c->conn) for c->export_name: 0, or -1 with e set; c->connected on
// success. Used by the connect and by the protocol's fuzz target.
int32_t nbdcli_negotiate(nbdcli *c, errp *e);
// A zeroed handle for export name (with its I/O buffer), or NULL.
nbdcli *nbdcli_new(const char *host, int32_t port, const char *name, uint32_t flags);
