#include "libpal/network/resolve.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "common/machine.h"
#include "net_peer.h"

using net_test::py_peer;

namespace
{

std::string resolved_text(const os_ipaddr &a)
{
    char buf[OS_UNIXADDR_CSTR_MAXN];
    const char *s = os_ipaddr_cstr(&a, buf, sizeof buf);
    return s ? s : "(null)";
}

std::vector<uint64_t> items(pl_i64_vector *v)
{
    std::vector<uint64_t> out;
    if (v)
        for (uint32_t i = 0; i < v->count; ++i)
            out.push_back(uint64_t(v->items[i]));
    return out;
}

uint64_t mac_value(const std::string &text)
{
    uint8_t b[6];
    os_mac_from_cstr(text.c_str(), b);
    return os_mac_to_u64(b, 6);
}

// iproute2: the interfaces holding an IPv4 address, in order, with the addresses.
std::vector<std::pair<std::string, std::string>> ip_v4_addrs()
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto &line :
         net_test::split_lines(net_test::run("ip -o -4 addr show 2>/dev/null"))) {
        std::istringstream in(line);
        std::string idx, name, kind, addr;
        in >> idx >> name >> kind >> addr;
        if (kind != "inet") continue;
        out.push_back({name, addr.substr(0, addr.find('/'))});
    }
    return out;
}

// Resets the interface directory whatever a test does.
struct sys_root_guard {
    ~sys_root_guard() { os_mac_sys_root_set(nullptr); }
};

} // namespace

TEST(resolve, localhost_against_python_getaddrinfo)
{
    os_ipaddr a;
    os_ipaddr_clear(&a);
    os_ipaddr_family_set(&a, OS_IPADDR_FAMILY_IPV4);
    os_ipaddr_port_set(&a, 6688);
    ASSERT_TRUE(os_addrinfo_addr("localhost", &a));
    EXPECT_EQ(resolved_text(a), "127.0.0.1:6688");

    os_ipaddr any;
    os_ipaddr_clear(&any);
    ASSERT_TRUE(os_addrinfo_addr("localhost", &any));
    EXPECT_EQ(os_ipaddr_port(&any), 0);
    EXPECT_TRUE(os_ipaddr_ip_is_loopback(&any)) << resolved_text(any);

    py_peer py("for fam, port in ((socket.AF_INET, 6688), (socket.AF_UNSPEC, None)):\n"
               "    r = socket.getaddrinfo('localhost', port, fam, socket.SOCK_STREAM)[0][4]\n"
               "    print(r[0], r[1])\n");
    EXPECT_EQ(py.line(), "127.0.0.1 6688");
    char ip[OS_IPADDR_CSTR_MAXN];
    EXPECT_EQ(py.line(), std::string(os_ipaddr_ip_cstr(&any, ip, sizeof ip)) == "127.0.0.1"
                             ? "127.0.0.1 0"
                             : "::1 0");
    EXPECT_EQ(py.close(), 0);

    log_capture cap;
    EXPECT_FALSE(os_addrinfo_addr(nullptr, &a));
    EXPECT_FALSE(os_addrinfo_addr("localhost", nullptr));
    EXPECT_TRUE(cap.contains("expr[name && addr]: chk_assert failed"));
}

TEST(resolve, reverse_lookup_against_python_getnameinfo)
{
    os_ipaddr a;
    os_ipaddr_clear(&a);
    ASSERT_TRUE(os_ipaddr_set(&a, "127.0.0.1", 0, 0));
    py_peer py("try:\n"
               "    print(socket.getnameinfo(('127.0.0.1', 0), socket.NI_NAMEREQD)[0])\n"
               "except OSError:\n"
               "    print('-')\n");
    std::string want = py.line();
    EXPECT_EQ(py.close(), 0);
    char name[256];
    const char *got = os_addrinfo_name(&a, name, sizeof name);
    EXPECT_EQ(got ? std::string(got) : "-", want);

    log_capture cap;
    os_ipaddr none;
    os_ipaddr_clear(&none);
    EXPECT_EQ(os_addrinfo_name(&none, name, sizeof name), nullptr);
    EXPECT_TRUE(cap.contains("expr[saddrlen]: chk_assert failed"));
    EXPECT_EQ(os_addrinfo_name(&a, nullptr, 0), nullptr);
}

