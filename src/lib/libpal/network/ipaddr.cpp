// The address value: accessors, cstr forms, parsers and socket addresses.
#include "libpal/network/ipaddr.h"

#include <cstring>
#include <netinet/in.h>
#include <sys/un.h>

#include "libpal/os/assert.h"
#include "libpal/string/str_safe.h"

namespace
{

constexpr uint8_t HAS_ADDR = 0x80;
constexpr uint8_t FAMILY_MASK = 0x7f;

inline int32_t fam(const os_ipaddr *a)
{
    return a->fa & FAMILY_MASK;
}
inline bool has(const os_ipaddr *a)
{
    return (a->fa & HAS_ADDR) != 0;
}
inline void set_fam(os_ipaddr *a, int32_t family, bool with_addr)
{
    a->fa = static_cast<uint8_t>((family & FAMILY_MASK) | (with_addr ? HAS_ADDR : 0));
}

const uint8_t k_mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool v6_is_mapped(const os_ipv6 *v6)
{
    return memcmp(v6->addr, k_mapped_prefix, 12) == 0;
}

void v4_to_mapped(const os_ipv4 *v4, os_ipv6 *v6)
{
    os_ipv4 tmp = *v4; // v4 and v6 may share storage
    memset(v6, 0, sizeof(*v6));
    memcpy(v6->addr, k_mapped_prefix, 12);
    memcpy(v6->addr + 12, tmp.addr, 4);
}

bool v6_scoped(const os_ipv6 *v6)
{
    return os_ipv6_is_linklocal(v6) || os_ipv6_is_mc_linklocal(v6);
}

bool is_hex(char c, uint32_t *v)
{
    if (c >= '0' && c <= '9')
        *v = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
        *v = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
        *v = static_cast<uint32_t>(c - 'A' + 10);
    else
        return false;
    return true;
}

} // namespace

// ---- whole values -------------------------------------------------------

void os_ipaddr_clear(os_ipaddr *ipaddr)
{
    PL_CHK_ASSERT_VOID(ipaddr);
    ipaddr->fa = 0;
    ipaddr->port = 0;
}

// The copy equals its source; a source without an address gives a value
// without one, never the destination's old address.
void os_ipaddr_copy(os_ipaddr *ipaddr, const os_ipaddr *copied)
{
    PL_CHK_ASSERT_VOID(ipaddr && copied);
    if (ipaddr != copied) memcpy(ipaddr, copied, sizeof(*ipaddr));
}

void os_ipaddr_ip_clear(os_ipaddr *ipaddr)
{
    PL_CHK_ASSERT_VOID(ipaddr);
    ipaddr->fa &= FAMILY_MASK;
}

bool os_ipaddr_ip_is_empty(const os_ipaddr *ipaddr)
{
    PL_CHK_ASSERT(ipaddr, true);
    return !has(ipaddr);
}

bool os_ipaddr_is_empty(const os_ipaddr *ipaddr)
{
    PL_CHK_ASSERT(ipaddr, true);
    return !has(ipaddr);
}

bool os_ipaddr_ip_is_any(const os_ipaddr *ipaddr)
{
    PL_CHK_ASSERT(ipaddr, false);
    if (!has(ipaddr)) return true;
    switch (fam(ipaddr)) {
    case OS_IPADDR_FAMILY_IPV4:
        return os_ipv4_is_any(&ipaddr->u.v4);
    case OS_IPADDR_FAMILY_IPV6:
        return os_ipv6_is_any(&ipaddr->u.v6);
    case OS_IPADDR_FAMILY_UNIX:
        return false;
    default:
        return true;
    }
}

bool os_ipaddr_ip_is_loopback(const os_ipaddr *ipaddr)
{
    PL_CHK_ASSERT(ipaddr, false);
    if (!has(ipaddr)) return false; // judged on stored bytes; none are stored
    switch (fam(ipaddr)) {
    case OS_IPADDR_FAMILY_IPV4:
        return os_ipv4_is_loopback(&ipaddr->u.v4);
    case OS_IPADDR_FAMILY_IPV6:
        return os_ipv6_is_loopback(&ipaddr->u.v6);
    default:
        return false;
    }
}

