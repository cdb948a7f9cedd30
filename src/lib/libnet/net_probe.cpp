// Free-port finder and the block size from measured round trips.
#include "libnet/net_probe.h"

#include "libpal/log/log2.h"
#include "libpal/basic/clock.h"
#include "libpal/network/ipaddr.h"
#include "libpal/network/socket.h"
#include "libpal/os/assert.h"

int32_t net_find_free_port(const char *ipv4)
{
    PL_CHK_ASSERT(ipv4, -1);
    os_ipaddr addr;
    if (!os_ipaddr_cstr_is_ipv4(ipv4) || !os_ipaddr_set(&addr, ipv4, 0, OS_IPADDR_FAMILY_IPV4)) {
        log_error("[%s] is not an IPv4 address\n", ipv4);
        return -1;
    }
    os_socket s = os_socket_init(OS_SOCKET_TCP, OS_IPADDR_FAMILY_IPV4);
    if (!s) {
        log_error_eno("socket failed: ");
        return -1;
    }
    int32_t port = -1;
    os_ipaddr local;
    if (!os_socket_bind(s, &addr))
        log_error_eno("bind [%s] failed: ", ipv4);
    else if (os_socket_local(s, &local))
        port = os_ipaddr_port(&local);
    os_socket_exit(s);
    return port > 0 ? port : -1;
}

int32_t net_measure_rtt_bs(net_rtt_probe probe, void *ctx, double *avg_ms)
{
    PL_CHK_ASSERT(probe, -1);
    constexpr int rounds = 3;
    uint64_t sum_us = 0;
    for (int i = 0; i < rounds; i++) {
        if (i) pl_clock_sleep_us(100 * 1000);
        uint64_t t0 = pl_clock_us();
        if (probe(ctx) < 0) return -1;
        sum_us += pl_clock_us() - t0;
    }
    double avg = static_cast<double>(sum_us) / rounds / 1000.0;
    if (avg_ms) *avg_ms = avg;
    if (avg < 2.0) return 0x200000;
    if (avg > 100.0) return 0x4000;
    return 0x10000;
}
