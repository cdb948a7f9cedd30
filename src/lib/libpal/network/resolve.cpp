// Name resolution, the host's addresses and interfaces, MAC addresses.
#include "libpal/network/resolve.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "libpal/hash/md5.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/unique.h"
#include "libpal/os/assert.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file_util.h"
#include "libpal/string/str_safe.h"

namespace
{

constexpr uint64_t MAC_MIN = 0xFFFFFF; // values not above it are no address
constexpr const char *SYS_NET = "/sys/class/net";

char g_sys_root[4096] = "";

const char *sys_root()
{
    return g_sys_root[0] ? g_sys_root : SYS_NET;
}

} // namespace

// ---- resolution ---------------------------------------------------------------

bool os_addrinfo_addr(const char *name, os_ipaddr *addr)
{
    PL_CHK_ASSERT(name && addr, false);
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    int32_t fam = os_ipaddr_family(addr);
    hints.ai_family = fam == OS_IPADDR_FAMILY_IPV4   ? AF_INET
                      : fam == OS_IPADDR_FAMILY_IPV6 ? AF_INET6
                                                     : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    char service[16];
    uint16_t port = os_ipaddr_port(addr);
    if (port) snprintf(service, sizeof(service), "%u", static_cast<unsigned>(port));
    struct addrinfo *found = nullptr;
    const int rc = getaddrinfo(name, port ? service : nullptr, &hints, &found);
    const addrinfo_ptr answer(found);
    if (rc != 0 || !answer) return false;
    PL_CHK_ASSERT(answer->ai_addr, false);
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    socklen_t len = answer->ai_addrlen < sizeof(ss) ? answer->ai_addrlen : sizeof(ss);
    memcpy(&ss, answer->ai_addr, len);
    os_ipaddr got;
    if (!os_sockaddr_save(&got, &ss, len)) return false;
    *addr = got;
    return true;
}

char *os_addrinfo_name(const os_ipaddr *addr, char *name, size_t maxn)
{
    PL_CHK_ASSERT(addr && name && maxn, nullptr);
    struct sockaddr_storage ss;
    socklen_t saddrlen = os_sockaddr_load(&ss, addr);
    PL_CHK_ASSERT(saddrlen, nullptr);
    socklen_t n = maxn > 0x7fffffff ? 0x7fffffff : static_cast<socklen_t>(maxn);
    if (getnameinfo(reinterpret_cast<struct sockaddr *>(&ss), saddrlen, name, n, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return nullptr;
    return name;
}

// ---- adapters -------------------------------------------------------------------

static bool numeric_host(const struct sockaddr *sa, char *host, size_t size)
{
    socklen_t len =
        sa->sa_family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
    int rc = getnameinfo(sa, len, host, static_cast<socklen_t>(size), nullptr, 0, NI_NUMERICHOST);
    if (rc != 0) {
        log_error("getnameinfo() failed: %s\n", gai_strerror(rc));
        return false;
    }
    return true;
}

int32_t os_adapter_get_active_ip(char *ip, size_t maxn)
{
    PL_CHK_ASSERT(ip && maxn, -1);
    ip[0] = '\0';
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        log_error_eno("getifaddrs error: ");
        return -1;
    }
    int32_t rc = -1;
    for (struct ifaddrs *ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr) continue;
        int fam = ifa->ifa_addr->sa_family;
        if (fam != AF_INET && fam != AF_INET6) continue;
        char host[255];
        if (!numeric_host(ifa->ifa_addr, host, sizeof(host))) continue;
        if (strcmp(host, "127.0.0.1") == 0 || !os_ipaddr_cstr_is_ipv4(host)) continue;
        // an address that does not fit is a failure, not an empty success
        rc = str_safecopy(ip, maxn, host) == 0 ? 0 : -1;
        break;
    }
    freeifaddrs(list);
    return rc;
}

int32_t os_adapter_get_ip(char *ip, size_t maxn)
{
    return os_adapter_get_active_ip(ip, maxn);
}

int32_t os_adapter_show()
{
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        log_error_eno("getifaddrs error: ");
        return -1;
    }
    for (struct ifaddrs *ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr) continue;
        int fam = ifa->ifa_addr->sa_family;
        const char *fam_name = fam == AF_PACKET  ? "AF_PACKET"
                               : fam == AF_INET  ? "AF_INET"
                               : fam == AF_INET6 ? "AF_INET6"
                                                 : "???";
        printf("%-8s %s (%d)\n", ifa->ifa_name, fam_name, fam);
        if (fam == AF_INET || fam == AF_INET6) {
            char host[NI_MAXHOST];
            if (numeric_host(ifa->ifa_addr, host, sizeof(host)))
                printf("\t\taddress: <%s>\n", host);
        }
    }
    fflush(stdout);
    freeifaddrs(list);
    return 0;
}

// ---- MAC addresses ---------------------------------------------------------------

uint64_t os_mac_to_u64(const uint8_t *bytes, size_t len)
{
    if (!bytes || len < 6 || len > 8) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < len; ++i)
        v = (v << 8) | bytes[i];
    return v;
}