bool os_ipaddr_ip_is_equal(const os_ipaddr *ipaddr, const os_ipaddr *other)
{
    PL_CHK_ASSERT(ipaddr && other, false);
    bool ha = has(ipaddr), hb = has(other);
    if (!ha && !hb) return true;
    if (ha != hb) return false;
    int32_t fa = fam(ipaddr), fb = fam(other);
    if (fa == fb) {
        switch (fa) {
        case OS_IPADDR_FAMILY_IPV4:
            return os_ipv4_is_equal(&ipaddr->u.v4, &other->u.v4);
        case OS_IPADDR_FAMILY_IPV6:
            return os_ipv6_is_equal(&ipaddr->u.v6, &other->u.v6);
        case OS_IPADDR_FAMILY_UNIX:
            return os_unixaddr_is_equal(&ipaddr->u.un, &other->u.un);
        default:
            return true;
        }
    }
    if (fa == OS_IPADDR_FAMILY_IPV4 && fb == OS_IPADDR_FAMILY_IPV6)
        return v6_is_mapped(&other->u.v6) &&
               memcmp(other->u.v6.addr + 12, ipaddr->u.v4.addr, 4) == 0;
    if (fa == OS_IPADDR_FAMILY_IPV6 && fb == OS_IPADDR_FAMILY_IPV4)
        return v6_is_mapped(&ipaddr->u.v6) &&
               memcmp(ipaddr->u.v6.addr + 12, other->u.v4.addr, 4) == 0;
    return false;
}

bool os_ipaddr_is_equal(const os_ipaddr *ipaddr, const os_ipaddr *other)
{
    PL_CHK_ASSERT(ipaddr && other, false);
    return ipaddr->port == other->port && os_ipaddr_ip_is_equal(ipaddr, other);
}

int32_t os_ipaddr_family(const os_ipaddr *ipaddr)
{
    PL_CHK_ASSERT(ipaddr, 0);
    return fam(ipaddr);
}

// A unix value never turns into an IP one or back; such a request, and an
// unknown family, leave the value as it was.
void os_ipaddr_family_set(os_ipaddr *ipaddr, int32_t family)
{
    PL_CHK_ASSERT_VOID(ipaddr);
    PL_CHK_ASSERT_VOID(family >= OS_IPADDR_FAMILY_NONE && family <= OS_IPADDR_FAMILY_UNIX);
    int32_t cur = fam(ipaddr);
    if (cur == family) return;
    if (family == OS_IPADDR_FAMILY_NONE) {
        set_fam(ipaddr, 0, false);
        return;
    }
    bool cur_unix = cur == OS_IPADDR_FAMILY_UNIX, new_unix = family == OS_IPADDR_FAMILY_UNIX;
    PL_CHK_ASSERT_VOID(cur == OS_IPADDR_FAMILY_NONE || cur_unix == new_unix);
    if (cur == OS_IPADDR_FAMILY_IPV4 && family == OS_IPADDR_FAMILY_IPV6 && has(ipaddr))
        v4_to_mapped(&ipaddr->u.v4, &ipaddr->u.v6);
    set_fam(ipaddr, family, has(ipaddr));
}

uint16_t os_ipaddr_port(const os_ipaddr *ipaddr)
{
    PL_CHK_ASSERT(ipaddr, 0);
    return ipaddr->port;
}

os_ipaddr *os_ipaddr_port_set(os_ipaddr *ipaddr, uint16_t port)
{
    PL_CHK_ASSERT(ipaddr, ipaddr);
    ipaddr->port = port;
    return ipaddr;
}

bool os_ipaddr_set(os_ipaddr *ipaddr, const char *cstr, uint16_t port, int32_t family)
{
    PL_CHK_ASSERT(ipaddr, false);
    os_ipaddr tmp = *ipaddr;
    tmp.port = family == OS_IPADDR_FAMILY_UNIX ? 0 : port;
    if (!os_ipaddr_ip_cstr_set(&tmp, cstr, family)) return false;
    *ipaddr = tmp;
    return true;
}

// ---- address part -------------------------------------------------------

