// The address value of the system: an IPv4 or IPv6 address or a unix socket
// path, with a port; its text forms, parsers and the conversions to and from
// the operating system's socket addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

// Families of an os_ipaddr (also the family argument of the socket calls).
enum : int32_t {
    OS_IPADDR_FAMILY_NONE = 0,
    OS_IPADDR_FAMILY_IPV4 = 1,
    OS_IPADDR_FAMILY_IPV6 = 2,
    OS_IPADDR_FAMILY_UNIX = 3,
};

// Smallest text buffers of the text forms.
constexpr size_t OS_IPV4_CSTR_MAXN = 16;
constexpr size_t OS_IPV6_CSTR_MAXN = 60;
constexpr size_t OS_UNIXADDR_CSTR_MAXN = 108;
constexpr size_t OS_IPADDR_CSTR_MAXN = 80;

// Network order: addr[0] is the first number of the dotted form.
struct os_ipv4 {
    uint8_t addr[4];
};

struct os_ipv6 {
    uint32_t scope; // meaningful for link-local and link-local multicast only
    uint8_t addr[16];
};

struct os_unixaddr {
    uint8_t abstract; // 1: a name in the abstract namespace
    char path[108];   // NUL-terminated, at most 107 characters
};

// A plain value, copied whole. Byte 0: the family in its low 7 bits and the
// "has address" flag in the top bit. Without an address the value means any
// address of its family when bound or converted.
struct os_ipaddr {
    uint8_t fa;
    uint16_t port; // host order; 0 for unix values
    union {
        os_ipv4 v4;
        os_ipv6 v6;
        os_unixaddr un;
    } u;
};

// Whole values.
void os_ipaddr_clear(os_ipaddr *addr);
void os_ipaddr_copy(os_ipaddr *dst, const os_ipaddr *src);
void os_ipaddr_ip_clear(os_ipaddr *addr);
bool os_ipaddr_ip_is_empty(const os_ipaddr *addr);
bool os_ipaddr_is_empty(const os_ipaddr *addr);
bool os_ipaddr_ip_is_any(const os_ipaddr *addr);
bool os_ipaddr_ip_is_loopback(const os_ipaddr *addr);
bool os_ipaddr_ip_is_equal(const os_ipaddr *addr, const os_ipaddr *other);
bool os_ipaddr_is_equal(const os_ipaddr *addr, const os_ipaddr *other);
int32_t os_ipaddr_family(const os_ipaddr *addr);
void os_ipaddr_family_set(os_ipaddr *addr, int32_t family);
uint16_t os_ipaddr_port(const os_ipaddr *addr);
os_ipaddr *os_ipaddr_port_set(os_ipaddr *addr, uint16_t port);
bool os_ipaddr_set(os_ipaddr *addr, const char *text, uint16_t port, int32_t family);

// Address part.
bool os_ipaddr_ip_cstr_set(os_ipaddr *addr, const char *text, int32_t family);
bool os_ipaddr_ip_bin_set(os_ipaddr *addr, const void *bytes, size_t len, int32_t family);
bool os_ipaddr_bin_set(os_ipaddr *addr, const void *bytes, size_t len, int32_t family);
os_ipv4 *os_ipaddr_ipv4(os_ipaddr *addr);
void os_ipaddr_ipv4_set(os_ipaddr *addr, const void *bytes4);
os_ipv6 *os_ipaddr_ipv6(os_ipaddr *addr);
void os_ipaddr_ipv6_set(os_ipaddr *addr, const os_ipv6 *ipv6);
os_unixaddr *os_ipaddr_unix(os_ipaddr *addr);
void os_ipaddr_unix_set(os_ipaddr *addr, const os_unixaddr *unixaddr);
bool os_ipaddr_unix_set_cstr(os_ipaddr *addr, const char *path, bool abstract);
void os_ipaddr_ip_set(os_ipaddr *addr, const os_ipaddr *other);
bool os_ipaddr_cstr_is_ipv4(const char *text);
bool os_ipaddr_cstr_is_ipv6(const char *text);
bool os_ipaddr_ipv6_to_ipv4(const os_ipv6 *ipv6, os_ipv4 *ipv4);

// Text forms. NULL when the buffer is below the form's minimum.
char *os_ipaddr_cstr(const os_ipaddr *addr, char *buf, size_t maxn);
char *os_ipaddr_host_cstr(const os_ipaddr *addr, char *buf, size_t maxn);
char *os_ipaddr_ip_cstr(const os_ipaddr *addr, char *buf, size_t maxn);

void os_ipv4_clear(os_ipv4 *ipv4);
bool os_ipv4_is_any(const os_ipv4 *ipv4);
bool os_ipv4_is_loopback(const os_ipv4 *ipv4);
bool os_ipv4_is_equal(const os_ipv4 *ipv4, const os_ipv4 *other);
char *os_ipv4_cstr(const os_ipv4 *ipv4, char *buf, size_t maxn);
// Writes out (when given) also when the text is refused: parse into a temporary.
bool os_ipv4_cstr_set(os_ipv4 *out, const char *text);
// -1 when one of the texts is not IPv4; 1 when a and b agree in every mask bit; else 0.
int32_t os_ipv4_cstr_same_subnet(const char *a, const char *b, const char *mask);

void os_ipv6_clear(os_ipv6 *ipv6);
bool os_ipv6_is_any(const os_ipv6 *ipv6);
bool os_ipv6_is_loopback(const os_ipv6 *ipv6);
bool os_ipv6_is_linklocal(const os_ipv6 *ipv6);
bool os_ipv6_is_sitelocal(const os_ipv6 *ipv6);
bool os_ipv6_is_multicast(const os_ipv6 *ipv6);
bool os_ipv6_is_mc_linklocal(const os_ipv6 *ipv6);
bool os_ipv6_is_equal(const os_ipv6 *ipv6, const os_ipv6 *other);
// Eight full "%04x" groups, never compressed; "%scope" for link-local ones.
char *os_ipv6_cstr(const os_ipv6 *ipv6, char *buf, size_t maxn);
bool os_ipv6_cstr_set(os_ipv6 *out, const char *text);

void os_unixaddr_clear(os_unixaddr *unixaddr);
bool os_unixaddr_is_abstract(const os_unixaddr *unixaddr);
bool os_unixaddr_is_equal(const os_unixaddr *unixaddr, const os_unixaddr *other);
char *os_unixaddr_cstr(const os_unixaddr *unixaddr, char *buf, size_t maxn);
bool os_unixaddr_cstr_set(os_unixaddr *unixaddr, const char *text, bool abstract);

// The operating system's socket address of a value; its length, or 0 when
// the value has no family that converts.
socklen_t os_sockaddr_load(struct sockaddr_storage *out, const os_ipaddr *addr);
// The value of a socket address of len bytes (as the kernel returned it);
// its length, or 0 (addr cleared) when it holds no address this value knows.
socklen_t os_sockaddr_save(os_ipaddr *addr, const struct sockaddr_storage *saddr,
                           socklen_t len = sizeof(struct sockaddr_storage));
