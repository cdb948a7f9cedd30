// The NBD client's handshake, option replies and request replies from the
// input, served on the other end of a local socket pair: every outcome is a
// clean failure or a connected handle whose reads either fill the buffer or
// fail, and a failed reply leaves the handle unconnected unless the server
// sent an error code.
#include <signal.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "../libpal/fuzz_check.h"
#include "../libpal/fuzz_common.h"
#include "libnbd/nbd_client.h"
#include "libpal/network/socket.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_log();
    signal(SIGPIPE, SIG_IGN); // as in the daemon: a closed peer is an error, not an end
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    os_socket sv[2];
    FUZZ_CHECK(os_socket_pair(OS_SOCKET_KIND_STREAM, sv));
    size_t put = 0;
    while (put < size) {
        int32_t n = os_socket_send(sv[1], data + put, size - put);
        FUZZ_CHECK(n > 0);
        put += size_t(n);
    }
    os_socket_kill(sv[1], SHUT_WR);
    nbdcli *c = nbdcli_new("127.0.0.1", 10809, "exp", 0);
    FUZZ_CHECK(c != nullptr);
    c->conn.type = NET_SOCK_TYPE;
    c->conn.handle = sv[0];
    c->conn.timeout = 200;
    c->conn_open = 1;
    errp e;
    errp_reset(&e);
    if (nbdcli_negotiate(c, &e) == 0) {
        FUZZ_CHECK(c->connected);
        std::vector<uint8_t> buf(4096);
        for (int i = 0; i < 3 && c->connected; i++) {
            int32_t n = nbdcli_read(c, buf.data(), buf.size(), uint64_t(i) * 4096, &e);
            FUZZ_CHECK(n == int32_t(buf.size()) || n == -1);
        }
        if (c->connected) nbdcli_write(c, buf.data(), 512, 0, &e);
    } else {
        FUZZ_CHECK(!c->connected && !c->conn_open);
        FUZZ_CHECK(strcmp(e.msg, "NBD negotiation failed") == 0);
    }
    nbdcli_close(c);
    os_socket_exit(sv[1]);
    return 0;
}