bool os_ipaddr_ip_cstr_set(os_ipaddr *ipaddr, const char *cstr, int32_t family)
{
    if (!cstr) {
        PL_CHK_ASSERT(ipaddr, false);
        if (family < OS_IPADDR_FAMILY_NONE || family > OS_IPADDR_FAMILY_UNIX) return false;
        set_fam(ipaddr, family, false);
        return true;
    }
    os_ipaddr tmp;
    memset(&tmp, 0, sizeof(tmp));
    int32_t got = family;
    bool ok = false;
    switch (family) {
    case OS_IPADDR_FAMILY_IPV4:
        ok = os_ipv4_cstr_set(&tmp.u.v4, cstr);
        break;
    case OS_IPADDR_FAMILY_IPV6:
        ok = os_ipv6_cstr_set(&tmp.u.v6, cstr);
        break;
    case OS_IPADDR_FAMILY_UNIX:
        ok = os_unixaddr_cstr_set(&tmp.u.un, cstr, false);
        break;
    case OS_IPADDR_FAMILY_NONE:
        if (os_ipv4_cstr_set(&tmp.u.v4, cstr)) {
            ok = true;
            got = OS_IPADDR_FAMILY_IPV4;
        } else if (os_ipv6_cstr_set(&tmp.u.v6, cstr)) {
            ok = true;
            got = OS_IPADDR_FAMILY_IPV6;
        }
        break;
    default:
        break;
    }
    if (!ok) return false;
    if (ipaddr) {
        tmp.port = ipaddr->port;
        set_fam(&tmp, got, true);
        *ipaddr = tmp;
    }
    return true;
}

bool os_ipaddr_ip_bin_set(os_ipaddr *ipaddr, const void *bytes, size_t len, int32_t family)
{
    if (!bytes) {
        PL_CHK_ASSERT(ipaddr, false);
        if (family < OS_IPADDR_FAMILY_NONE || family > OS_IPADDR_FAMILY_UNIX) return false;
        set_fam(ipaddr, family, false);
        return true;
    }
    if (family == OS_IPADDR_FAMILY_IPV4 && len == 4) {
        if (ipaddr) {
            memcpy(ipaddr->u.v4.addr, bytes, 4);
            set_fam(ipaddr, family, true);
        }
        return true;
    }
    if (family == OS_IPADDR_FAMILY_IPV6 && len == 16) {
        if (ipaddr) {
            ipaddr->u.v6.scope = 0;
            memcpy(ipaddr->u.v6.addr, bytes, 16);
            set_fam(ipaddr, family, true);
        }
        return true;
    }
    return false;
}

bool os_ipaddr_bin_set(os_ipaddr *ipaddr, const void *bytes, size_t len, int32_t family)
{
    PL_CHK_ASSERT(ipaddr, false);
    return os_ipaddr_ip_bin_set(ipaddr, bytes, len, family);
}

os_ipv4 *os_ipaddr_ipv4(os_ipaddr *ipaddr)
{
    PL_CHK_ASSERT(ipaddr, nullptr);
    if (!has(ipaddr)) return nullptr;
    if (fam(ipaddr) == OS_IPADDR_FAMILY_IPV4) return &ipaddr->u.v4;
    if (fam(ipaddr) != OS_IPADDR_FAMILY_IPV6 || !v6_is_mapped(&ipaddr->u.v6)) return nullptr;
    os_ipv4 v4;
    memcpy(v4.addr, ipaddr->u.v6.addr + 12, 4);
    ipaddr->u.v4 = v4;
    set_fam(ipaddr, OS_IPADDR_FAMILY_IPV4, true);
    return &ipaddr->u.v4;
}

void os_ipaddr_ipv4_set(os_ipaddr *ipaddr, const void *bytes4)
{
    PL_CHK_ASSERT_VOID(ipaddr);
    if (!bytes4) {
        ipaddr->fa &= FAMILY_MASK;
        return;
    }
    memcpy(ipaddr->u.v4.addr, bytes4, 4);
    set_fam(ipaddr, OS_IPADDR_FAMILY_IPV4, true);
}

os_ipv6 *os_ipaddr_ipv6(os_ipaddr *ipaddr)
{
    PL_CHK_ASSERT(ipaddr, nullptr);
    if (!has(ipaddr)) return nullptr;
    if (fam(ipaddr) == OS_IPADDR_FAMILY_IPV6) return &ipaddr->u.v6;
    if (fam(ipaddr) != OS_IPADDR_FAMILY_IPV4) return nullptr;
    v4_to_mapped(&ipaddr->u.v4, &ipaddr->u.v6);
    set_fam(ipaddr, OS_IPADDR_FAMILY_IPV6, true);
    return &ipaddr->u.v6;
}

