// Per-address lock-out after repeated login failures, and the login log.
#pragma once

#include <cstddef>
#include <cstdint>

struct ipcheck;

struct ipcheck_opts {
    const char *login_file;   // login log, NULL or "" for none
    uint64_t login_file_size; // size cap of the login log, 0 for none
    int32_t fail_count;       // failures that lock an address; 0 turns the lock-out off
    int32_t fail_wait_m;      // minutes an address stays locked; 0 or less gives 60
    int32_t table_size;       // most addresses tracked; 0 or less gives 10000
};

constexpr size_t IPCHECK_ERR_SIZE = 256;

ipcheck *ipcheck_init(const ipcheck_opts *opts);
void ipcheck_free(ipcheck *t);
// 0 admitted, 2 locked out (err gets the lock-out text).
int32_t ipcheck_check(ipcheck *t, const char *ip, char *err, size_t err_size);
// Logs the success and forgets the address.
void ipcheck_login_ok(ipcheck *t, const char *ip, const char *user);
// Logs the failure and counts it for the address.
void ipcheck_login_failed(ipcheck *t, const char *ip, const char *user);
// Drops the oldest entries that are not locked (the soonest to expire when
// every entry is locked).
void ipcheck_evict_oldest(ipcheck *t);
// Entries held.
size_t ipcheck_count(ipcheck *t);
// The key an address counts under: IPv6 clients by their /64, an IPv4
// address mapped into IPv6 as the IPv4 address, anything else as given.
void ipcheck_addr_key(const char *ip, char *out, size_t size);

// A user name as log lines show it: control bytes, backslashes and bytes
// above 0x7E escaped, at most 256 source bytes. Returns out.
char *ipcheck_log_name(const char *user, char *out, size_t size);
