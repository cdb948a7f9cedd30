// Host-level network facts: name resolution, the host's addresses and its
// interfaces, and hardware (MAC) addresses as 64-bit numbers.
#pragma once

#include <netdb.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "libpal/basic/pl_vector.h"
#include "libpal/memory/unique.h"
#include "libpal/network/ipaddr.h"

// The answer list of getaddrinfo, released by scope.
using addrinfo_ptr = std::unique_ptr<addrinfo, pl_closer<freeaddrinfo>>;

// Resolves name into addr: addr's family picks the lookup (IPv4, IPv6, or
// either), a non-zero port is passed as the service. false, with addr as it
// was, when the name does not resolve.
bool os_addrinfo_addr(const char *name, os_ipaddr *addr);
// The host name of addr (a name is required, never a number); NULL when none.
char *os_addrinfo_name(const os_ipaddr *addr, char *name, size_t maxn);

// The host's first IPv4 address other than 127.0.0.1 as dotted text; 0, or
// -1 with an empty buffer when there is none or it does not fit.
int32_t os_adapter_get_active_ip(char *ip, size_t maxn);
int32_t os_adapter_get_ip(char *ip, size_t maxn);
// Prints the interfaces and their addresses to standard output.
int32_t os_adapter_show();

// MAC addresses: the six bytes as a big-endian number in the low 48 bits;
// a value not above 0xFFFFFF is no address. The lists are the caller's
// (pl_i64_vector_free).
pl_i64_vector *os_mac_get_all();
pl_i64_vector *os_mac_get_all2();
// order: 0 as found, 1 smallest first, 2 largest first; 0 when there is none.
uint64_t os_mac_get_first(int32_t order);
uint64_t os_mac_get();
uint64_t os_mac_get_min();
uint64_t os_mac_get_max();
// os_mac_get() in lower-case hex, "0" when there is none. A static buffer:
// copy it at once.
const char *os_mac_str();
// 32 hex digits identifying this host for text; a static buffer.
const char *os_mac_host_id(const char *text);
// len 6 to 8: the bytes as a big-endian number; other lengths: 0.
uint64_t os_mac_to_u64(const uint8_t *bytes, size_t len);
// "xx:xx:xx:xx:xx:xx"; bytes that are not read are 0.
void os_mac_from_cstr(const char *text, uint8_t out[6]);

// The directory of the network interfaces read by os_mac_get_all
// ("/sys/class/net"); NULL restores it. For tests.
void os_mac_sys_root_set(const char *root);