void os_ipaddr_ipv6_set(os_ipaddr *ipaddr, const os_ipv6 *ipv6)
{
    PL_CHK_ASSERT_VOID(ipaddr && ipv6);
    ipaddr->u.v6 = *ipv6;
    set_fam(ipaddr, OS_IPADDR_FAMILY_IPV6, true);
}

os_unixaddr *os_ipaddr_unix(os_ipaddr *ipaddr)
{
    PL_CHK_ASSERT(ipaddr, nullptr);
    if (!has(ipaddr) || fam(ipaddr) != OS_IPADDR_FAMILY_UNIX) return nullptr;
    return &ipaddr->u.un;
}

void os_ipaddr_unix_set(os_ipaddr *ipaddr, const os_unixaddr *unixaddr)
{
    PL_CHK_ASSERT_VOID(ipaddr && unixaddr);
    os_unixaddr tmp = *unixaddr;
    tmp.path[sizeof(tmp.path) - 1] = '\0';
    ipaddr->u.un = tmp;
    set_fam(ipaddr, OS_IPADDR_FAMILY_UNIX, true);
}

bool os_ipaddr_unix_set_cstr(os_ipaddr *ipaddr, const char *path, bool abstract)
{
    PL_CHK_ASSERT(ipaddr, false);
    os_unixaddr tmp;
    if (!os_unixaddr_cstr_set(&tmp, path, abstract)) return false;
    ipaddr->u.un = tmp;
    set_fam(ipaddr, OS_IPADDR_FAMILY_UNIX, true);
    return true;
}

void os_ipaddr_ip_set(os_ipaddr *ipaddr, const os_ipaddr *other)
{
    PL_CHK_ASSERT_VOID(ipaddr);
    if (!other) {
        ipaddr->fa &= FAMILY_MASK;
        return;
    }
    if (ipaddr == other) return;
    memcpy(&ipaddr->u, &other->u, sizeof(ipaddr->u));
    set_fam(ipaddr, fam(other), true);
}

bool os_ipaddr_cstr_is_ipv4(const char *cstr)
{
    if (!cstr) return false;
    os_ipaddr tmp;
    memset(&tmp, 0, sizeof(tmp));
    return os_ipaddr_ip_cstr_set(&tmp, cstr, OS_IPADDR_FAMILY_IPV4);
}

bool os_ipaddr_cstr_is_ipv6(const char *cstr)
{
    if (!cstr) return false;
    os_ipaddr tmp;
    memset(&tmp, 0, sizeof(tmp));
    return os_ipaddr_ip_cstr_set(&tmp, cstr, OS_IPADDR_FAMILY_IPV6);
}

bool os_ipaddr_ipv6_to_ipv4(const os_ipv6 *ipv6, os_ipv4 *ipv4)
{
    PL_CHK_ASSERT(ipv6 && ipv4, false);
    if (!v6_is_mapped(ipv6)) return false;
    memcpy(ipv4->addr, ipv6->addr + 12, 4);
    return true;
}

// ---- cstr forms -----------------------------------------------------------

char *os_ipaddr_cstr(const os_ipaddr *ipaddr, char *data, size_t maxn)
{
    PL_CHK_ASSERT(ipaddr && data && maxn >= OS_IPADDR_CSTR_MAXN, nullptr);
    if (!has(ipaddr)) {
        str_sprintf_s(data, maxn, "0.0.0.0:%u", static_cast<unsigned>(ipaddr->port));
        return data;
    }
    int32_t f = fam(ipaddr);
    if (f == OS_IPADDR_FAMILY_UNIX) {
        PL_CHK_ASSERT(maxn >= OS_UNIXADDR_CSTR_MAXN, nullptr);
        return os_unixaddr_cstr(&ipaddr->u.un, data, maxn);
    }
    char ip[OS_IPADDR_CSTR_MAXN];
    if (!os_ipaddr_ip_cstr(ipaddr, ip, sizeof(ip))) return nullptr;
    bool v6 = f == OS_IPADDR_FAMILY_IPV6;
    str_sprintf_s(data, maxn, "%s%s%s:%u", v6 ? "[" : "", ip, v6 ? "]" : "",
                  static_cast<unsigned>(ipaddr->port));
    return data;
}

