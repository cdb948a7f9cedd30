// The client's byte stream of a remote shell session over the memory
// connection, with cat as the shell: frames of every type, bad lengths and
// raw bytes. The session must end when the stream does, leaving no
// descriptor and no process behind.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstring>

#include "../libpal/fuzz_check.h"
#include "../libpal/fuzz_common.h"
#include "libnc/nc_srv.h"
#include "libnet/net_conn.h"

namespace
{

int fd_count()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    FUZZ_CHECK(d);
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (fuzz_quiet_log(), true);
    (void)quiet;
    int before = fd_count();
    net_mem *m = net_mem_new();
    FUZZ_CHECK(m);
    net_conn nc{};
    nc.type = NET_MEM_TYPE;
    nc.handle = reinterpret_cast<intptr_t>(m);
    nc.timeout = 200;
    if (size) FUZZ_CHECK(net_mem_write(m, data, size) == (int32_t)size);
    libnc_srv_req req{};
    req.nc = &nc;
    req.shell = "cat";
    FUZZ_CHECK(libnc_srv_run(&req) == 0);
    net_mem_free(m);
    FUZZ_CHECK(fd_count() == before);
    // The shell was reaped by the session.
    FUZZ_CHECK(waitpid(-1, nullptr, WNOHANG) <= 0);
    return 0;
}
