// Two probes of the network: a free local TCP port, and the transfer block
// size that suits a link's measured round trips.
#pragma once

#include <cstdint>

// A TCP port that the system gave a socket bound to the IPv4 address just
// now, or -1 (a text that is not an IPv4 address, a failed bind). Another
// process may take it before the caller binds: callers bind soon and retry
// with a new port on EADDRINUSE.
int32_t net_find_free_port(const char *ipv4);

// Three rounds of probe(ctx) 100 ms apart, each timed: -1 as soon as one
// fails; else by the average round trip 0x200000 (below 2 ms), 0x4000
// (above 100 ms) or 0x10000, the average in *avg_ms when given.
using net_rtt_probe = int32_t (*)(void *ctx);
int32_t net_measure_rtt_bs(net_rtt_probe probe, void *ctx, double *avg_ms);