char *os_ipaddr_host_cstr(const os_ipaddr *ipaddr, char *data, size_t maxn)
{
    if (!os_ipaddr_cstr(ipaddr, data, maxn)) return nullptr;
    char *colon = strrchr(data, ':');
    if (colon) *colon = '\0';
    return data;
}

// Any value without an address, of any family, reads "0.0.0.0" here, as
// it does in the whole-value cstr.
char *os_ipaddr_ip_cstr(const os_ipaddr *ipaddr, char *data, size_t maxn)
{
    PL_CHK_ASSERT(ipaddr && data && maxn, nullptr);
    switch (fam(ipaddr)) {
    case OS_IPADDR_FAMILY_IPV4:
        PL_CHK_ASSERT(maxn >= OS_IPV4_CSTR_MAXN, nullptr);
        if (!has(ipaddr)) break;
        return os_ipv4_cstr(&ipaddr->u.v4, data, maxn);
    case OS_IPADDR_FAMILY_IPV6:
        PL_CHK_ASSERT(maxn >= OS_IPV6_CSTR_MAXN, nullptr);
        if (!has(ipaddr)) {
            str_safecopy(data, maxn, "::");
            return data;
        }
        return os_ipv6_cstr(&ipaddr->u.v6, data, maxn);
    case OS_IPADDR_FAMILY_UNIX:
        PL_CHK_ASSERT(maxn >= OS_UNIXADDR_CSTR_MAXN, nullptr);
        if (!has(ipaddr)) {
            data[0] = '\0';
            return data;
        }
        return os_unixaddr_cstr(&ipaddr->u.un, data, maxn);
    default:
        PL_CHK_ASSERT(maxn >= OS_IPV4_CSTR_MAXN, nullptr);
        break;
    }
    str_safecopy(data, maxn, "0.0.0.0");
    return data;
}

// ---- IPv4 -----------------------------------------------------------------

void os_ipv4_clear(os_ipv4 *ipv4)
{
    PL_CHK_ASSERT_VOID(ipv4);
    memset(ipv4->addr, 0, 4);
}

bool os_ipv4_is_any(const os_ipv4 *ipv4)
{
    PL_CHK_ASSERT(ipv4, false);
    return ipv4->addr[0] == 0 && ipv4->addr[1] == 0 && ipv4->addr[2] == 0 && ipv4->addr[3] == 0;
}

bool os_ipv4_is_loopback(const os_ipv4 *ipv4)
{
    PL_CHK_ASSERT(ipv4, false);
    return ipv4->addr[0] == 127 && ipv4->addr[1] == 0 && ipv4->addr[2] == 0 && ipv4->addr[3] == 1;
}

bool os_ipv4_is_equal(const os_ipv4 *ipv4, const os_ipv4 *other)
{
    PL_CHK_ASSERT(ipv4 && other, false);
    return memcmp(ipv4->addr, other->addr, 4) == 0;
}

char *os_ipv4_cstr(const os_ipv4 *ipv4, char *data, size_t maxn)
{
    PL_CHK_ASSERT(ipv4 && data && maxn >= OS_IPV4_CSTR_MAXN, nullptr);
    str_sprintf_s(data, maxn, "%u.%u.%u.%u", ipv4->addr[0], ipv4->addr[1], ipv4->addr[2],
                  ipv4->addr[3]);
    return data;
}

// Decimal parts separated by '.', exactly four, each at most 255; an empty
// part is 0. out receives the parts read so far also on refusal.
bool os_ipv4_cstr_set(os_ipv4 *out, const char *cstr)
{
    PL_CHK_ASSERT(cstr, false);
    uint8_t parts[4] = {0, 0, 0, 0};
    uint32_t n = 0, cur = 0;
    bool ok = false;
    for (const char *p = cstr;; ++p) {
        char c = *p;
        if (c >= '0' && c <= '9') {
            cur = cur * 10 + static_cast<uint32_t>(c - '0');
            if (cur > 255) break;
        } else if (c == '.' || c == '\0') {
            if (n >= 4) break;
            parts[n++] = static_cast<uint8_t>(cur);
            cur = 0;
            if (c == '\0') {
                ok = n == 4;
                break;
            }
        } else {
            break;
        }
    }
    if (out) memcpy(out->addr, parts, 4);
    return ok;
}

