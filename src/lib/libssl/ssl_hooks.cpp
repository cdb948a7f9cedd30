// How the TLS layer attaches to the connection layer below it: libnet opens
// TLS URLs, closes sessions and starts and ends TLS through this table,
// filled before main in every program that links libssl.
#include "libnet/net_conn.h"
#include "libssl/ssl_wrap.h"

namespace
{

ssl_session *tls_connect(net_conn *nc, const char *host, int32_t timeout, int32_t *err)
{
    // The cipher name pins nothing: only "aes_256_ecb" forces a suite, so a
    // connection opened by URL offers the shared configuration's full list.
    return ssl_cli_connect2(nullptr, nc, "RC4-SHA", host, timeout, err);
}

const net_tls_procs tls_procs = {tls_connect, net_ssl_ctx_free, ssl_session_rebind, libssl_init,
                                 libssl_exit};

} // namespace

extern "C" void libssl_hooks_install()
{
    net_set_tls_procs(&tls_procs);
}

namespace
{

[[maybe_unused]] const bool installed = (libssl_hooks_install(), true);

} // namespace
