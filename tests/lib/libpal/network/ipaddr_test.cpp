#include "libpal/network/ipaddr.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "net_peer.h"

using net_test::py_peer;

namespace
{

std::string text_of(const os_ipaddr &a, size_t n = OS_UNIXADDR_CSTR_MAXN)
{
    std::vector<char> buf(n);
    const char *s = os_ipaddr_cstr(&a, buf.data(), n);
    return s ? s : "(null)";
}

os_ipaddr make(const char *text, uint16_t port, int32_t family = OS_IPADDR_FAMILY_NONE)
{
    os_ipaddr a;
    memset(&a, 0xA5, sizeof a); // whatever was there before
    os_ipaddr_clear(&a);
    EXPECT_TRUE(os_ipaddr_set(&a, text, port, family)) << text;
    return a;
}

std::string shell_quote(const std::string &s)
{
    return "'" + s + "'";
}

} // namespace

TEST(ipaddr, ipv6_text_equals_python_exploded)
{
    // text, whether the scope belongs in the printed form
    struct row {
        const char *text;
        bool scoped;
    } rows[] = {
        {"::1", false},
        {"::", false},
        {"1::", false},
        {"1:2::3:4", false},
        {"2001:db8::1", false},
        {"abcd:EF01:2345:6789:ABCD:ef01:2345:6789", false},
        {"1:0:0:0:0:0:0:8", false},
        {"::ffff:1.2.3.4", false},
        {"::1.2.3.4", false},
        {"ff05::2", false},
        {"fe80::1%3", true},
        {"febf:ffff::1%4294967295", true},
        {"ff02::1%2", true},
        {"fec0::1%5", false}, // site-local: the scope is not printed
        {"2001:db8::1%7", false},
    };
    std::string args;
    for (const auto &r : rows)
        args += " " + shell_quote(r.text);
    py_peer py("import ipaddress\n"
               "for a in sys.argv[1:]:\n"
               "    addr, _, scope = a.partition('%')\n"
               "    print(ipaddress.IPv6Address(addr).exploded + ('%' + scope if scope else ''))\n",
               args);
    for (const auto &r : rows) {
        std::string want = py.line();
        ASSERT_FALSE(want.empty()) << r.text;
        if (!r.scoped) want = want.substr(0, want.find('%'));
        os_ipv6 v6;
        ASSERT_TRUE(os_ipv6_cstr_set(&v6, r.text)) << r.text;
        char buf[OS_IPV6_CSTR_MAXN];
        ASSERT_NE(os_ipv6_cstr(&v6, buf, sizeof buf), nullptr);
        EXPECT_EQ(std::string(buf), want) << r.text;
    }
    EXPECT_EQ(py.close(), 0);

    // a link-local address prints its scope even when it is 0
    os_ipv6 ll;
    ASSERT_TRUE(os_ipv6_cstr_set(&ll, "fe80::2"));
    char buf[OS_IPV6_CSTR_MAXN];
    EXPECT_STREQ(os_ipv6_cstr(&ll, buf, sizeof buf), "fe80:0000:0000:0000:0000:0000:0000:0002%0");
    EXPECT_EQ(os_ipv6_cstr(&ll, buf, OS_IPV6_CSTR_MAXN - 1), nullptr);
}