int32_t os_ipv4_cstr_same_subnet(const char *a, const char *b, const char *mask)
{
    os_ipv4 va, vb, vm;
    if (!a || !b || !mask) return -1;
    if (!os_ipv4_cstr_set(&va, a) || !os_ipv4_cstr_set(&vb, b) || !os_ipv4_cstr_set(&vm, mask))
        return -1;
    for (int i = 0; i < 4; ++i)
        if ((va.addr[i] & vm.addr[i]) != (vb.addr[i] & vm.addr[i])) return 0;
    return 1;
}

// ---- IPv6 -----------------------------------------------------------------

void os_ipv6_clear(os_ipv6 *ipv6)
{
    PL_CHK_ASSERT_VOID(ipv6);
    memset(ipv6, 0, sizeof(*ipv6));
}

bool os_ipv6_is_any(const os_ipv6 *ipv6)
{
    PL_CHK_ASSERT(ipv6, false);
    static const uint8_t zero[16] = {};
    return memcmp(ipv6->addr, zero, 16) == 0;
}

bool os_ipv6_is_loopback(const os_ipv6 *ipv6)
{
    PL_CHK_ASSERT(ipv6, false);
    static const uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return memcmp(ipv6->addr, one, 16) == 0;
}

bool os_ipv6_is_linklocal(const os_ipv6 *ipv6)
{
    PL_CHK_ASSERT(ipv6, false);
    return ipv6->addr[0] == 0xfe && (ipv6->addr[1] & 0xc0) == 0x80;
}

bool os_ipv6_is_sitelocal(const os_ipv6 *ipv6)
{
    PL_CHK_ASSERT(ipv6, false);
    return ipv6->addr[0] == 0xfe && (ipv6->addr[1] & 0xc0) == 0xc0;
}

bool os_ipv6_is_multicast(const os_ipv6 *ipv6)
{
    PL_CHK_ASSERT(ipv6, false);
    return ipv6->addr[0] == 0xff;
}

bool os_ipv6_is_mc_linklocal(const os_ipv6 *ipv6)
{
    PL_CHK_ASSERT(ipv6, false);
    return ipv6->addr[0] == 0xff && (ipv6->addr[1] & 0x0f) == 0x02;
}

bool os_ipv6_is_equal(const os_ipv6 *ipv6, const os_ipv6 *other)
{
    PL_CHK_ASSERT(ipv6 && other, false);
    if (memcmp(ipv6->addr, other->addr, 16) != 0) return false;
    return !v6_scoped(ipv6) || ipv6->scope == other->scope;
}

char *os_ipv6_cstr(const os_ipv6 *ipv6, char *data, size_t maxn)
{
    PL_CHK_ASSERT(ipv6 && data && maxn >= OS_IPV6_CSTR_MAXN, nullptr);
    unsigned g[8];
    for (int i = 0; i < 8; ++i)
        g[i] = (unsigned(ipv6->addr[2 * i]) << 8) | ipv6->addr[2 * i + 1];
    char scope[16] = "";
    if (v6_scoped(ipv6)) str_sprintf_s(scope, sizeof(scope), "%%%u", ipv6->scope);
    str_sprintf_s(data, maxn, "%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x%s", g[0], g[1], g[2], g[3],
                  g[4], g[5], g[6], g[7], scope);
    return data;
}

