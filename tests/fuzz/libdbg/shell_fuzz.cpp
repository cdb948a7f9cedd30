// Arbitrary bytes as what a debug-shell client sends, over the memory
// connection: the login message, then command lines. No command may be
// reached unless the first message is a valid login of the configured
// pair; the session must end cleanly when the input does. Commands that
// reach the operating system or end the process do not run.
#include <cstring>
#include <string>

#include "../libpal/fuzz_check.h"
#include "../libpal/fuzz_common.h"
#include "../libsh/fuzz_shell.h"
#include "libdbg/dbg_login.h"
#include "libdbg/dbg_shell_srv.h"
#include "libnet/net_conn.h"

namespace
{

bool g_ran = false;

bool reached(const char *name)
{
    g_ran = true;
    return fuzz_shell_blocked(name);
}

void pair(char *user, size_t usize, char *pass, size_t psize)
{
    snprintf(user, usize, "a");
    snprintf(pass, psize, "b");
}

void setup()
{
    fuzz_shell_setup(reached);
    dbgsrv_set_login(pair);
    dbgsrv_set_login_fail_delay(0);
}

// Whether the input opens with the login of a:b, as the server reads it
// (line ends dropped, up to the first NUL).
bool valid_login(const uint8_t *data, size_t size)
{
    std::string msg;
    size_t i = 0;
    for (; i < size && data[i]; i++)
        if (data[i] != '\r' && data[i] != '\n') msg += static_cast<char>(data[i]);
    if (i == size || msg.size() >= DBG_LOGIN_MAX) return false;
    char user[128], pass[128];
    return dbg_login_parse(msg.c_str(), user, sizeof user, pass, sizeof pass) &&
           strcmp(user, "a") == 0 && strcmp(pass, "b") == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (setup(), true);
    (void)ready;
    fuzz_shell_refresh();
    net_mem *m = net_mem_new();
    FUZZ_CHECK(m);
    if (size) FUZZ_CHECK(net_mem_write(m, data, size) == static_cast<int32_t>(size));
    net_mem_split(m);
    net_conn nc{};
    nc.type = NET_MEM_TYPE;
    nc.handle = reinterpret_cast<intptr_t>(m);
    nc.timeout = 200;
    g_ran = false;
    // The session frees the memory connection when it ends.
    int32_t r = dbgsrv_run_session(&nc);
    FUZZ_CHECK(nc.handle == 0);
    bool valid = valid_login(data, size);
    FUZZ_CHECK((r == 0) == valid);
    FUZZ_CHECK(!g_ran || valid);
    return 0;
}
