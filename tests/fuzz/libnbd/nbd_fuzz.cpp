// The NBD client's handshake, option replies and request replies from the
// input, served on the other end of a local socket pair: every outcome is a
// clean failure or a connected handle whose reads either fill the buffer or
// fail, and a failed reply leaves the handle unconnected unless the server
// sent an error code.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "../libpal/fuzz_check.h"
#include "../libpal/fuzz_common.h"
#include "libnbd/nbd_client.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int sv[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
    size_t put = 0;
    while (put < size) {
        ssize_t n = write(sv[1], data + put, size - put);
        FUZZ_CHECK(n > 0);
        put += size_t(n);
    }
    shutdown(sv[1], SHUT_WR);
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
    close(sv[1]);
    return 0;
}