// Forms: "::ffff:a.b.c.d", "::a.b.c.d", and hex groups with at most one
// "::" standing for two zero groups or more inside or one or more at the
// ends, a trailing ':' as a final zero group, and "%scope" (decimal) after
// the eighth group.
bool os_ipv6_cstr_set(os_ipv6 *out, const char *cstr)
{
    PL_CHK_ASSERT(cstr, false);
    os_ipv6 res;
    memset(&res, 0, sizeof(res));
    os_ipv4 v4;
    if (strncmp(cstr, "::ffff:", 7) == 0 && os_ipv4_cstr_set(&v4, cstr + 7)) {
        v4_to_mapped(&v4, &res);
        if (out) *out = res;
        return true;
    }
    if (strncmp(cstr, "::", 2) == 0 && os_ipv4_cstr_set(&v4, cstr + 2)) {
        memcpy(res.addr + 12, v4.addr, 4);
        if (out) *out = res;
        return true;
    }
    if (!*cstr) return false;

    uint16_t groups[8] = {};
    uint32_t n = 0, cur = 0;
    bool seen_dc = false;
    auto store = [&](uint32_t v) {
        if (n >= 8) return false;
        groups[n++] = static_cast<uint16_t>(v);
        return true;
    };
    const char *p = cstr;
    for (;; ++p) {
        char c = *p;
        uint32_t d;
        if (is_hex(c, &d)) {
            cur = (cur << 4) | d;
            if (cur > 0xffff) return false;
        } else if (c == ':') {
            if (p[1] == ':') {
                if (seen_dc || p[2] == ':') return false;
                seen_dc = true;
                if (!store(cur)) return false;
                cur = 0;
                ++p; // now on the second ':'
                uint32_t colons = 0;
                for (const char *q = p; *q; ++q)
                    if (*q == ':') ++colons;
                if (colons > 6) return false;
                if (n + colons >= 8) return false; // the run must stand for a group at least
                uint32_t fill = 8 - n - colons;
                n += fill; // groups[] is zero already
            } else {
                if (p == cstr) return false;
                if (!store(cur)) return false;
                cur = 0;
            }
        } else if (c == '%') {
            if (n != 7) return false;
            store(cur);
            const char *s = p + 1;
            if (!*s) return false;
            uint64_t scope = 0;
            for (; *s >= '0' && *s <= '9'; ++s) {
                scope = scope * 10 + static_cast<uint64_t>(*s - '0');
                if (scope > UINT32_MAX) return false;
            }
            res.scope = static_cast<uint32_t>(scope);
            break;
        } else if (c == '\0') {
            if (!store(cur) || n != 8) return false;
            break;
        } else {
            return false;
        }
    }
    for (int i = 0; i < 8; ++i) {
        res.addr[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
        res.addr[2 * i + 1] = static_cast<uint8_t>(groups[i]);
    }
    if (out) *out = res;
    return true;
}

// ---- unix -----------------------------------------------------------------

void os_unixaddr_clear(os_unixaddr *unixaddr)
{
    PL_CHK_ASSERT_VOID(unixaddr);
    unixaddr->path[0] = '\0';
}

bool os_unixaddr_is_abstract(const os_unixaddr *unixaddr)
{
    PL_CHK_ASSERT(unixaddr, false);
    return unixaddr->abstract != 0;
}

bool os_unixaddr_is_equal(const os_unixaddr *unixaddr, const os_unixaddr *other)
{
    PL_CHK_ASSERT(unixaddr && other, false);
    return strncmp(unixaddr->path, other->path, sizeof(unixaddr->path)) == 0;
}

char *os_unixaddr_cstr(const os_unixaddr *unixaddr, char *data, size_t maxn)
{
    PL_CHK_ASSERT(unixaddr && data && maxn >= OS_UNIXADDR_CSTR_MAXN, nullptr);
    size_t n = strnlen(unixaddr->path, sizeof(unixaddr->path) - 1);
    memcpy(data, unixaddr->path, n);
    data[n] = '\0';
    return data;
}

bool os_unixaddr_cstr_set(os_unixaddr *unixaddr, const char *cstr, bool abstract)
{
    PL_CHK_ASSERT(unixaddr, false);
    PL_CHK_ASSERT(cstr, false);
    unixaddr->abstract = abstract ? 1 : 0;
    size_t n = strlen(cstr);
    bool fit = n < sizeof(unixaddr->path);
    if (!fit) n = sizeof(unixaddr->path) - 1;
    memcpy(unixaddr->path, cstr, n);
    unixaddr->path[n] = '\0';
    return fit;
}

// ---- socket addresses -------------------------------------------------------

socklen_t os_sockaddr_load(struct sockaddr_storage *saddr, const os_ipaddr *ipaddr)
{
    PL_CHK_ASSERT(saddr && ipaddr, 0);
    memset(saddr, 0, sizeof(*saddr));
    switch (fam(ipaddr)) {
    case OS_IPADDR_FAMILY_IPV4: {
        auto *in = reinterpret_cast<struct sockaddr_in *>(saddr);
        in->sin_family = AF_INET;
        in->sin_port = htons(ipaddr->port);
        if (has(ipaddr)) memcpy(&in->sin_addr, ipaddr->u.v4.addr, 4);
        return sizeof(struct sockaddr_in);
    }
    case OS_IPADDR_FAMILY_IPV6: {
        auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(saddr);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(ipaddr->port);
        if (has(ipaddr)) {
            memcpy(&in6->sin6_addr, ipaddr->u.v6.addr, 16);
            if (v6_scoped(&ipaddr->u.v6)) in6->sin6_scope_id = ipaddr->u.v6.scope;
        }
        return sizeof(struct sockaddr_in6);
    }
    case OS_IPADDR_FAMILY_UNIX: {
        auto *addru = reinterpret_cast<struct sockaddr_un *>(saddr);
        addru->sun_family = AF_UNIX;
        if (has(ipaddr)) {
            size_t n = strnlen(ipaddr->u.un.path, sizeof(ipaddr->u.un.path));
            if (ipaddr->u.un.abstract) {
                PL_CHK_ASSERT(n < sizeof(addru->sun_path) - 1, 0);
                memcpy(addru->sun_path + 1, ipaddr->u.un.path, n);
            } else {
                PL_CHK_ASSERT(n < sizeof(addru->sun_path), 0);
                memcpy(addru->sun_path, ipaddr->u.un.path, n);
            }
        }
        return static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) +
                                      sizeof(addru->sun_path));
    }
    default:
        return 0; // no address to convert; the socket call fails
    }
}