TEST(resolve, unknown_name_in_own_namespace_leaves_the_value)
{
    int rc = net_test::in_netns([] {
        os_ipaddr a, before;
        os_ipaddr_clear(&a);
        os_ipaddr_set(&a, "10.9.8.7", 99, 0);
        before = a;
        if (os_addrinfo_addr("no-such-host.invalid", &a)) return 1;
        if (memcmp(&a, &before, sizeof a) != 0) return 2;
        return 0;
    });
    if (rc == 77) GTEST_SKIP() << "cannot make a network namespace here";
    EXPECT_EQ(rc, 0);
}

TEST(resolve, active_ip_against_iproute2)
{
    ASSERT_TRUE(installed("ip"));
    std::string want;
    for (const auto &[name, addr] : ip_v4_addrs())
        if (addr != "127.0.0.1") {
            want = addr;
            break;
        }
    char buf[64];
    memset(buf, 'x', sizeof buf);
    int32_t rc = os_adapter_get_active_ip(buf, sizeof buf);
    if (want.empty()) {
        EXPECT_EQ(rc, -1);
        EXPECT_STREQ(buf, "");
    } else {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(std::string(buf), want);
        EXPECT_EQ(os_adapter_get_ip(buf, sizeof buf), 0);
        EXPECT_EQ(std::string(buf), want);
        // too small a buffer: a failure with an empty buffer, not a success
        EXPECT_EQ(os_adapter_get_active_ip(buf, want.size()), -1);
        EXPECT_STREQ(buf, "");
    }

    // a host with only the loopback address has none
    int child = net_test::in_netns([] {
        if (system("ip link set lo up") != 0) return 77;
        char b[64] = "junk";
        if (os_adapter_get_active_ip(b, sizeof b) != -1) return 1;
        return b[0] == '\0' ? 0 : 2;
    });
    if (child != 77) {
        EXPECT_EQ(child, 0);
    }
}

TEST(resolve, adapter_listing)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(os_adapter_show(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("lo       AF_INET (2)\n\t\taddress: <127.0.0.1>\n"), std::string::npos)
        << out;
}

TEST(resolve, mac_conversions)
{
    const uint8_t b[9] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    EXPECT_EQ(os_mac_to_u64(b, 6), 0x1122334455ull);
    EXPECT_EQ(os_mac_to_u64(b, 8), 0x0011223344556677ull);
    EXPECT_EQ(os_mac_to_u64(b, 5), 0u);
    EXPECT_EQ(os_mac_to_u64(b, 9), 0u);
    EXPECT_EQ(os_mac_to_u64(nullptr, 6), 0u);

    struct row {
        const char *text;
        uint64_t value;
    } rows[] = {
        {"00:11:22:33:44:55\n", 0x001122334455ull},
        {"AA:bb:CC:dd:EE:ff", 0xaabbccddeeffull},
        {"02:fc", 0x02fc00000000ull}, // unread bytes are 0
        {"zz:11:22:33:44:55", 0},
        {"", 0},
    };
    for (const auto &r : rows) {
        // a guard on each side catches writes beyond the six bytes
        uint8_t buf[8] = {0xEE, 1, 2, 3, 4, 5, 6, 0xEE};
        os_mac_from_cstr(r.text, buf + 1);
        EXPECT_EQ(os_mac_to_u64(buf + 1, 6), r.value) << r.text;
        EXPECT_EQ(buf[0], 0xEE);
        EXPECT_EQ(buf[7], 0xEE);
    }
}