TEST(ipaddr, parsers_against_inet_pton)
{
    // family, text, our answer, whether it differs from inet_pton on purpose
    struct row {
        int family;
        const char *text;
        bool accept;
        bool diverges;
    } rows[] = {
        {4, "1.2.3.4", true, false},
        {4, "255.255.255.255", true, false},
        {4, "0.0.0.0", true, false},
        {4, "256.1.1.1", false, false},
        {4, "1.2.3", false, false},
        {4, "1.2.3.4 ", false, false},
        {4, "1.2.3.4.5", false, false},
        {4, "a.b.c.d", false, false},
        {4, "1.2.3.-4", false, false},
        {4, "", false, false},
        {4, "4294967297.1.1.1", false, false},
        {4, "1.2.3.4294967553", false, false},
        {4, "1..2.3", true, true},   // an empty part is 0
        {4, "...", true, true},      // four empty parts
        {4, "01.2.3.4", true, true}, // leading zeros
        {6, "::1", true, false},
        {6, "::", true, false},
        {6, "1::", true, false},
        {6, "1:2::3:4", true, false},
        {6, "1:2:3:4:5:6:7:8", true, false},
        {6, "1::2:3:4:5:6:7", true, false},
        {6, "::2:3:4:5:6:7", true, false},
        {6, "0001:0002:0003:0004:0005:0006:0007:0008", true, false},
        {6, "::ffff:1.2.3.4", true, false},
        {6, "::1.2.3.4", true, false},
        {6, "1:2:3:4:5:6:7:8:9", false, false},
        {6, "1:2:3:4:5:6:7:100000000", false, false},
        {6, "12345::1", false, false},
        {6, ":::1", false, false},
        {6, "1::2::3", false, false},
        {6, ":1:2:3:4:5:6:7", false, false},
        {6, "g::1", false, false},
        {6, "1:2", false, false},
        {6, "", false, false},
        {6, "fe80::1%2", true, true},            // a scope after '%'
        {6, "1:2:3:4:5:6:7:", true, true},       // trailing ':' is a zero group
        {6, "::2:3:4:5:6:7:8", false, true},     // "::" for a single group at the start
        {6, "1:2:3:4:5:6:7::", false, true},     // ... or at the end
        {6, "1:2:3:4:5:6:1.2.3.4", false, true}, // dotted tail only after "::"
        {6, "00001::1", true, true},             // a group is judged by its value
    };
    std::string args;
    for (const auto &r : rows)
        args += " " + std::to_string(r.family) + " " + shell_quote(r.text);
    py_peer py("a = sys.argv[1:]\n"
               "for i in range(0, len(a), 2):\n"
               "    fam = socket.AF_INET if a[i] == '4' else socket.AF_INET6\n"
               "    try:\n"
               "        socket.inet_pton(fam, a[i + 1]); print(1)\n"
               "    except OSError:\n"
               "        print(0)\n",
               args);
    for (const auto &r : rows) {
        std::string line = py.line();
        ASSERT_FALSE(line.empty()) << r.text;
        bool pton = line == "1";
        bool ours = r.family == 4 ? os_ipaddr_cstr_is_ipv4(r.text) : os_ipaddr_cstr_is_ipv6(r.text);
        EXPECT_EQ(ours, r.accept) << r.text;
        EXPECT_EQ(ours != pton, r.diverges) << r.text << " inet_pton=" << pton;
    }
    EXPECT_EQ(py.close(), 0);

    // values of the accepted odd forms
    os_ipaddr a = make("1..2.3", 0, OS_IPADDR_FAMILY_IPV4);
    EXPECT_EQ(text_of(a), "1.0.2.3:0");
    a = make("1:2:3:4:5:6:7:", 1, OS_IPADDR_FAMILY_IPV6);
    EXPECT_EQ(text_of(a), "[0001:0002:0003:0004:0005:0006:0007:0000]:1");
    os_ipv6 v6;
    ASSERT_TRUE(os_ipv6_cstr_set(&v6, "fe80::1%eth0"));
    EXPECT_EQ(v6.scope, 0u);
    ASSERT_TRUE(os_ipv6_cstr_set(&v6, "fe80::1%12abc"));
    EXPECT_EQ(v6.scope, 12u);
    EXPECT_FALSE(os_ipv6_cstr_set(&v6, "fe80::1%"));
    EXPECT_FALSE(os_ipv6_cstr_set(&v6, "fe80::1%99999999999"));
    EXPECT_FALSE(os_ipv6_cstr_set(&v6, "1:2:3%1")); // '%' comes with the 8th group only
    ASSERT_TRUE(os_ipv6_cstr_set(&v6, "fe80::1:2:3:4:5:6%1"));
}

TEST(ipaddr, ipv4_parser_writes_its_out_value_but_setters_do_not)
{
    os_ipv4 v4 = {{9, 9, 9, 9}};
    EXPECT_FALSE(os_ipv4_cstr_set(&v4, "1.2.x"));
    EXPECT_EQ(v4.addr[0], 1);
    EXPECT_EQ(v4.addr[1], 2);
    EXPECT_EQ(v4.addr[2], 0);

    os_ipaddr a = make("10.1.2.3", 80);
    EXPECT_FALSE(os_ipaddr_ip_cstr_set(&a, "1.2.x", OS_IPADDR_FAMILY_IPV4));
    EXPECT_FALSE(os_ipaddr_set(&a, "1.2.x", 90, OS_IPADDR_FAMILY_IPV4));
    EXPECT_FALSE(os_ipaddr_ip_cstr_set(&a, "/tmp/x", OS_IPADDR_FAMILY_NONE)); // no unix guess
    EXPECT_EQ(text_of(a), "10.1.2.3:80");
    EXPECT_TRUE(os_ipaddr_ip_cstr_set(nullptr, "1.2.3.4", OS_IPADDR_FAMILY_IPV4));
    EXPECT_FALSE(os_ipaddr_ip_cstr_set(nullptr, "1.2.3", OS_IPADDR_FAMILY_IPV4));

    EXPECT_EQ(os_ipv4_cstr_same_subnet("192.168.1.5", "192.168.1.77", "255.255.255.0"), 1);
    EXPECT_EQ(os_ipv4_cstr_same_subnet("192.168.1.5", "192.168.2.5", "255.255.255.0"), 0);
    EXPECT_EQ(os_ipv4_cstr_same_subnet("192.168.1.5", "x", "255.255.255.0"), -1);
}

