// Arbitrary bytes as one request to the web console's pages over the memory
// connection, with the shell replaced by a recorder. Nothing may run unless
// the request carried the configured pair, came as a POST and held the
// token; the reply must be written without a fault whatever came.
#include <cstring>
#include <string>

#include "../libpal/fuzz_check.h"
#include "../libpal/fuzz_common.h"
#include "libdbg/dbg_http.h"
#include "libhttpd/httpd.h"
#include "libnet/net_conn.h"

namespace
{

constexpr const char *TOKEN = "0123456789abcdef0123456789abcdef";
bool g_ran = false;

void pair(char *user, size_t usize, char *pass, size_t psize)
{
    snprintf(user, usize, "a");
    snprintf(pass, psize, "b");
}

int32_t recorder(const char *line, char **out)
{
    g_ran = true;
    *out = nullptr;
    return line ? 0 : -1;
}

httpd_server *setup()
{
    fuzz_quiet_log();
    dbg_http_conf conf{};
    conf.title = "t";
    conf.prompt = "p>";
    conf.login_pair = pair;
    dbg_http_set_conf(&conf);
    dbg_http_set_runner(recorder);
    return dbg_http_pages_new(TOKEN);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static httpd_server *srv = setup();
    FUZZ_CHECK(srv);
    net_mem *m = net_mem_new();
    FUZZ_CHECK(m);
    if (size) FUZZ_CHECK(net_mem_write(m, data, size) == (int32_t)size);
    net_conn nc{};
    nc.type = NET_MEM_TYPE;
    nc.handle = reinterpret_cast<intptr_t>(m);
    nc.timeout = 200;
    httpd_conn *c = httpd_conn_open(srv, &nc);
    FUZZ_CHECK(c);
    snprintf(c->client_addr, sizeof c->client_addr, "127.0.0.1");
    g_ran = false;
    if (httpdReadRequest(srv, c) == 0) httpdProcessRequest(srv, c);
    std::string input(reinterpret_cast<const char *>(data), size);
    FUZZ_CHECK(!g_ran ||
               (c->method == HTTPD_POST && strcmp(c->auth_user, "a") == 0 &&
                strcmp(c->auth_pass, "b") == 0 && input.find(TOKEN) != std::string::npos));
    httpd_conn_free(c); // closes the memory connection
    return 0;
}