socklen_t os_sockaddr_save(os_ipaddr *ipaddr, const struct sockaddr_storage *saddr, socklen_t len)
{
    PL_CHK_ASSERT(ipaddr && saddr, 0);
    os_ipaddr_clear(ipaddr);
    if (len > sizeof(*saddr)) len = sizeof(*saddr);
    if (len < sizeof(sa_family_t)) return 0;
    switch (saddr->ss_family) {
    case AF_INET: {
        if (len < sizeof(struct sockaddr_in)) return 0;
        auto *in = reinterpret_cast<const struct sockaddr_in *>(saddr);
        memcpy(ipaddr->u.v4.addr, &in->sin_addr, 4);
        ipaddr->port = ntohs(in->sin_port);
        set_fam(ipaddr, OS_IPADDR_FAMILY_IPV4, true);
        return sizeof(struct sockaddr_in);
    }
    case AF_INET6: {
        if (len < sizeof(struct sockaddr_in6)) return 0;
        auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(saddr);
        memcpy(ipaddr->u.v6.addr, &in6->sin6_addr, 16);
        ipaddr->u.v6.scope = v6_scoped(&ipaddr->u.v6) ? in6->sin6_scope_id : 0;
        ipaddr->port = ntohs(in6->sin6_port);
        set_fam(ipaddr, OS_IPADDR_FAMILY_IPV6, true);
        return sizeof(struct sockaddr_in6);
    }
    case AF_UNIX: {
        auto *addru = reinterpret_cast<const struct sockaddr_un *>(saddr);
        constexpr size_t off = offsetof(struct sockaddr_un, sun_path);
        size_t avail = len > off ? len - off : 0; // bytes of sun_path the kernel gave
        if (avail > sizeof(addru->sun_path)) avail = sizeof(addru->sun_path);
        memset(&ipaddr->u.un, 0, sizeof(ipaddr->u.un));
        if (avail > 0 && addru->sun_path[0] == '\0') {
            size_t n = strnlen(addru->sun_path + 1, avail - 1);
            PL_CHK_ASSERT(n < sizeof(addru->sun_path) - 1, 0);
            memcpy(ipaddr->u.un.path, addru->sun_path + 1, n);
            ipaddr->u.un.abstract = 1;
        } else if (avail > 0) {
            size_t n = strnlen(addru->sun_path, avail);
            PL_CHK_ASSERT(n < sizeof(addru->sun_path), 0);
            memcpy(ipaddr->u.un.path, addru->sun_path, n);
        }
        // An unnamed socket (no path bytes at all) is an empty unix value.
        set_fam(ipaddr, OS_IPADDR_FAMILY_UNIX, true);
        return static_cast<socklen_t>(off + sizeof(addru->sun_path));
    }
    default:
        return 0;
    }
}