TEST(ipaddr, whole_value_texts)
{
    os_ipaddr a = make("192.168.1.5", 6688);
    EXPECT_EQ(os_ipaddr_family(&a), OS_IPADDR_FAMILY_IPV4);
    EXPECT_EQ(text_of(a, OS_IPADDR_CSTR_MAXN), "192.168.1.5:6688");

    a = make("fe80::1%3", 6688);
    EXPECT_EQ(os_ipaddr_family(&a), OS_IPADDR_FAMILY_IPV6);
    EXPECT_EQ(text_of(a, OS_IPADDR_CSTR_MAXN), "[fe80:0000:0000:0000:0000:0000:0000:0001%3]:6688");
    char buf[OS_IPADDR_CSTR_MAXN];
    EXPECT_STREQ(os_ipaddr_host_cstr(&a, buf, sizeof buf),
                 "[fe80:0000:0000:0000:0000:0000:0000:0001%3]");
    EXPECT_STREQ(os_ipaddr_ip_cstr(&a, buf, sizeof buf),
                 "fe80:0000:0000:0000:0000:0000:0000:0001%3");

    os_ipaddr c;
    os_ipaddr_clear(&c);
    EXPECT_EQ(text_of(c, OS_IPADDR_CSTR_MAXN), "0.0.0.0:0");
    os_ipaddr_port_set(&c, 80);
    EXPECT_EQ(text_of(c, OS_IPADDR_CSTR_MAXN), "0.0.0.0:80");
    EXPECT_STREQ(os_ipaddr_host_cstr(&c, buf, sizeof buf), "0.0.0.0");
    // a cleared value's address part prints; it does not stop the process
    EXPECT_STREQ(os_ipaddr_ip_cstr(&c, buf, sizeof buf), "0.0.0.0");
    os_ipaddr_family_set(&c, OS_IPADDR_FAMILY_IPV6);
    EXPECT_EQ(text_of(c, OS_IPADDR_CSTR_MAXN), "0.0.0.0:80");
    EXPECT_STREQ(os_ipaddr_ip_cstr(&c, buf, sizeof buf), "::");

    os_ipaddr u = make("/tmp/s", 80, OS_IPADDR_FAMILY_UNIX);
    EXPECT_EQ(os_ipaddr_port(&u), 0);
    EXPECT_EQ(text_of(u, OS_UNIXADDR_CSTR_MAXN), "/tmp/s");
    log_capture cap;
    EXPECT_EQ(os_ipaddr_cstr(&u, buf, sizeof buf), nullptr); // 80 bytes: too small for a path
    EXPECT_EQ(os_ipaddr_cstr(&a, buf, OS_IPADDR_CSTR_MAXN - 1), nullptr);
    EXPECT_EQ(os_ipaddr_ip_cstr(&a, buf, 20), nullptr);
    EXPECT_TRUE(cap.contains("maxn >= OS_UNIXADDR_CSTR_MAXN"));
}