TEST(resolve, macs_from_a_fixture_root)
{
    sys_root_guard guard;
    net_test::temp_dir dir;
    std::map<std::string, std::string> ifs = {
        {"eth1", "aa:bb:cc:dd:ee:ff\n"}, {"lo", "00:00:00:00:00:00\n"},
        {"eth0", "00:11:22:33:44:55\n"}, {"wlan0", "02:00:00:00:00:07\n"},
        {"tun0", "00:00:00:00:12:34\n"}, // not above 0xFFFFFF: no address
    };
    for (const auto &[name, addr] : ifs) {
        std::filesystem::create_directory(dir.file(name));
        std::ofstream(dir.file(name) + "/address") << addr;
    }
    std::filesystem::create_directory(dir.file("noaddr"));
    std::ofstream(dir.file("bonding_masters")) << "";
    os_mac_sys_root_set(dir.path().c_str());

    pl_i64_vector *v = os_mac_get_all();
    ASSERT_NE(v, nullptr);
    std::vector<uint64_t> got = items(v);
    pl_i64_vector_free(v);
    std::vector<uint64_t> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted,
              (std::vector<uint64_t>{0x001122334455ull, 0x020000000007ull, 0xaabbccddeeffull}));
    EXPECT_EQ(os_mac_get(), got[0]); // directory order
    EXPECT_EQ(os_mac_get_min(), 0x001122334455ull);
    EXPECT_EQ(os_mac_get_max(), 0xaabbccddeeffull);
    char want[32];
    snprintf(want, sizeof want, "%llx", static_cast<unsigned long long>(got[0]));
    EXPECT_STREQ(os_mac_str(), want);

    // the host id against python's MD5
    py_peer py("import hashlib\n"
               "m = hashlib.md5(sys.argv[1].encode()).hexdigest()\n"
               "print(hashlib.md5(('host-x\\t' + m).encode()).hexdigest())\n",
               want);
    EXPECT_EQ(std::string(os_mac_host_id("host-x")), py.line());
    EXPECT_EQ(py.close(), 0);
    EXPECT_EQ(strlen(os_mac_host_id(std::string(600, 'y').c_str())), 0u); // too long a text

    // only the all-zero loopback: no address at all
    net_test::temp_dir lo_only;
    std::filesystem::create_directory(lo_only.file("lo"));
    std::ofstream(lo_only.file("lo") + "/address") << "00:00:00:00:00:00\n";
    os_mac_sys_root_set(lo_only.path().c_str());
    EXPECT_EQ(os_mac_get(), 0u);
    EXPECT_STREQ(os_mac_str(), "0");
    v = os_mac_get_all();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->count, 0u);
    pl_i64_vector_free(v);

    os_mac_sys_root_set(dir.file("missing").c_str());
    EXPECT_EQ(os_mac_get_all(), nullptr);
    EXPECT_EQ(os_mac_get_max(), 0u);
}

TEST(resolve, macs_of_this_host_against_sysfs_and_iproute2)
{
    std::multiset<uint64_t> want;
    for (const auto &e : std::filesystem::directory_iterator("/sys/class/net")) {
        std::ifstream f(e.path() / "address");
        std::string line;
        if (!std::getline(f, line)) continue;
        uint64_t v = mac_value(line);
        if (v > 0xFFFFFF) want.insert(v);
    }
    pl_i64_vector *v = os_mac_get_all();
    ASSERT_NE(v, nullptr);
    std::vector<uint64_t> got = items(v);
    pl_i64_vector_free(v);
    EXPECT_EQ(std::multiset<uint64_t>(got.begin(), got.end()), want);

    ASSERT_TRUE(installed("ip"));
    // UP interfaces that hold an IPv4 address
    std::set<std::string> with_v4;
    for (const auto &[name, addr] : ip_v4_addrs())
        with_v4.insert(name);
    std::set<uint64_t> want2;
    for (const auto &line : net_test::split_lines(net_test::run("ip -o link 2>/dev/null"))) {
        std::istringstream in(line);
        std::string idx, name, flags;
        in >> idx >> name >> flags;
        name = name.substr(0, name.find_first_of(":@"));
        if (!with_v4.count(name)) continue;
        std::string fl = "," + flags.substr(1, flags.size() - 2) + ",";
        if (fl.find(",UP,") == std::string::npos) continue;
        size_t at = line.find("link/");
        if (at == std::string::npos) continue;
        std::istringstream rest(line.substr(at));
        std::string kind, mac;
        rest >> kind >> mac;
        uint64_t val = mac_value(mac);
        if (val > 0xFFFFFF) want2.insert(val);
    }
    int32_t level = log2_get_level(nullptr);
    log2_set_level(nullptr, LOG_LV_VERB);
    log_capture cap;
    v = os_mac_get_all2();
    log2_set_level(nullptr, level);
    ASSERT_NE(v, nullptr);
    got = items(v);
    pl_i64_vector_free(v);
    EXPECT_EQ(std::set<uint64_t>(got.begin(), got.end()), want2);
    EXPECT_TRUE(cap.contains("interface num is intrface="));
    EXPECT_TRUE(cap.contains("interface status is UP\n"));
}