void os_mac_from_cstr(const char *text, uint8_t out[6])
{
    PL_CHK_ASSERT_VOID(out);
    unsigned b[6] = {0, 0, 0, 0, 0, 0};
    if (text)
        sscanf(text, "%02x:%02x:%02x:%02x:%02x:%02x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
    for (int i = 0; i < 6; ++i)
        out[i] = static_cast<uint8_t>(b[i]);
}

void os_mac_sys_root_set(const char *root)
{
    if (!root)
        g_sys_root[0] = '\0';
    else
        str_safecopy_trunc(g_sys_root, sizeof(g_sys_root), root);
}

pl_i64_vector *os_mac_get_all()
{
    const char *root = sys_root();
    const std::unique_ptr<os_dir, pl_closer<os_closedir>> dir(os_opendir(root));
    if (!dir) return nullptr;
    pl_i64_vector *v = pl_i64_vector_new(8);
    if (!v) return nullptr;
    char path[4096];
    while (os_dirent *e = os_readdir(dir.get())) {
        int32_t n = str_sprintf_s(path, sizeof(path), "%s/%s/address", root, e->name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(path)) continue;
        char *text = os_cat(path);
        if (!text) continue;
        uint8_t mac[6];
        os_mac_from_cstr(text, mac);
        os_free(text);
        uint64_t val = os_mac_to_u64(mac, 6);
        if (val > MAC_MIN) pl_i64_vector_push(v, static_cast<int64_t>(val));
    }
    return v;
}

pl_i64_vector *os_mac_get_all2()
{
    os_unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return nullptr;
    // one record per IPv4 address; grow until every record fits
    std::vector<struct ifreq> recs(16);
    struct ifconf ifc;
    for (;;) {
        memset(&ifc, 0, sizeof(ifc));
        ifc.ifc_len = static_cast<int>(recs.size() * sizeof(struct ifreq));
        ifc.ifc_req = recs.data();
        if (ioctl(fd.get(), SIOCGIFCONF, &ifc) != 0) {
            LOG2_CALL_(LOG_LV_VERB | LOG_F_ERRNO, "ioctl: SIOCGIFCONF error: ");
            return nullptr;
        }
        if (static_cast<size_t>(ifc.ifc_len) + sizeof(struct ifreq) <=
                recs.size() * sizeof(struct ifreq) ||
            recs.size() >= 65536)
            break;
        recs.resize(recs.size() * 2);
    }
    int count = ifc.ifc_len / static_cast<int>(sizeof(struct ifreq));
    if (count <= 0) {
        return nullptr;
    }
    log_verb("interface num is intrface=%d\n", count);
    pl_i64_vector *v = pl_i64_vector_new(8);
    if (!v) {
        return nullptr;
    }
    for (int i = count - 1; i >= 0; --i) {
        struct ifreq req = recs[static_cast<size_t>(i)];
        const char *name = req.ifr_name;
        log_verb("net device %s\n", name);
        if (ioctl(fd.get(), SIOCGIFFLAGS, &req) != 0) {
            LOG2_CALL_(LOG_LV_VERB | LOG_F_ERRNO, "ioctl %s SIOCGIFFLAGS error: ", name);
            continue;
        }
        if (!(req.ifr_flags & IFF_UP)) {
            log_verb("interface status is DOWN\n");
            continue;
        }
        log_verb("interface status is UP\n");
        if (ioctl(fd.get(), SIOCGIFADDR, &req) != 0) {
            LOG2_CALL_(LOG_LV_VERB | LOG_F_ERRNO, "ioctl %s SIOCGIFADDR error: ", name);
            continue;
        }
        char ip[INET_ADDRSTRLEN] = "";
        auto *sin = reinterpret_cast<struct sockaddr_in *>(&req.ifr_addr);
        os_ipv4 v4;
        memcpy(v4.addr, &sin->sin_addr, 4);
        os_ipv4_cstr(&v4, ip, sizeof(ip));
        log_verb("ip=%s\n", ip);
        if (ioctl(fd.get(), SIOCGIFHWADDR, &req) != 0) {
            LOG2_CALL_(LOG_LV_VERB | LOG_F_ERRNO, "ioctl %s SIOCGIFHWADDR error: ", name);
            continue;
        }
        const auto *hw = reinterpret_cast<const uint8_t *>(req.ifr_hwaddr.sa_data);
        log_verb("%02x:%02x:%02x:%02x:%02x:%02x\n", hw[0], hw[1], hw[2], hw[3], hw[4], hw[5]);
        uint64_t val = os_mac_to_u64(hw, 6);
        if (val > MAC_MIN) pl_i64_vector_push(v, static_cast<int64_t>(val));
    }
    return v;
}

uint64_t os_mac_get_first(int32_t order)
{
    pl_i64_vector *v = os_mac_get_all();
    if (!v) return 0;
    uint64_t val = 0;
    if (v->count) {
        if (order == 1 || order == 2) pl_i64_vector_sort(v, order == 2);
        val = static_cast<uint64_t>(v->items[0]);
    }
    pl_i64_vector_free(v);
    return val;
}

uint64_t os_mac_get()
{
    return os_mac_get_first(0);
}
uint64_t os_mac_get_min()
{
    return os_mac_get_first(1);
}
uint64_t os_mac_get_max()
{
    return os_mac_get_first(2);
}

const char *os_mac_str()
{
    static char buf[256];
    str_sprintf_s(buf, sizeof(buf), "%llx", static_cast<unsigned long long>(os_mac_get()));
    return buf;
}

const char *os_mac_host_id(const char *text)
{
    static char id[64];
    PL_CHK_ASSERT(text, "");
    char mac_md5[33];
    pl_md5_str(os_mac_str(), mac_md5);
    char joined[512];
    str_sprintf_s(joined, sizeof(joined), "%s\t%s", text, mac_md5);
    if (!joined[0]) { // too long a text: no id, not the digest of nothing
        id[0] = '\0';
        return id;
    }
    char out[33];
    pl_md5_str(joined, out);
    str_safecopy(id, sizeof(id), out);
    return id;
}