TEST(ipaddr, equality_and_family_changes)
{
    os_ipaddr v4 = make("1.2.3.4", 80), m = make("::ffff:1.2.3.4", 80);
    EXPECT_TRUE(os_ipaddr_ip_is_equal(&v4, &m));
    EXPECT_TRUE(os_ipaddr_ip_is_equal(&m, &v4));
    EXPECT_TRUE(os_ipaddr_is_equal(&v4, &m));
    os_ipaddr_port_set(&m, 81);
    EXPECT_FALSE(os_ipaddr_is_equal(&v4, &m));

    os_ipaddr l1 = make("fe80::1%1", 0), l2 = make("fe80::1%2", 0);
    EXPECT_FALSE(os_ipaddr_ip_is_equal(&l1, &l2));
    os_ipaddr g1 = make("2001:db8::1%1", 0), g2 = make("2001:db8::1%2", 0);
    EXPECT_TRUE(os_ipaddr_ip_is_equal(&g1, &g2));
    os_ipaddr u = make("/tmp/a", 0, OS_IPADDR_FAMILY_UNIX);
    EXPECT_FALSE(os_ipaddr_ip_is_equal(&u, &v4));
    os_ipaddr e1, e2;
    os_ipaddr_clear(&e1);
    os_ipaddr_clear(&e2);
    os_ipaddr_family_set(&e2, OS_IPADDR_FAMILY_IPV6);
    EXPECT_TRUE(os_ipaddr_ip_is_equal(&e1, &e2));
    EXPECT_FALSE(os_ipaddr_ip_is_equal(&e1, &v4));

    // IPv4 -> mapped IPv6 in place and back
    os_ipaddr x = v4;
    os_ipv6 *p6 = os_ipaddr_ipv6(&x);
    ASSERT_NE(p6, nullptr);
    EXPECT_EQ(os_ipaddr_family(&x), OS_IPADDR_FAMILY_IPV6);
    EXPECT_EQ(text_of(x), "[0000:0000:0000:0000:0000:ffff:0102:0304]:80");
    os_ipv4 *p4 = os_ipaddr_ipv4(&x);
    ASSERT_NE(p4, nullptr);
    EXPECT_EQ(text_of(x), "1.2.3.4:80");
    os_ipaddr y = make("2001:db8::1", 0);
    EXPECT_EQ(os_ipaddr_ipv4(&y), nullptr);
    EXPECT_EQ(os_ipaddr_ipv6(&u), nullptr);
    EXPECT_NE(os_ipaddr_unix(&u), nullptr);

    x = v4;
    os_ipaddr_family_set(&x, OS_IPADDR_FAMILY_IPV6);
    EXPECT_TRUE(os_ipaddr_ip_is_equal(&x, &v4));
    {
        log_capture cap; // a unix value never becomes an IP one, nor back
        os_ipaddr_family_set(&x, OS_IPADDR_FAMILY_UNIX);
        os_ipaddr_family_set(&u, OS_IPADDR_FAMILY_IPV4);
        os_ipaddr_family_set(&u, 9);
        EXPECT_EQ(os_ipaddr_family(&x), OS_IPADDR_FAMILY_IPV6);
        EXPECT_EQ(os_ipaddr_family(&u), OS_IPADDR_FAMILY_UNIX);
        EXPECT_EQ(cap.lines().size(), 3u);
    }
    os_ipaddr_family_set(&x, OS_IPADDR_FAMILY_NONE);
    EXPECT_TRUE(os_ipaddr_is_empty(&x));

    EXPECT_TRUE(os_ipaddr_ip_is_loopback(&(x = make("127.0.0.1", 0))));
    EXPECT_FALSE(os_ipaddr_ip_is_loopback(&(x = make("127.0.0.2", 0))));
    EXPECT_TRUE(os_ipaddr_ip_is_loopback(&(x = make("::1", 0))));
    EXPECT_TRUE(os_ipaddr_ip_is_any(&(x = make("::", 0))));
    EXPECT_TRUE(os_ipaddr_ip_is_any(&e1));
    EXPECT_FALSE(os_ipaddr_ip_is_any(&u));
}

TEST(ipaddr, copy_of_a_value_without_address_drops_the_old_address)
{
    os_ipaddr dst = make("10.0.0.1", 5);
    os_ipaddr src;
    os_ipaddr_clear(&src);
    os_ipaddr_family_set(&src, OS_IPADDR_FAMILY_IPV4);
    os_ipaddr_port_set(&src, 80);
    os_ipaddr_copy(&dst, &src);
    EXPECT_TRUE(os_ipaddr_is_empty(&dst));
    EXPECT_EQ(text_of(dst), "0.0.0.0:80");
    sockaddr_storage ss;
    ASSERT_EQ(os_sockaddr_load(&ss, &dst), sizeof(sockaddr_in));
    auto *in = reinterpret_cast<sockaddr_in *>(&ss);
    EXPECT_EQ(in->sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_EQ(ntohs(in->sin_port), 80);

    os_ipaddr v6 = make("fe80::7%9", 1);
    os_ipaddr_copy(&dst, &v6);
    EXPECT_TRUE(os_ipaddr_is_equal(&dst, &v6));
}

TEST(ipaddr, null_arguments_fail_closed)
{
    log_capture cap;
    EXPECT_FALSE(os_ipaddr_ip_is_loopback(nullptr));
    EXPECT_FALSE(os_ipaddr_ip_is_any(nullptr));
    EXPECT_FALSE(os_ipv4_is_any(nullptr));
    EXPECT_FALSE(os_ipv4_is_loopback(nullptr));
    EXPECT_FALSE(os_ipv6_is_any(nullptr));
    EXPECT_FALSE(os_ipv6_is_loopback(nullptr));
    EXPECT_FALSE(os_ipv6_is_linklocal(nullptr));
    EXPECT_FALSE(os_ipv6_is_sitelocal(nullptr));
    EXPECT_FALSE(os_ipv6_is_multicast(nullptr));
    EXPECT_FALSE(os_ipv6_is_mc_linklocal(nullptr));
    EXPECT_TRUE(os_ipaddr_is_empty(nullptr));
    EXPECT_FALSE(os_ipaddr_is_equal(nullptr, nullptr));
    EXPECT_FALSE(os_ipaddr_ip_cstr_set(nullptr, nullptr, 1));
    EXPECT_FALSE(os_ipaddr_ip_bin_set(nullptr, nullptr, 4, 1));
    EXPECT_FALSE(os_ipaddr_ipv6_to_ipv4(nullptr, nullptr));
    EXPECT_FALSE(os_ipv4_cstr_set(nullptr, nullptr));
    EXPECT_FALSE(os_ipv6_cstr_set(nullptr, nullptr));
    EXPECT_EQ(os_ipaddr_cstr(nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(os_sockaddr_load(nullptr, nullptr), 0u);
    EXPECT_EQ(os_sockaddr_save(nullptr, nullptr), 0u);
    EXPECT_TRUE(cap.contains("expr[ipv6]: chk_assert failed"));
    EXPECT_TRUE(cap.contains("expr[ipaddr]: chk_assert failed"));
    EXPECT_TRUE(cap.contains("expr[saddr && ipaddr]: chk_assert failed"));
}

TEST(ipaddr, binary_and_part_setters)
{
    os_ipaddr a;
    os_ipaddr_clear(&a);
    os_ipaddr_port_set(&a, 7);
    const uint8_t b4[4] = {10, 0, 0, 9};
    EXPECT_TRUE(os_ipaddr_bin_set(&a, b4, 4, OS_IPADDR_FAMILY_IPV4));
    EXPECT_EQ(text_of(a), "10.0.0.9:7");
    EXPECT_FALSE(os_ipaddr_bin_set(&a, b4, 5, OS_IPADDR_FAMILY_IPV4));
    EXPECT_FALSE(os_ipaddr_bin_set(&a, b4, 4, OS_IPADDR_FAMILY_IPV6));
    uint8_t b16[16] = {};
    b16[15] = 1;
    EXPECT_TRUE(os_ipaddr_bin_set(&a, b16, 16, OS_IPADDR_FAMILY_IPV6));
    EXPECT_TRUE(os_ipaddr_ip_is_loopback(&a));
    EXPECT_TRUE(os_ipaddr_bin_set(&a, nullptr, 0, OS_IPADDR_FAMILY_IPV4));
    EXPECT_TRUE(os_ipaddr_is_empty(&a));
    EXPECT_EQ(os_ipaddr_family(&a), OS_IPADDR_FAMILY_IPV4);

    os_ipaddr src = make("/tmp/q", 0, OS_IPADDR_FAMILY_UNIX);
    os_ipaddr_ip_set(&a, &src);
    EXPECT_EQ(os_ipaddr_family(&a), OS_IPADDR_FAMILY_UNIX);
    EXPECT_EQ(text_of(a), "/tmp/q");
    os_ipaddr_ip_set(&a, nullptr);
    EXPECT_TRUE(os_ipaddr_is_empty(&a));

    EXPECT_TRUE(os_ipaddr_unix_set_cstr(&a, "name", true));
    EXPECT_TRUE(os_unixaddr_is_abstract(os_ipaddr_unix(&a)));
    std::string p107(107, 'p'), p108(108, 'p');
    EXPECT_TRUE(os_ipaddr_unix_set_cstr(&a, p107.c_str(), false));
    EXPECT_FALSE(os_ipaddr_unix_set_cstr(&a, p108.c_str(), false));
    EXPECT_EQ(text_of(a), p107); // unchanged by the refused one
    os_unixaddr ua;
    EXPECT_FALSE(os_unixaddr_cstr_set(&ua, p108.c_str(), false));
    EXPECT_EQ(std::string(ua.path), p107); // cut to 107
}

TEST(ipaddr, socket_addresses)
{
    sockaddr_storage ss;
    os_ipaddr a = make("fe80::5%4", 443), b;
    ASSERT_EQ(os_sockaddr_load(&ss, &a), sizeof(sockaddr_in6));
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    EXPECT_EQ(in6->sin6_scope_id, 4u);
    EXPECT_EQ(ntohs(in6->sin6_port), 443);
    ASSERT_EQ(os_sockaddr_save(&b, &ss), sizeof(sockaddr_in6));
    EXPECT_TRUE(os_ipaddr_is_equal(&a, &b));
    a = make("2001:db8::5%4", 1);
    os_sockaddr_load(&ss, &a);
    EXPECT_EQ(in6->sin6_scope_id, 0u); // only link-local addresses carry one

    // no family: nothing to convert, and nothing stops
    os_ipaddr c;
    os_ipaddr_clear(&c);
    EXPECT_EQ(os_sockaddr_load(&ss, &c), 0u);
    memset(&ss, 0, sizeof ss);
    b = make("1.1.1.1", 1);
    EXPECT_EQ(os_sockaddr_save(&b, &ss), 0u);
    EXPECT_EQ(os_ipaddr_family(&b), 0);
    EXPECT_TRUE(os_ipaddr_is_empty(&b));
    ss.ss_family = AF_PACKET;
    EXPECT_EQ(os_sockaddr_save(&b, &ss, sizeof ss), 0u);
    ss.ss_family = AF_INET;
    EXPECT_EQ(os_sockaddr_save(&b, &ss, 4), 0u); // too short for its family
    EXPECT_EQ(os_sockaddr_save(&b, &ss, 0), 0u);

    // unix: a normal path, an abstract name, an unnamed socket
    a = make("/run/x.sock", 0, OS_IPADDR_FAMILY_UNIX);
    socklen_t ulen = os_sockaddr_load(&ss, &a);
    EXPECT_EQ(ulen, 110u);
    auto *un = reinterpret_cast<sockaddr_un *>(&ss);
    EXPECT_STREQ(un->sun_path, "/run/x.sock");
    ASSERT_EQ(os_sockaddr_save(&b, &ss, ulen), 110u);
    EXPECT_TRUE(os_ipaddr_is_equal(&a, &b));
    EXPECT_FALSE(os_unixaddr_is_abstract(os_ipaddr_unix(&b)));

    os_ipaddr_unix_set_cstr(&a, "abs", true);
    ASSERT_EQ(os_sockaddr_load(&ss, &a), 110u);
    EXPECT_EQ(un->sun_path[0], '\0');
    EXPECT_EQ(memcmp(un->sun_path + 1, "abs", 4), 0);
    ASSERT_EQ(os_sockaddr_save(&b, &ss, 110), 110u);
    EXPECT_TRUE(os_unixaddr_is_abstract(os_ipaddr_unix(&b)));
    EXPECT_EQ(text_of(b), "abs");

    memset(&ss, 0, sizeof ss);
    ss.ss_family = AF_UNIX;
    ASSERT_NE(os_sockaddr_save(&b, &ss, sizeof(sa_family_t)), 0u); // unnamed peer
    EXPECT_EQ(os_ipaddr_family(&b), OS_IPADDR_FAMILY_UNIX);
    EXPECT_FALSE(os_unixaddr_is_abstract(os_ipaddr_unix(&b)));
    EXPECT_EQ(text_of(b), "");

    // a path that fills the field without a NUL is refused, not over-read
    memset(un->sun_path, 'z', sizeof un->sun_path);
    log_capture cap;
    EXPECT_EQ(os_sockaddr_save(&b, &ss, sizeof(sockaddr_un)), 0u);
    std::string n107(107, 'n');
    os_ipaddr_unix_set_cstr(&a, n107.c_str(), true);
    EXPECT_EQ(os_sockaddr_load(&ss, &a), 0u);
    EXPECT_TRUE(cap.contains("n < sizeof(addru->sun_path) - 1"));
}
